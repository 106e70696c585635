#pragma once
// Helpers for the library tests: recording clients and messages for the EndpointSecurity feed.

#include "EsEventFeed.h"
#include "uvetra.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace uvetra_test {

// Initialises the library once per test process and reports the first result.
inline int32_t ensureInit() {
    static int32_t first = uvetra_init();
    return first;
}

// One record as a client saw it, copied at most its class's size.
struct Seen {
    uvetra_moninfo info;
    unsigned act;
};

// A monitor client that keeps copies of what it receives. The callback's answer can be set.
class Recorder {
  public:
    explicit Recorder(bool create = true) {
        if (create) {
            EXPECT_EQ(uvetra_amclnt_creat(&handle, &Recorder::callback, this), 0);
        }
    }
    ~Recorder() {
        if (handle && !released) {
            uint64_t zero[4] = {};
            uvetra_amclnt_set_broadcast_masks(handle, zero);
            uvetra_amclnt_destroy(handle);
        }
    }
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    int setMasks(uint64_t exec, uint64_t file, uint64_t proc, uint64_t net) {
        uint64_t masks[4] = {exec, file, proc, net};
        return uvetra_amclnt_set_broadcast_masks(handle, masks);
    }

    // Waits until at least n records arrived.
    bool waitFor(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock<std::mutex> lock(mutex);
        return cond.wait_for(lock, timeout, [&] { return seen.size() >= n; });
    }
    // Waits until the signal record aimed at `target` arrived (see pushMarker).
    bool waitForMarker(int32_t target, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock<std::mutex> lock(mutex);
        return cond.wait_for(lock, timeout, [&] {
            return std::any_of(seen.begin(), seen.end(), [&](const Seen& s) {
                return s.info.header.mon_type == MT_procmon && s.act == PROC_signal &&
                       s.info.procmon.signal.target_pid == target;
            });
        });
    }
    std::vector<Seen> records() {
        std::lock_guard<std::mutex> lock(mutex);
        return seen;
    }
    size_t count() {
        std::lock_guard<std::mutex> lock(mutex);
        return seen.size();
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex);
        seen.clear();
    }

    uvetra_amclnt* handle = nullptr;
    bool released = false;
    std::function<int(const uvetra_moninfo*)> answer; // default 0
    std::function<void(const uvetra_moninfo*)> onRecord;

  private:
    static int callback(const uvetra_moninfo* info, void* context, unsigned act) {
        auto* self = static_cast<Recorder*>(context);
        if (self->onRecord)
            self->onRecord(info);
        Seen s;
        std::memset(&s.info, 0, sizeof s.info);
        std::memcpy(&s.info, info, uvetra_moninfo_size(info->header.mon_type));
        s.act = act;
        int result = self->answer ? self->answer(info) : 0;
        // Nothing of the recorder is touched after the lock is released: a waiting test may end.
        std::lock_guard<std::mutex> lock(self->mutex);
        self->seen.push_back(s);
        self->cond.notify_all();
        return result;
    }

    std::mutex mutex;
    std::condition_variable cond;
    std::vector<Seen> seen;
};

// Holds the library's worker in the first record that a client gets, until release(): what is queued behind
// that record waits. Made before the client, so that it outlives the client's callbacks.
class WorkerHold {
  public:
    void in(Recorder& client) {
        client.onRecord = [this](const uvetra_moninfo*) {
            if (!held_.exchange(true))
                released_.wait();
        };
    }
    void waitHeld() const {
        while (!held_.load())
            std::this_thread::yield();
    }
    void release() { release_.set_value(); }

  private:
    std::promise<void> release_;
    std::shared_future<void> released_ = release_.get_future().share();
    std::atomic<bool> held_{false};
};

inline es_file_t file(const std::string& path, uint32_t mode) {
    es_file_t f;
    f.path = path;
    f.stat.st_mode = mode;
    return f;
}
constexpr uint32_t kReg = 0100644;
constexpr uint32_t kDir = 0040755;
constexpr uint32_t kLink = 0120777;

