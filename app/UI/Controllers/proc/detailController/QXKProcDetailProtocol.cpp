/*
 * Looks up a controller's protocol and an announcement's process by runtime type; a mismatch or a
 * missing value gives nullptr.
 */
#include "QXKProcDetailProtocol.h"

#include "ProcNode.h"
#include "ViewController.h"

#include <any>

QXKProcDetailProtocol* QXKProcDetailProtocol::of(ViewController* controller) {
    return dynamic_cast<QXKProcDetailProtocol*>(controller);
}

std::shared_ptr<QXKProcess> QXKProcDetailProtocol::procOfAnnouncement(const std::any& object) {
    if (const auto* node = std::any_cast<ProcNode::Ptr>(&object))
        return *node;
    return nullptr;
}
