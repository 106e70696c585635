#pragma once

#include "iokit/IONotificationPort.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// Name of the notification that tells of one published or terminated service. Its object is an
// ns::Value::Dict {"type": the notification type, "item": the service handle}; the handle belongs to the
// poster and is valid while the notification is delivered.
inline constexpr const char* kIORNSNotifiName = "IORNS.notifiName";
// Name of the notification that tells that publications and terminations were lost (the kernel's
// announcements overflowed): the registry has to be read anew. No object.
inline constexpr const char* kIORNSLostNotifiName = "IORNS.lostNotifiName";

// Base of the notification callbacks: the notification type ("" until set) and the services that the
// armed notification hands over (the iterator's content; drained by the callback).
class IORNCB {
  public:
    virtual ~IORNCB();
    std::string type;
    std::vector<iokit::io_object_t> iterator;

  protected:
    // Expires with the object: a notification that fires later is dropped.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// One matching notification: the class that services must match and what to do when it fires.
class IORNMathingCB : public IORNCB {
  public:
    std::optional<std::string> matching;
    std::function<void(IORNMathingCB* cb, std::vector<iokit::io_object_t>& iterator)> matchingCallback;

    // Arms the notification on the port. The services that exist when it is armed are drained and released
    // without being reported. Nothing happens without a callback or a matching class.
    void arm(const std::shared_ptr<iokit::IONotificationPort>& port);
};

// The device tree's notification source, made on the main thread: publish and terminate notifications of
// every service, each service posted as "IORNS.notifiName" on the main queue; lost announcements are posted
// as "IORNS.lostNotifiName".
class IORNs {
  public:
    IORNs();
    ~IORNs();
    IORNs(const IORNs&) = delete;
    IORNs& operator=(const IORNs&) = delete;

    std::shared_ptr<iokit::IONotificationPort> notificationPort;
    std::vector<std::shared_ptr<IORNCB>> cbs;
};
