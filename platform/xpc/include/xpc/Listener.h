#pragma once
// The service's listener: a SOCK_SEQPACKET socket named after the service in
// the settings' socket folder. Every accepted socket becomes a Connection that
// the delegate admits (it sets it up and resumes it, answering true) or refuses.
//
// The folder can be reached by the socket group only (setSocketGroup), and the
// user filter refuses a connection by its credentials as it is accepted, before
// anything else is done for it; so does the program filter by the program the
// peer runs, so that what could never be admitted never waits for the delegate.
// Connections waiting for the delegate are capped per user and in all; a refusal
// tells the peer its reason and lingers nowhere.

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <string>
#include <thread>

#include "dispatch/Queue.h"
#include "xpc/Connection.h"

namespace xpc {

class Listener : public std::enable_shared_from_this<Listener> {
public:
    using Delegate = std::function<bool(const ConnectionPtr&)>;
    // True when the user may connect at all; `why` receives the reason of a refusal.
    using UserFilter = std::function<bool(uid_t uid, std::string* why)>;
    // True when the process may be admitted by the program it runs (a quick look; the delegate
    // checks the rest); `why` receives the reason of a refusal.
    using ProgramFilter = std::function<bool(pid_t pid, std::string* why)>;

    static constexpr int kMaxPendingPerUser = 8;
    static constexpr int kMaxPending = 32;

    static std::shared_ptr<Listener> machService(const std::string& serviceName);
    ~Listener();

    void setDelegate(Delegate d) { delegate_ = std::move(d); }
    void setUserFilter(UserFilter f) { userFilter_ = std::move(f); }
    void setProgramFilter(ProgramFilter f) { programFilter_ = std::move(f); }
    // The group (besides the owner) that may reach the socket; none: the owner only.
    void setSocketGroup(gid_t gid) { group_ = gid; }
    // Opens the socket and starts accepting. False (with a logged reason) when
    // the socket folder is unsafe or the socket cannot be made.
    bool resume();
    void invalidate();
    const std::string& path() const { return path_; }

private:
    explicit Listener(std::string serviceName);
    void acceptLoop();
    bool prepareFolder(const std::string& dir);
    // Waits `ms` or until invalidated; false when invalidated.
    bool pause(int ms);

    std::string serviceName_, path_;
    Delegate delegate_;
    UserFilter userFilter_;
    ProgramFilter programFilter_;
    // Refusals by the program filter are logged one a second, with the count of those in between.
    std::chrono::steady_clock::time_point lastRefusalLogged_{};
    uint64_t refusalsNotLogged_ = 0;
    gid_t group_ = gid_t(-1);
    std::mutex pendingLock_;
    std::map<uid_t, int> pending_; // connections waiting for the delegate, by user
    int pendingTotal_ = 0;
    dispatch::QueuePtr queue_;
    int fd_ = -1;
    int wake_[2] = {-1, -1};
    std::thread thread_;
    std::atomic<bool> stop_{false};
};

} // namespace xpc
