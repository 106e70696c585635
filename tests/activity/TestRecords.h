/*
 * Builds monitor records and exec messages by value, so tests can feed activity without running a
 * process. Records start zeroed with a fixed time, while messages carry the current time and are
 * what tests push into the event feed.
 */
#pragma once
// Helpers of the activity tests: records and fed messages.

#include <cstring>
#include <string>

#include "EsEventFeed.h"
#include "uvetra.h"

namespace activitytest {

// Pids above the kernel's limit: no real process ever has them.
constexpr int32_t kFakePid = 5000001;

inline uvetra_moninfo record(int32_t monType, uint32_t act, int32_t pid) {
    uvetra_moninfo r;
    std::memset(&r, 0, sizeof r);
    r.header.mon_type = monType;
    r.header.act = act;
    r.header.pid = pid;
    r.header.time.tv_sec = 1700000000;
    r.header.time.tv_nsec = 500000000;
    return r;
}

inline uvetra_moninfo execRecord(int32_t pid, const std::string& path, const std::string& cmdln = "") {
    auto r = record(MT_execmon, EXEC_create, pid);
    // Copying one byte less than the field keeps the zero from record() as terminator, so a longer
    // path is cut.
    std::strncpy(r.execmon.create.path, path.c_str(), sizeof r.execmon.create.path - 1);
    std::strncpy(r.execmon.create.cmdln, cmdln.c_str(), sizeof r.execmon.create.cmdln - 1);
    return r;
}

inline es_message_t execMessage(pid_t pid, const std::string& path) {
    es_message_t m;
    m.action_type = ES_ACTION_TYPE_NOTIFY;
    m.event_type = ES_EVENT_TYPE_NOTIFY_EXEC;
    clock_gettime(CLOCK_REALTIME, &m.time);
    m.process.audit_token = audit_token_for_pid(pid);
    m.process.ppid = 1;
    m.process.executable.path = path;
    // Copied last, so the target has the pid and path set above.
    m.event.exec.target = m.process;
    m.event.exec.args = {path};
    return m;
}

} // namespace activitytest
