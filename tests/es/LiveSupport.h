#pragma once
// Helpers for the tests that watch this machine: a recording EndpointSecurity handler, private
// temporary folders and child processes with captured output.

#include "EndpointSecurity.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <vector>

namespace estest {

// Copies of every message a client received; AUTH messages are answered by `decide` when set.
class Recorder {
  public:
    std::function<void(es_client_t*, const es_message_t*)> decide;

    es_handler_block_t handler() {
        return [this](es_client_t* client, const es_message_t* msg) {
            if (decide && msg->action_type == ES_ACTION_TYPE_AUTH)
                decide(client, msg);
            std::lock_guard<std::mutex> lock(mutex_);
            messages_.push_back(*msg);
            cv_.notify_all();
        };
    }

    // Waits until a received message satisfies pred; a copy of it, or nothing at the timeout.
    bool waitFor(const std::function<bool(const es_message_t&)>& pred, es_message_t* out = nullptr,
                 std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        std::unique_lock<std::mutex> lock(mutex_);
        bool found = cv_.wait_for(lock, timeout, [&] {
            for (const es_message_t& m : messages_) {
                if (pred(m)) {
                    if (out)
                        *out = m;
                    return true;
                }
            }
            return false;
        });
        return found;
    }

    std::vector<es_message_t> messages() {
        std::lock_guard<std::mutex> lock(mutex_);
        return messages_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<es_message_t> messages_;
};

// A private folder under /tmp, removed with everything in it.
class TempFolder {
  public:
    TempFolder();
    ~TempFolder();
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

struct ChildResult {
    pid_t pid = -1;
    int status = -1;    // wait status
    std::string output; // standard output and error
};
// Runs a program (no shell) and waits for it.
ChildResult run(const std::vector<std::string>& argv);
// Starts a program; wait with finish().
pid_t start(const std::vector<std::string>& argv, int* outputFd);
ChildResult finish(pid_t pid, int outputFd);
// Starts a program that stops right after its exec, before its first instruction, so that what
// is read about it at the exec is there for certain even when it ends at once. resume() lets it go.
pid_t startStoppedAfterExec(const std::vector<std::string>& argv, int* outputFd);
void resume(pid_t pid);

// A child process opens the file for reading `times` times as fast as it can and ends; answers
// its pid once it has ended, or -1.
pid_t openRepeatedly(const std::string& path, int times);

// The real path of a program (the proc filesystem reports resolved paths).
std::string realPath(const std::string& path);

// The pid of the process that a message is about.
inline pid_t pidOf(const es_message_t& m) {
    return audit_token_to_pid(m.process.audit_token);
}

// Skips the current test unless this process may watch the system.
#define ES_REQUIRE_PRIVILEGE()                                                                               \
    do {                                                                                                     \
        if (!LinuxEsBackend::privileged())                                                                   \
            GTEST_SKIP()                                                                                     \
                << "watching the system needs CAP_SYS_ADMIN and CAP_NET_ADMIN (run the tests as root)";      \
    } while (0)

} // namespace estest
