#pragma once
// Publish and terminate notifications of services: the kernel's device announcements
// (uevent netlink: "add" publishes, "remove" terminates, "move" terminates the device under its
// old path and publishes it under its new one, as a renamed network interface), delivered on a
// queue of the caller's choice. Only announcements that the kernel itself sent are taken (sender port 0
// and the credentials of uid 0), and only for device paths below "/devices/" without "."
// or ".." components. A removal ends the device's life, so that a device added again is a
// new service. When announcements are lost (the receive buffer overflowed), the ports'
// lost handlers run once, so that their owners read the registry anew. A removal is told
// to the receivers of services only for a device that was seen as one: the kernel also
// announces the removal of objects that are no devices (the queues of a network interface). Tests feed
// announcements through injectUevent and losses through injectLostUevents.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "dispatch/Queue.h"
#include "iokit/IOKit.h"

struct sockaddr_nl;
struct ucred;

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

    // Runs on the port's queue after announcements were lost; losses that come before it
    // ran are told once.
    void setLostNotificationsHandler(std::function<void()> handler);

    // As if the kernel had announced `action` ("add", "remove", "move") for the device at
    // `devpath` (below the sysfs root, e.g. "/devices/virtual/net/lo"); a move names the path
    // the device had before in `devpathOld`.
    static void injectUevent(const std::string& action, const std::string& devpath,
                             const std::string& devpathOld = std::string());
    // As if the receive buffer had overflowed.
    static void injectLostUevents();
    // Whether what the kernel announces (and loses) reaches the ports; on unless turned off, so
    // that a test over a fixture tree sees only what it injects, not the machine's own devices.
    static void setKernelAnnouncements(bool on);

    // One announcement as received: the action and device path of a message that the
    // kernel sent, none for any other message or a path that is refused.
    struct Uevent {
        std::string action;
        std::string devpath;
        std::string devpathOld; // of a move: where the device was; empty otherwise
    };
    static std::optional<Uevent> parseKernelMessage(const char* data, size_t size, const sockaddr_nl& from,
                                                    const ucred* credentials);
    // Whether a device path names a folder below "/devices/" with no ".", ".." or empty part.
    static bool isDevicePath(const std::string& devpath);

    IONotificationPort() = default;

  private:
    struct Armed {
        std::string type;
        std::string className;
        Callback callback;
    };
    void deliver(const std::string& type, io_object_t handle);
    void deliverLost();
    static std::vector<std::shared_ptr<IONotificationPort>> livePorts();
    static void dispatchUevent(const std::string& action, const std::string& devpath,
                               const std::string& devpathOld);
    static void announce(const char* type, const std::string& devpath);
    static void dispatchLost();
    static void startListener();

    std::mutex m_;
    dispatch::QueuePtr queue_;
    std::vector<Armed> armed_;
    std::function<void()> lostHandler_;
    std::atomic<bool> lostPending_{false};
};

} // namespace iokit
