#pragma once
// The stream of activity records that the activity benchmarks store, filter and export, and their clock.

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>

#include "Fixtures.h"
#include "qxk_uvetra_moninfo.h"

namespace benchrecords {

using Clock = std::chrono::steady_clock;

inline double seconds(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
}

// Record i of the mixed stream: file events on documents, libraries and caches, launches, signals and
// connections. About one record in five has "Documents" in its target.
inline qxk_uvetra_moninfo activityRecord(int64_t i) {
    qxk_uvetra_moninfo r;
    std::memset(&r, 0, sizeof r);
    const int kind = int(i % 10);
    switch (kind) {
    case 0:
    case 1:
        r.info = fixture::record(MT_filemon, FILE_open);
        fixture::put(r.info.filemon.path, "/home/user/Documents/report-" + std::to_string(i) + ".txt");
        break;
    case 2:
    case 3:
    case 4:
        r.info = fixture::record(MT_filemon, FILE_open);
        fixture::put(r.info.filemon.path,
                     "/usr/lib/x86_64-linux-gnu/libsomething.so." + std::to_string(i % 97));
        break;
    case 5:
        r.info = fixture::record(MT_filemon, FILE_modified);
        fixture::put(r.info.filemon.path, "/home/user/.cache/app/entry-" + std::to_string(i));
        break;
    case 6:
        r.info = fixture::record(MT_execmon, EXEC_create);
        fixture::put(r.info.execmon.create.path, "/usr/bin/grep");
        fixture::put(r.info.execmon.create.cmdln, "grep -r needle /srv/data");
        break;
    case 7:
        r.info = fixture::record(MT_procmon, PROC_signal);
        r.info.procmon.signal.target_pid = int32_t(i % 30000);
        r.info.procmon.signal.sig = 15;
        break;
    default:
        r.info = fixture::record(MT_netmon, NET_connect);
        r.info.netmon.tcp = 1;
        r.info.netmon.u.conn.laddr = fixture::v4("10.0.0.2");
        r.info.netmon.u.conn.lport = uint16_t(40000 + i % 20000);
        r.info.netmon.u.conn.raddr = fixture::v4("93.184.216.34");
        r.info.netmon.u.conn.rport = 443;
        break;
    }
    r.info.header.pid = int32_t(1000 + i % 500);
    r.info.header.time.tv_sec = 1700000000 + i / 1000;
    r.info.header.time.tv_nsec = (i % 1000) * 1000000;
    fixture::put(r.procPath, kind == 6 ? "/usr/bin/bash" : "/usr/bin/some-daemon");
    return r;
}

} // namespace benchrecords
