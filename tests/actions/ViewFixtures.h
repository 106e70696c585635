#pragma once
// Activity records and processes for the view tests.

#include <QApplication>
#include <QDir>
#include <QTest>

#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "Fixtures.h"
#include "LocalMap.h"
#include "QXKProcess.h"
#include "foundation/Settings.h"

namespace views {

// Points every folder the views use at private folders under `root` (the package database at root/dpkg).
inline void redirectRoots(const std::string& root) {
    auto& settings = ns::Settings::shared();
    settings.setTmpRoot(root + "/tmp");
    settings.setXdgConfigHome(root + "/config");
    settings.setPrefsDir(root + "/prefs");
    settings.setSocketDir(root + "/socket");
    settings.setDpkgRoot(root + "/dpkg");
    QDir().mkpath(QString::fromStdString(root + "/tmp"));
}

// Seconds since 1970 of today's local time h:m:s.
inline int64_t localTime(int h, int m, int s) {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    tm.tm_hour = h;
    tm.tm_min = m;
    tm.tm_sec = s;
    tm.tm_isdst = -1;
    return int64_t(std::mktime(&tm));
}

inline qxk_uvetra_moninfo record(uint32_t type, uint32_t act, int32_t pid, int64_t sec, int64_t nsec,
                                 const std::string& procPath) {
    qxk_uvetra_moninfo r;
    std::memset(&r, 0, sizeof r);
    r.info = fixture::record(type, act);
    r.info.header.pid = pid;
    r.info.header.time.tv_sec = sec;
    r.info.header.time.tv_nsec = nsec;
    fixture::put(r.procPath, procPath);
    return r;
}

// grep started by bash at 14:03:07.005.
inline qxk_uvetra_moninfo execRecord() {
    auto r = record(MT_execmon, EXEC_create, 1234, localTime(14, 3, 7), 5000000, "/usr/bin/bash");
    r.info.execmon.create.ppid = 1;
    fixture::put(r.info.execmon.create.path, "/usr/bin/grep");
    fixture::put(r.info.execmon.create.cmdln, "grep -r foo");
    return r;
}

// The program of an application bundle "Foo.app" in this run's temporary folder.
inline std::string fooAppExecutable() {
    static const std::string path = [] {
        const std::string dir = ns::Settings::shared().tmpRoot() + "/Foo.app/Contents/MacOS";
        QDir().mkpath(QString::fromStdString(dir));
        std::ofstream(dir + "/Foo") << "#!/bin/sh\n";
        return dir + "/Foo";
    }();
    return path;
}

// A rename by an application at 9:05:03.000999 (fewer than a million nanoseconds).
inline qxk_uvetra_moninfo renameRecord() {
    auto r = record(MT_filemon, FILE_rename, 77, localTime(9, 5, 3), 999999, fooAppExecutable());
    fixture::put(r.info.filemon.path, "/tmp/a");
    fixture::put(r.info.filemon.u.dest_fn, "/tmp/b");
    return r;
}

// A connection to 93.184.216.34:443 by curl.
inline qxk_uvetra_moninfo connectRecord() {
    auto r = record(MT_netmon, NET_connect, 4242, localTime(23, 59, 59), 42000000, "/usr/bin/curl");
    r.info.netmon.tcp = 1;
    r.info.netmon.u.conn.laddr = fixture::v4("10.0.0.2");
    r.info.netmon.u.conn.lport = 50000;
    r.info.netmon.u.conn.raddr = fixture::v4("93.184.216.34");
    r.info.netmon.u.conn.rport = 443;
    return r;
}

// An action the catalogue does not hold, by a process whose path is not UTF-8.
inline qxk_uvetra_moninfo oddRecord() {
    auto r = record(MT_filemon, 20, 9, localTime(0, 0, 0), 0, "/usr/bin/\xff\xfe");
    return r;
}

inline std::shared_ptr<QXKProcess> process(int32_t pid, double start, double end) {
    auto p = std::make_shared<QXKProcess>();
    p->setPid(pid);
    p->setStartTime(start);
    p->setEndTime(end);
    return p;
}

inline void settle(int ms = 20) {
    QApplication::processEvents();
    QTest::qWait(ms);
}

// Runs the event loop until `pred` holds, at most `ms` milliseconds; whether it holds.
inline bool waitFor(const std::function<bool()>& pred, int ms = 30000) {
    for (int waited = 0; waited < ms; waited += 10) {
        if (pred())
            return true;
        settle(10);
    }
    return pred();
}

} // namespace views
