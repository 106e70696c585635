/*
 * Turns kernel notifications about services into posts to the notification center. The IORNs
 * constructor makes one port on the main queue and arms two callback objects on it, one for
 * publications and one for terminations. When one fires, arm()'s handler appends the services to
 * the object's iterator, and matchingCallback drains that list, posting and then releasing each
 * handle. Every handle that enters the list is released once, by the drain or by the destructor.
 */
#include "IORNs.h"

#include "dispatch/Queue.h"
#include "foundation/NotificationCenter.h"

IORNCB::~IORNCB() {
    // Releases what was handed over but not drained.
    for (iokit::io_object_t service : iterator)
        iokit::IOObjectRelease(service);
}

void IORNMathingCB::arm(const std::shared_ptr<iokit::IONotificationPort>& port) {
    if (!matchingCallback || !matching || !port)
        return;
    // The callback reaches this object weakly: a notification that fires after the source is gone is dropped.
    std::weak_ptr<bool> alive = alive_;
    std::vector<iokit::io_object_t> existing;
    const iokit::kern_return_t kr = port->addMatchingNotification(
        type, *matching,
        [this, alive](const std::vector<iokit::io_object_t>& services) {
            // The check comes before any use of `this`, which may be gone by now. The handles were
            // still passed to this handler, so they are released here.
            if (alive.expired()) {
                for (iokit::io_object_t s : services)
                    iokit::IOObjectRelease(s);
                return;
            }
            iterator.insert(iterator.end(), services.begin(), services.end());
            matchingCallback(this, iterator);
        },
        &existing);
    if (kr != iokit::kIOReturnSuccess)
        return;
    // Services that exist already are not reported.
    for (iokit::io_object_t s : existing)
        iokit::IOObjectRelease(s);
}

IORNs::IORNs() {
    notificationPort = iokit::IONotificationPort::create();
    notificationPort->setDispatchQueue(dispatch::mainQueue());
    for (const char* type : {iokit::kIOPublishNotification, iokit::kIOTerminatedNotification}) {
        auto cb = std::make_shared<IORNMathingCB>();
        cb->type = type;
        cb->matching = "IOService";
        // Posts each service in order, then releases it.
        cb->matchingCallback = [](IORNMathingCB* self, std::vector<iokit::io_object_t>& iterator) {
            while (!iterator.empty()) {
                // Taken off the list before it is posted, so that a handler which leads back here
                // does not post the same service twice.
                const iokit::io_object_t service = iterator.front();
                iterator.erase(iterator.begin());
                ns::NotificationCenter::defaultCenter().post(
                    kIORNSNotifiName, ns::Value::Dict{{"type", ns::Value(self->type)},
                                                      {"item", ns::Value(uint64_t(service))}});
                // The reference ends after the post; an observer that wants to keep the service
                // must take its own, as IONode::setEntry() does.
                iokit::IOObjectRelease(service);
            }
        };
        cbs.push_back(cb);
        cb->arm(notificationPort);
    }
    notificationPort->setLostNotificationsHandler(
        [] { ns::NotificationCenter::defaultCenter().post(kIORNSLostNotifiName); });
}

// The callbacks go first, which expires their alive_ tokens, so a late notification is dropped.
// The lost handler is removed explicitly because the port is shared and may outlive this object.
IORNs::~IORNs() {
    cbs.clear();
    if (notificationPort)
        notificationPort->setLostNotificationsHandler(nullptr);
    notificationPort.reset();
}
