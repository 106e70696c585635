/*
 * Passes starts and pauses to the plugged-in hooks under one lock, so a hook that calls
 * startMonitor or pauseMonitor itself would deadlock.
 */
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
    std::lock_guard<std::mutex> lk(monitorLock_);
    if (fresh)
        ++exports_;
    if (onStartMonitor)
        onStartMonitor(fresh);
}

void Server::pauseMonitor() {
    std::lock_guard<std::mutex> lk(monitorLock_);
    // With two exports the first pause leaves 1 and returns, and the second calls the hook; so
    // does a pause at 0.
    if (exports_ > 0 && --exports_ > 0)
        return;
    if (onPauseMonitor)
        onPauseMonitor();
}
