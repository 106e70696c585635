#pragma once
// The service's listener: a SOCK_SEQPACKET socket named after the service in
// the settings' socket folder. Every accepted socket becomes a Connection that
// the delegate admits (it sets it up and resumes it, answering true) or refuses.

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "dispatch/Queue.h"
#include "xpc/Connection.h"

namespace xpc {

class Listener : public std::enable_shared_from_this<Listener> {
public:
    using Delegate = std::function<bool(const ConnectionPtr&)>;

    static std::shared_ptr<Listener> machService(const std::string& serviceName);
    ~Listener();

    void setDelegate(Delegate d) { delegate_ = std::move(d); }
    // Opens the socket and starts accepting. False (with a logged reason) when
    // the socket folder is unsafe or the socket cannot be made.
    bool resume();
    void invalidate();
    const std::string& path() const { return path_; }

private:
    explicit Listener(std::string serviceName);
    void acceptLoop();

    std::string serviceName_, path_;
    Delegate delegate_;
    dispatch::QueuePtr queue_;
    int fd_ = -1;
    int wake_[2] = {-1, -1};
    std::thread thread_;
    std::atomic<bool> stop_{false};
};

} // namespace xpc
