#pragma once
// Publish and terminate notifications of services: the kernel's device announcements
// (uevent netlink: "add" publishes, "remove" terminates), delivered on a queue of the
// caller's choice. Tests feed announcements through injectUevent.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dispatch/Queue.h"
#include "iokit/IOKit.h"

namespace iokit {

constexpr const char* kIOPublishNotification = "IOServicePublish";
constexpr const char* kIOTerminatedNotification = "IOServiceTerminate";

class IONotificationPort : public std::enable_shared_from_this<IONotificationPort> {
  public:
    using Callback = std::function<void(const std::vector<io_object_t>& services)>;

    // A port whose callbacks run on the main queue until another queue is set.
    static std::shared_ptr<IONotificationPort> create();
    void setDispatchQueue(dispatch::QueuePtr queue);

    // Arms a notification of `type` for services of the class (or inheriting from it).
    // `existing` receives the services that match now, as the first drain of the iterator.
    kern_return_t addMatchingNotification(const std::string& type, const std::string& className,
                                          Callback callback, std::vector<io_object_t>* existing = nullptr);

    // As if the kernel had announced `action` ("add", "remove") for the device at
    // `devpath` (below the sysfs root, e.g. "/devices/virtual/net/lo").
    static void injectUevent(const std::string& action, const std::string& devpath);

    IONotificationPort() = default;

  private:
    struct Armed {
        std::string type;
        std::string className;
        Callback callback;
    };
    void deliver(const std::string& type, const std::string& path);
    static void dispatchUevent(const std::string& action, const std::string& devpath);
    static void startListener();

    std::mutex m_;
    dispatch::QueuePtr queue_;
    std::vector<Armed> armed_;
};

} // namespace iokit
