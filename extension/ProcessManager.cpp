#include "ProcessManager.h"

#include "OCUtil.h"
#include "ProcessBuilder.h"
#include "RecordText.h"
#include "foundation/NotificationCenter.h"
#include "kernel/Translate.h"
#include "ulumex.h"

std::shared_ptr<ProcessManager> ProcessManager::shared() {
    static auto* s = new std::shared_ptr<ProcessManager>(std::make_shared<ProcessManager>());
    return *s;
}

void ProcessManager::receive(const uvetra_moninfo& info) {
    auto& nc = ns::NotificationCenter::defaultCenter();
    const auto& h = info.header;
    if (h.mon_type == MT_procmon && h.act == PROC_signal) {
        const int32_t sig = info.procmon.signal.sig;
        if (sig == kSigStop || sig == kSigCont)
            nc.post("ProcessManager_updated", int32_t(info.procmon.signal.target_pid));
        return;
    }
    if (h.mon_type != MT_execmon)
        return;
    if (h.act == EXEC_destroy) {
        // What the builder keeps of the process goes with it.
        ProcessBuilder::processEnded(int32_t(h.pid));
        nc.post("destroyNotification", int32_t(h.pid));
        return;
    }
    if (h.act != EXEC_create)
        return;
    auto p = std::make_shared<QXKProcess>();
    p->setPid(h.pid);
    p->setPath(RecordText::text(info.execmon.create.path));
    p->setCmdln(RecordText::text(info.execmon.create.cmdln));
    // The start time is left unset so that the builder gives it the kernel's start of the
    // process (its fork), the same value that every listing of it carries: the app tells
    // processes apart by pid and start time, and an exec is not a new process. The record's
    // own time (the exec) stands in only when the process is already gone.
    if (ulumex_proc_info* pi = ulumex_info_process(h.pid)) {
        ProcessBuilder::fill(*p, *pi);
        ulumex_free(pi);
    } else {
        // Gone already: what the exec told (its parent) and the program it ran.
        p->setPpid(info.execmon.create.ppid);
        p->setAm(ulumex_program_address_mode(p->path() ? p->path()->c_str() : nullptr));
        if (p->am() == ULUMEX_AM_64)
            p->setFlags(p->flags() | kern::pflag::LP64);
        ProcessBuilder::fillBundleInfo(*p);
    }
    if (p->startTime() == 0)
        p->setStartTime(double(h.time.tv_sec) + double(h.time.tv_nsec) / 1e9);
    nc.post("createNotification", p->encodedObject());
}