inline es_message_t message(es_event_type_t type, pid_t pid,
                            es_action_type_t action = ES_ACTION_TYPE_NOTIFY) {
    es_message_t m;
    m.event_type = type;
    m.action_type = action;
    m.process.audit_token = audit_token_for_pid(pid);
    m.process.executable = file("/usr/bin/actor", kReg);
    return m;
}

inline es_message_t execMessage(pid_t pid, pid_t ppid, const std::string& path, std::vector<std::string> args,
                                es_action_type_t action = ES_ACTION_TYPE_NOTIFY) {
    es_message_t m = message(
        action == ES_ACTION_TYPE_AUTH ? ES_EVENT_TYPE_AUTH_EXEC : ES_EVENT_TYPE_NOTIFY_EXEC, pid, action);
    m.event.exec.target.audit_token = audit_token_for_pid(pid);
    m.event.exec.target.ppid = ppid;
    m.event.exec.target.executable = file(path, kReg);
    m.event.exec.args = std::move(args);
    return m;
}

inline es_message_t exitMessage(pid_t pid, int stat) {
    es_message_t m = message(ES_EVENT_TYPE_NOTIFY_EXIT, pid);
    m.event.exit.stat = stat;
    return m;
}

inline es_message_t openMessage(pid_t pid, const std::string& path, int32_t flags,
                                es_action_type_t action = ES_ACTION_TYPE_NOTIFY, uint32_t mode = kReg) {
    es_message_t m = message(
        action == ES_ACTION_TYPE_AUTH ? ES_EVENT_TYPE_AUTH_OPEN : ES_EVENT_TYPE_NOTIFY_OPEN, pid, action);
    m.event.open.file = file(path, mode);
    m.event.open.fflag = flags;
    return m;
}

inline es_message_t unlinkMessage(pid_t pid, const std::string& path,
                                  es_action_type_t action = ES_ACTION_TYPE_NOTIFY, uint32_t mode = kReg) {
    es_message_t m = message(
        action == ES_ACTION_TYPE_AUTH ? ES_EVENT_TYPE_AUTH_UNLINK : ES_EVENT_TYPE_NOTIFY_UNLINK, pid, action);
    m.event.unlink.target = file(path, mode);
    return m;
}

inline es_message_t createMessage(pid_t pid, const std::string& dir, const std::string& name, uint32_t mode) {
    es_message_t m = message(ES_EVENT_TYPE_NOTIFY_CREATE, pid);
    m.event.create.destination_type = ES_DESTINATION_TYPE_NEW_PATH;
    m.event.create.new_path.dir = file(dir, kDir);
    m.event.create.new_path.filename = name;
    m.event.create.new_path.mode = mode;
    return m;
}

// Queues a signal record from `sender` that no other call queues: its target is a pid of its own.
// A client with the signal mask sees it after every record queued before it (the worker delivers
// in order); a count of records would not do, since a record queued earlier, before the client
// existed, may still reach it.
inline int32_t pushMarker(pid_t sender) {
    static std::atomic<int32_t> next{3900001};
    const int32_t target = next.fetch_add(1);
    es_message_t sig = message(ES_EVENT_TYPE_NOTIFY_SIGNAL, sender);
    sig.event.signal.target.audit_token = audit_token_for_pid(target);
    sig.event.signal.sig = 1;
    EsEventFeed::shared().push(sig);
    return target;
}

// Waits until every record queued so far has been delivered.
inline void drainQueue() {
    Recorder fence;
    fence.setMasks(0, 0, 1u << PROC_signal, 0);
    EXPECT_TRUE(fence.waitForMarker(pushMarker(1)));
}

inline std::set<es_event_type_t> types(std::initializer_list<int> list) {
    std::set<es_event_type_t> s;
    for (int t : list)
        s.insert(static_cast<es_event_type_t>(t));
    return s;
}

} // namespace uvetra_test
