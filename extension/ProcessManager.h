#pragma once
// Turns process starts, exits and stop/continue signals into the service's notifications
// "createNotification", "destroyNotification" and "ProcessManager_updated".

#include <memory>

#include "ActionMon.h"

class ProcessManager : public ActionMonDelegate {
  public:
    static std::shared_ptr<ProcessManager> shared();
    void receive(const uvetra_moninfo& info) override;

    // Signal numbers of the records: stop and continue.
    static constexpr int32_t kSigStop = 17;
    static constexpr int32_t kSigCont = 19;
};
