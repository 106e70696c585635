#include "Server.h"

Server& Server::shared() {
    static auto* s = new Server;
    return *s;
}

void Server::runAddMon() {
    std::call_once(addMonOnce_, [this] {
        if (addMon) addMon();
    });
}

void Server::startMonitor(bool fresh) {
    if (onStartMonitor) onStartMonitor(fresh);
}

void Server::pauseMonitor() {
    if (onPauseMonitor) onPauseMonitor();
}
