#pragma once
// A stand-in for the service's request proxy in the process explorer's tests: answers the requests of the
// process details and the info panel from the test's closures, at once or after a per-pid delay from a
// thread of its own (like the connection's queue), and records what was asked.

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "LocalProcManager.h"
#include "QXKXpcPS.h"

namespace proctest {

class FakeProxy : public QXKXpcPS {
  public:
    std::function<OptData(int32_t)> onProcInfo;
    std::function<int32_t(int32_t)> onCpu;
    std::function<DataList(int32_t)> onThreads;
    std::function<DataList(int32_t)> onFds;
    std::function<bool(int32_t, int32_t)> onKill;
    std::function<int32_t(int32_t)> onTerminate;
    std::function<ns::Value(int32_t)> onReload;

    // Replies for these pids come this many milliseconds late.
    void delay(int32_t pid, int ms) {
        std::lock_guard<std::mutex> hold(lock_);
        delays_[pid] = ms;
    }
    std::vector<std::string> calls() {
        std::lock_guard<std::mutex> hold(lock_);
        return calls_;
    }
    size_t count(const std::string& call) {
        size_t n = 0;
        for (const auto& c : calls())
            n += c == call;
        return n;
    }
    // Replies given so far (late ones included once they are given).
    std::atomic<int> replies{0};

    void procInfo(int32_t pid, std::function<void(OptData)> cb) override {
        answer("procInfo " + std::to_string(pid), pid,
               [=, this] { cb(onProcInfo ? onProcInfo(pid) : OptData()); });
    }
    void cpu_usage(int32_t pid, std::function<void(int32_t)> cb) override {
        answer("cpu_usage " + std::to_string(pid), pid, [=, this] { cb(onCpu ? onCpu(pid) : 0); });
    }
    void threadsForPid(int32_t pid, std::function<void(DataList)> cb) override {
        answer("threadsForPid " + std::to_string(pid), pid,
               [=, this] { cb(onThreads ? onThreads(pid) : DataList()); });
    }
    void fdsInfo(int32_t pid, std::function<void(DataList)> cb) override {
        answer("fdsInfo " + std::to_string(pid), pid, [=, this] { cb(onFds ? onFds(pid) : DataList()); });
    }
    void proc_kill(int32_t pid, int32_t sig, std::function<void(bool)> cb) override {
        answer("proc_kill " + std::to_string(pid) + " " + std::to_string(sig), pid,
               [=, this] { cb(onKill ? onKill(pid, sig) : false); });
    }
    void proc_terminate(int32_t pid, std::function<void(int32_t)> cb) override {
        answer("proc_terminate " + std::to_string(pid), pid,
               [=, this] { cb(onTerminate ? onTerminate(pid) : 1); });
    }
    void reload(int32_t pid, std::function<void(ns::Value)> cb) override {
        answer("reload " + std::to_string(pid), pid,
               [=, this] { cb(onReload ? onReload(pid) : ns::Value()); });
    }

    void tryNewEsClient(std::function<void(int32_t)>) override {}
    void isFilterRuning(std::function<void(bool)>) override {}
    void getAllProcs(std::function<void(ns::Value::Array)>) override {}
    void allPids(std::function<void(ns::Bytes)>) override {}
    void procTaskInfo(int32_t, std::function<void(ns::Bytes)>) override {}
    void cpu_time(int32_t, std::function<void(double)>) override {}
    void mmblkInfoForPid(int32_t, std::function<void(DataList)>) override {}
    void sockfdInfo(int32_t, std::function<void(DataList)>) override {}
    void netList(std::function<void(ns::Value::Array)>) override {}
    void memDataForPid(int32_t, uint64_t, uint32_t, std::function<void(OptData)>) override {}
    void daemons(std::string, std::function<void(OptData, OptError)>) override {}
    void agents(std::string, std::function<void(OptData, OptError)>) override {}
    void plist(std::string, bool, std::function<void(bool, OptError)>) override {}
    void deletePlist(std::string, std::function<void(bool, OptError)>) override {}
    void recorder(bool, std::function<void(bool, OptError)>) override {}

  private:
    void answer(const std::string& call, int32_t pid, std::function<void()> reply) {
        int ms = 0;
        {
            std::lock_guard<std::mutex> hold(lock_);
            calls_.push_back(call);
            auto found = delays_.find(pid);
            if (found != delays_.end())
                ms = found->second;
        }
        std::thread([this, ms, reply = std::move(reply)] {
            if (ms > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            reply();
            ++replies;
        }).detach();
    }
    std::mutex lock_;
    std::map<int32_t, int> delays_;
    std::vector<std::string> calls_;
};

// A link to a proxy that loses the requests for some pids, as a dropped link does: each such call runs its
// link-error handler instead of a reply, or is never answered when it has none. Other calls go through.
class LossyLink : public FakeProxy {
  public:
    LossyLink(std::shared_ptr<QXKXpcPS> to, std::set<int32_t> lost, std::function<void()> onLinkError)
        : to_(std::move(to)), lost_(std::move(lost)), onLinkError_(std::move(onLinkError)) {}
    void threadsForPid(int32_t pid, std::function<void(DataList)> cb) override {
        if (!lose(pid))
            to_->threadsForPid(pid, std::move(cb));
    }
    void fdsInfo(int32_t pid, std::function<void(DataList)> cb) override {
        if (!lose(pid))
            to_->fdsInfo(pid, std::move(cb));
    }
    void mmblkInfoForPid(int32_t pid, std::function<void(DataList)> cb) override {
        if (!lose(pid))
            to_->mmblkInfoForPid(pid, std::move(cb));
    }
    // Installs `to` behind such a link as the process explorer's proxy.
    static void install(std::shared_ptr<QXKXpcPS> to, std::set<int32_t> lost) {
        LocalProcManager::setLinkProxySource([to, lost](std::function<void()> onLinkError) {
            return std::static_pointer_cast<QXKXpcPS>(std::make_shared<LossyLink>(to, lost, onLinkError));
        });
    }

  private:
    bool lose(int32_t pid) {
        if (!lost_.count(pid))
            return false;
        if (onLinkError_)
            onLinkError_();
        return true;
    }
    std::shared_ptr<QXKXpcPS> to_;
    std::set<int32_t> lost_;
    std::function<void()> onLinkError_;
};

// Installs a fake as the process explorer's proxy for one test; without it again afterwards.
struct FakeProxyScope {
    std::shared_ptr<FakeProxy> fake = std::make_shared<FakeProxy>();
    FakeProxyScope() {
        auto f = fake;
        LocalProcManager::setProxySource([f] { return std::static_pointer_cast<QXKXpcPS>(f); });
    }
    ~FakeProxyScope() {
        LocalProcManager::setProxySource(nullptr);
        // Late replies still running hold the fake; let them end before it goes.
        const int asked = int(fake->calls().size());
        for (int i = 0; i < 500 && fake->replies.load() < asked; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
};

} // namespace proctest
