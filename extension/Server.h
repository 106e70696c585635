#pragma once
// The service's start-up object: lives for the whole process and holds the
// once-only step that attaches the activity pipeline when the first app registers.

#include <functional>
#include <mutex>

class Server {
public:
    static Server& shared();

    // Runs `addMon` the first time it is called in the life of the process.
    void runAddMon();
    // Starts the activity monitor (`fresh`: an export's first start), or pauses it
    // for an export that goes. The monitor is paused only when no export that
    // started it is left: an app that registers while the connection of the one
    // before it is still being torn down keeps its monitor.
    void startMonitor(bool fresh);
    void pauseMonitor();

    // What the activity pipeline plugs in.
    std::function<void()> addMon;
    std::function<void(bool)> onStartMonitor;
    std::function<void()> onPauseMonitor;

private:
    Server() = default;
    std::once_flag addMonOnce_;
    std::mutex monitorLock_; // serialises starts and pauses
    int exports_ = 0;        // exports whose monitor is started
};
