#pragma once

#include "QXKProcess.h"

#include <any>
#include <memory>

class ViewController;

// How a process is handed to a controller of the process details: assigning `proc` is the only way in. Every
// adopter reacts in its setter, every time it is assigned, also when the same process is assigned again.
class QXKProcDetailProtocol {
  public:
    virtual ~QXKProcDetailProtocol() = default;

    virtual std::shared_ptr<QXKProcess> proc() const = 0;
    virtual void setProc(std::shared_ptr<QXKProcess> proc) = 0;

    // The protocol of a controller, or nullptr when it does not adopt it.
    static QXKProcDetailProtocol* of(ViewController* controller);
    // The process of a selection announcement ("VNTProcTableController.seletedChanged"): its row when the
    // object is one, else no process.
    static std::shared_ptr<QXKProcess> procOfAnnouncement(const std::any& object);
};
