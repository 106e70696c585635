/*
 * Turns requests made through the QXKXpcPS interface into entries in vectors, in call order, with
 * nothing sent anywhere. A test makes the screen ask, finds the newest entry at the back, checks
 * its arguments and then runs its stored block with the answer it wants. The block runs on the
 * test's own thread, inside that call. Entries stay after they are answered, so the sizes count
 * the requests so far. A block that sends another request of the same kind may make the vector
 * reallocate, so copy the entry before answering in that case.
 */
#pragma once
// A service end for the screens' tests: keeps every network-list and launchd request with its reply
// block, so that a test answers when and how it likes (or never); other requests answer nothing.

#include "QXKXpcPS.h"

#include <functional>
#include <mutex>
#include <string>
#include <vector>

struct FakeService : QXKXpcPS {
    struct Launchd {
        std::string home;
        std::function<void(OptData, OptError)> cb;
    };
    // A change's reply: done, or not with the service's reason.
    struct Change {
        std::string path;
        bool enable = false;
        std::function<void(bool, OptError)> reply;
        // The error defaults to none, so cb(true) is a whole success reply. Nothing marks the
        // change as answered: a second call runs the block again.
        void cb(bool ok, OptError error = std::nullopt) const { reply(ok, std::move(error)); }
    };
    using Switch = Change;
    using Delete = Change;

    std::vector<std::function<void(ns::Value::Array)>> netLists;
    std::vector<Launchd> daemonsCalls, agentsCalls;
    std::vector<Switch> switches;
    std::vector<Delete> deletions;

    void netList(std::function<void(ns::Value::Array)> cb) override { netLists.push_back(std::move(cb)); }
    void daemons(std::string home, std::function<void(OptData, OptError)> cb) override {
        daemonsCalls.push_back({std::move(home), std::move(cb)});
    }
    void agents(std::string home, std::function<void(OptData, OptError)> cb) override {
        agentsCalls.push_back({std::move(home), std::move(cb)});
    }
    void plist(std::string path, bool enable, std::function<void(bool, OptError)> cb) override {
        switches.push_back({std::move(path), enable, std::move(cb)});
    }
    // A deletion shares the entry type of a switch, so false only fills the enable slot and
    // carries no meaning here.
    void deletePlist(std::string path, std::function<void(bool, OptError)> cb) override {
        deletions.push_back({std::move(path), false, std::move(cb)});
    }

    void tryNewEsClient(std::function<void(int32_t)>) override {}
    void isFilterRuning(std::function<void(bool)>) override {}
    void getAllProcs(std::function<void(ns::Value::Array)>) override {}
    void allPids(std::function<void(ns::Bytes)>) override {}
    void procInfo(int32_t, std::function<void(OptData)>) override {}
    void procTaskInfo(int32_t, std::function<void(ns::Bytes)>) override {}
    void threadsForPid(int32_t, std::function<void(DataList)>) override {}
    void cpu_usage(int32_t, std::function<void(int32_t)>) override {}
    void cpu_time(int32_t, std::function<void(double)>) override {}
    void mmblkInfoForPid(int32_t, std::function<void(DataList)>) override {}
    void fdsInfo(int32_t, std::function<void(DataList)>) override {}
    void sockfdInfo(int32_t, std::function<void(DataList)>) override {}
    void proc_terminate(int32_t, std::function<void(int32_t)>) override {}
    void proc_kill(int32_t, int32_t, std::function<void(bool)>) override {}
    void reload(int32_t, std::function<void(ns::Value)>) override {}
    void memDataForPid(int32_t, uint64_t, uint32_t, std::function<void(OptData)>) override {}
    void recorder(bool, std::function<void(bool, OptError)>) override {}

    // Copies the text byte for byte without parsing it. Empty text gives present but empty data,
    // which differs from no data.
    static OptData json(const std::string& text) { return ns::Bytes(text.begin(), text.end()); }
};
