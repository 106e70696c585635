// Kernel tracing on this machine: a full ring buffer loses opens first and counts every loss;
// a flood is read in bounded runs without losing or repeating a record;
// records written while the reader is to look anyway are seen by its next poll;
// programs are attached only for the types asked for, and leave the kernel's lists when the
// tracer closes or its process ends; a kernel that refuses the ring buffer's warm-up gets the other
// programs; a process whose threads end together ends once; in the live
// backend, a process type whose program cannot attach stays with the process connector, a file type
// whose programs cannot attach comes from file events (or fails the subscription where those have
// nothing for it), and parents are known across a change of source.

#include "LinuxBpfTracer.h"
#include "LinuxEsBackend.h"
#include "LiveSupport.h"

#include <gtest/gtest.h>

#include <bpf/bpf.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <linux/sched.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace estest;

namespace {

constexpr const char* kExitChildVariable = "TARVEX_ES_TRACER_EXIT_CHILD";

std::set<uint32_t> kernelIds(bool links) {
    std::set<uint32_t> ids;
    uint32_t id = 0;
    while ((links ? bpf_link_get_next_id(id, &id) : bpf_prog_get_next_id(id, &id)) == 0)
        ids.insert(id);
    return ids;
}

// Ids still in the kernel's lists; the kernel may free a program a moment after its last user.
std::vector<uint32_t> stillThere(const std::vector<uint32_t>& ids, bool links) {
    std::vector<uint32_t> left = ids;
    for (int i = 0; i < 300 && !left.empty(); ++i) {
        if (i)
            usleep(10000);
        std::set<uint32_t> now = kernelIds(links);
        left.erase(std::remove_if(left.begin(), left.end(), [&](uint32_t id) { return !now.count(id); }), left.end());
    }
    return left;
}

// Whether time a is not later than time b.
bool notAfter(const timespec& a, const timespec& b) {
    return a.tv_sec != b.tv_sec ? a.tv_sec < b.tv_sec : a.tv_nsec <= b.tv_nsec;
}

// The pid of the process that a message is about.
pid_t pidOf(const es_message_t& m) {
    return audit_token_to_pid(m.process.audit_token);
}

// The place of the first message told, from `from` on, that `is` holds for; the list's size if none.
template <class Is>
size_t indexOf(const std::vector<es_message_t>& told, Is&& is, size_t from = 0) {
    const auto begin = told.begin() + long(std::min(from, told.size()));
    return size_t(std::find_if(begin, told.end(), is) - told.begin());
}

// The names of the programs behind links.
std::set<std::string> linkedPrograms(const std::vector<uint32_t>& linkIds) {
    std::set<std::string> names;
    for (uint32_t id : linkIds) {
        int linkFd = bpf_link_get_fd_by_id(id);
        if (linkFd < 0)
            continue;
        bpf_link_info link{};
        uint32_t len = sizeof link;
        if (bpf_obj_get_info_by_fd(linkFd, &link, &len) == 0) {
            int progFd = bpf_prog_get_fd_by_id(link.prog_id);
            bpf_prog_info prog{};
            uint32_t plen = sizeof prog;
            if (progFd >= 0 && bpf_obj_get_info_by_fd(progFd, &prog, &plen) == 0)
                names.insert(prog.name);
            if (progFd >= 0)
                close(progFd);
        }
        close(linkFd);
    }
    return names;
}

struct TracingBackend;

class LiveTracer : public ::testing::Test {
  protected:
    void SetUp() override {
        ES_REQUIRE_PRIVILEGE();
        tracer_.setScope({folder_.path()});
    }
    void open(size_t ringBytes = LinuxBpfTracer::kDefaultRingBytes) {
        int err = tracer_.open(ringBytes);
        if (err)
            GTEST_SKIP() << "kernel tracing unavailable here: " << tracer_.failure();
    }
    // For the live backend's tests with a short mv: the path of mv, once tracing is known to open here (the
    // test is skipped where it does not); the backend opens its own.
    std::string mvWhereTracingOpens() {
        open();
        if (IsSkipped())
            return {};
        tracer_.close();
        return realPath("/bin/mv");
    }

    // The live backend on the test's folder with `types` asked for, once tracing is known to open here;
    // null where it does not (the test is skipped) or where the backend does not trace.
    std::unique_ptr<TracingBackend> tracingBackend(const std::vector<es_event_type_t>& types);

    TempFolder folder_;
    LinuxBpfTracer tracer_;
};

} // namespace

TEST_F(LiveTracer, AFullBufferLosesOpensFirstAndCountsEveryLoss) {
    open(64 * 1024);
    ASSERT_TRUE(tracer_.apply({ES_EVENT_TYPE_NOTIFY_OPEN, ES_EVENT_TYPE_NOTIFY_EXEC}));
    const std::string file = folder_.file("burst");
    std::ofstream(file) << "x";
    constexpr int kOpens = 5000;
    // Nothing is read meanwhile: the burst is far larger than the buffer.
    pid_t child = openRepeatedly(file, kOpens);
    ASSERT_GT(child, 0);
    std::string marker = "--tarvex-after-burst-" + std::to_string(getpid());
    ChildResult after = run({"/bin/true", marker});
    ASSERT_GT(after.pid, 0);

    int opens = 0;
    bool execSeen = false;
    std::set<es_event_type_t> lostTypes;
    uint64_t lost = tracer_.drain(
        [&](std::unique_ptr<es_message_t> msg, uint64_t) {
            if (msg->event_type == ES_EVENT_TYPE_NOTIFY_OPEN && msg->event.open.file.path == file &&
                audit_token_to_pid(msg->process.audit_token) == child)
                ++opens;
            if (msg->event_type == ES_EVENT_TYPE_NOTIFY_EXEC && msg->event.exec.args.size() == 2 &&
                msg->event.exec.args[1] == marker)
                execSeen = true;
        },
        &lostTypes);
    EXPECT_GT(opens, 0);
    EXPECT_LT(opens, kOpens);
    EXPECT_GE(uint64_t(opens) + lost, uint64_t(kOpens)); // every open is either told or counted
    EXPECT_TRUE(lostTypes.count(ES_EVENT_TYPE_NOTIFY_OPEN));
    // Opens stop at half the buffer, so the exec after them still fitted.
    EXPECT_TRUE(execSeen);
    EXPECT_EQ(tracer_.drain([](std::unique_ptr<es_message_t>, uint64_t) {}), 0u);
}

// A flood is read a bounded run at a time: the record a run stops at is told once, in its place,
// and the next run goes on from there until nothing is left.
TEST_F(LiveTracer, ReadsInBoundedRunsLoseNoRecordAndTellNoneTwice) {
    open();
    ASSERT_TRUE(tracer_.apply({ES_EVENT_TYPE_NOTIFY_OPEN}));
    const std::string file = folder_.file("flood");
    std::ofstream(file) << "x";
    constexpr int kOpens = 1000;
    constexpr size_t kRun = 300;
    pid_t child = openRepeatedly(file, kOpens);
    ASSERT_GT(child, 0);

    std::vector<size_t> runs;
    std::vector<uint64_t> times;
    uint64_t lost = 0;
    for (bool more = true; more && runs.size() < 10;) {
        size_t told = 0;
        lost += tracer_.drain(
            [&](std::unique_ptr<es_message_t> msg, uint64_t ns) {
                ++told;
                if (msg->event_type == ES_EVENT_TYPE_NOTIFY_OPEN && msg->event.open.file.path == file &&
                    audit_token_to_pid(msg->process.audit_token) == child)
                    times.push_back(ns);
            },
            nullptr, kRun, &more);
        runs.push_back(told);
    }
    EXPECT_EQ(lost, 0u);
    EXPECT_EQ(times.size(), size_t(kOpens));
    EXPECT_TRUE(std::is_sorted(times.begin(), times.end()));
    EXPECT_EQ(std::adjacent_find(times.begin(), times.end()), times.end()) << "a record told twice";
    // Full runs while records were left (the test's own open of the file is among them), then the rest.
    ASSERT_EQ(runs.size(), 4u);
    EXPECT_EQ(runs[0], kRun);
    EXPECT_EQ(runs[1], kRun);
    EXPECT_EQ(runs[2], kRun);
    EXPECT_GE(runs[3], kOpens - 3 * kRun);
    EXPECT_LT(runs[3], kRun);
}

// While the reader has promised to look, records wake nobody; the poll that follows the promise
// must still see them (a poll that looked only at wake-ups would leave them waiting for good).
TEST_F(LiveTracer, RecordsWrittenWhileTheReaderIsToLookAnywayAreSeenByItsNextPoll) {
    open();
    ASSERT_TRUE(tracer_.apply({ES_EVENT_TYPE_NOTIFY_SETMODE}));
    const std::string file = folder_.file("quiet");
    std::ofstream(file) << "x";
    auto chmodsOf = [&] {
        int told = 0;
        tracer_.drain([&](std::unique_ptr<es_message_t> msg, uint64_t) {
            told += msg->event_type == ES_EVENT_TYPE_NOTIFY_SETMODE && msg->event.setmode.target.path == file;
        });
        return told;
    };
    for (bool quiet : {true, false}) {
        SCOPED_TRACE(quiet ? "in a quiet spell" : "after it");
        chmodsOf();
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        tracer_.quietUntil(quiet ? uint64_t(now.tv_sec + 600) * 1000000000u : 0);
        ASSERT_EQ(::chmod(file.c_str(), quiet ? 0600 : 0640), 0);
        pollfd p{tracer_.fd(), POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 1000), 1);
        EXPECT_TRUE(p.revents & POLLIN);
        EXPECT_EQ(chmodsOf(), 1);
    }
}

// Threads that end at the same moment may each see that none of their process is left: the process
// still ends once. Each child's main thread ends the process while its other threads run (a program of
// its own: see ThreadsEndTogether.cpp).
TEST_F(LiveTracer, AProcessWhoseThreadsEndTogetherEndsOnce) {
    open();
    if (IsSkipped())
        return;
    ASSERT_TRUE(tracer_.apply({ES_EVENT_TYPE_NOTIFY_EXIT}));
    constexpr int kChildren = 200;
    std::map<pid_t, int> exits;
    auto drain = [&] {
        tracer_.drain([&](std::unique_ptr<es_message_t> msg, uint64_t) {
            auto it = exits.find(audit_token_to_pid(msg->process.audit_token));
            if (msg->event_type == ES_EVENT_TYPE_NOTIFY_EXIT && it != exits.end())
                ++it->second;
        });
    };
    for (int i = 0; i < kChildren; ++i) {
        // Spawned rather than forked: a fork copies the whole address space of a sanitized test, which made
        // the 200 starts take over a minute on a busy machine.
        pid_t child = -1;
        char* const argv[] = {const_cast<char*>(TARVEX_ES_THREADS_CHILD), nullptr};
        ASSERT_EQ(::posix_spawn(&child, TARVEX_ES_THREADS_CHILD, nullptr, nullptr, argv, environ), 0);
        ASSERT_GT(child, 0);
        exits[child] = 0;
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status;
        if (i % 50 == 49)
            drain();
    }
    drain();
    int twice = 0, never = 0;
    for (const auto& [pid, count] : exits) {
        twice += count > 1;
        never += count == 0;
    }
    EXPECT_EQ(twice, 0) << "processes told ending more than once";
    EXPECT_EQ(never, 0) << "processes never told ending";
}

namespace {

// The live backend watching only the test's folder, with one recording client.
struct TracingBackend {
    explicit TracingBackend(const std::string& folder, std::set<std::string> refused = {}) {
        backend.setWatchedFolders({folder});
        backend.refuseTracingPrograms(std::move(refused));
        EsBackend::install(&backend);
        EXPECT_EQ(es_new_client(&client, recorder.handler()), ES_NEW_CLIENT_RESULT_SUCCESS);
    }
    ~TracingBackend() {
        if (client)
            es_delete_client(client);
        EsBackend::install(nullptr);
    }
    void subscribe(std::vector<es_event_type_t> types) {
        ASSERT_EQ(es_subscribe(client, types.data(), static_cast<uint32_t>(types.size())), ES_RETURN_SUCCESS);
    }
    // Process starts and ends, and renames; the process events come from tracing when a type that only
    // tracing gives is asked for too (signals), else from the process connector.
    void subscribeToRenames(bool traced) {
        std::vector<es_event_type_t> types = {ES_EVENT_TYPE_NOTIFY_EXEC, ES_EVENT_TYPE_NOTIFY_EXIT,
                                              ES_EVENT_TYPE_NOTIFY_RENAME};
        if (traced)
            types.push_back(ES_EVENT_TYPE_NOTIFY_SIGNAL);
        subscribe(types);
    }
    // Waits for the exec or exit of `pid`.
    bool waitFor(es_event_type_t type, pid_t pid, es_message_t* out) {
        return recorder.waitFor(
            [&](const es_message_t& m) {
                const audit_token_t& token =
                    type == ES_EVENT_TYPE_NOTIFY_EXEC ? m.event.exec.target.audit_token : m.process.audit_token;
                return m.event_type == type && audit_token_to_pid(token) == pid;
            },
            out);
    }

    LinuxEsBackend backend;
    Recorder recorder;
    es_client_t* client = nullptr;
};

std::unique_ptr<TracingBackend> LiveTracer::tracingBackend(const std::vector<es_event_type_t>& types) {
    open();
    if (IsSkipped())
        return nullptr;
    tracer_.close();
    auto live = std::make_unique<TracingBackend>(folder_.path());
    EXPECT_EQ(es_subscribe(live->client, types.data(), static_cast<uint32_t>(types.size())),
              ES_RETURN_SUCCESS);
    EXPECT_TRUE(live->backend.tracing());
    return live->backend.tracing() ? std::move(live) : nullptr;
}

} // namespace

// Process events come from tracing only where its program attached: a type whose program the
// kernel refused is still told, by the process connector, and the connector does not go quiet.
TEST_F(LiveTracer, AProcessTypeWhoseProgramCannotAttachStaysWithTheConnector) {
    open();
    if (IsSkipped())
        return;
    const std::set<es_event_type_t> asked = {ES_EVENT_TYPE_NOTIFY_EXEC, ES_EVENT_TYPE_NOTIFY_EXIT,
                                             ES_EVENT_TYPE_NOTIFY_SIGNAL};
    struct Case {
        std::set<std::string> refused;
        std::set<es_event_type_t> applied;
    } cases[] = {
        {{"tvx_exec"}, {ES_EVENT_TYPE_NOTIFY_EXIT, ES_EVENT_TYPE_NOTIFY_SIGNAL}},
        {{"tvx_exit"}, {ES_EVENT_TYPE_NOTIFY_EXEC, ES_EVENT_TYPE_NOTIFY_SIGNAL}},
        {{"tvx_exec", "tvx_exit"}, {ES_EVENT_TYPE_NOTIFY_SIGNAL}},
    };
    for (const Case& c : cases) {
        std::string refused;
        for (const std::string& r : c.refused)
            refused += r + " ";
        SCOPED_TRACE("refused: " + refused);
        tracer_.refuseAttach(c.refused);
        EXPECT_FALSE(tracer_.apply(asked));
        EXPECT_EQ(tracer_.applied(), c.applied);
        tracer_.refuseAttach({});
        EXPECT_TRUE(tracer_.apply(asked)); // tried again, it attaches
        EXPECT_EQ(tracer_.applied(), asked);
        tracer_.apply({});

        TracingBackend live(folder_.path(), c.refused);
        live.subscribe({ES_EVENT_TYPE_NOTIFY_EXEC, ES_EVENT_TYPE_NOTIFY_EXIT, ES_EVENT_TYPE_NOTIFY_SIGNAL});
        ASSERT_TRUE(live.backend.tracing());
        std::string marker = "--tarvex-refused-" + std::to_string(getpid());
        int out = -1;
        pid_t child = startStoppedAfterExec({"/bin/true", marker}, &out);
        ASSERT_GT(child, 0);
        es_message_t exec, exit;
        ASSERT_TRUE(live.waitFor(ES_EVENT_TYPE_NOTIFY_EXEC, child, &exec));
        resume(child);
        ASSERT_TRUE(live.waitFor(ES_EVENT_TYPE_NOTIFY_EXIT, child, &exit));
        finish(child, out);
        EXPECT_EQ(exec.event.exec.args, (std::vector<std::string>{"/bin/true", marker}));
        EXPECT_EQ(exec.event.exec.target.ppid, getpid());
        EXPECT_EQ(exit.process.ppid, getpid());
    }
}

// A file type whose programs cannot attach (neither its calls' own nor the one at every call's end)
// comes from file events where they have it, once: also when some of its programs did attach, what
// those report is left out. Where only tracing has it, the subscription stands for the other types
// (the tracer's log line names the one missing), as on a kernel without tracing.
TEST_F(LiveTracer, ATypeWhoseProgramsCannotAttachComesFromFileEvents) {
    open();
    if (IsSkipped())
        return;
    // The programs of a type given only in part that did attach write no record: they would only be
    // left out, after costing every open of the machine a record and taking room in the buffer.
    tracer_.refuseAttach({"tvx_openat2", "tvx_sys_exit"});
    EXPECT_FALSE(tracer_.apply({ES_EVENT_TYPE_NOTIFY_OPEN}));
    const std::string partly = folder_.file("partly");
    std::ofstream(partly) << "x";
    int partlyOpens = 0;
    tracer_.drain([&](std::unique_ptr<es_message_t> m, uint64_t) {
        partlyOpens += m->event_type == ES_EVENT_TYPE_NOTIFY_OPEN && m->event.open.file.path == partly;
    });
    EXPECT_EQ(partlyOpens, 0);
    tracer_.refuseAttach({});
    tracer_.close();
    const std::string file = folder_.file("opened"), after = folder_.file("after");
    std::ofstream(file) << "x";
    std::ofstream(after) << "x";
    struct Case {
        std::set<std::string> refused;
        es_event_type_t type;
        es_return_t result;
    } cases[] = {
        {{"tvx_open", "tvx_creat", "tvx_openat", "tvx_open_handle", "tvx_openat2", "tvx_sys_exit"},
         ES_EVENT_TYPE_NOTIFY_OPEN,
         ES_RETURN_SUCCESS},
        {{"tvx_openat2", "tvx_sys_exit"}, ES_EVENT_TYPE_NOTIFY_OPEN, ES_RETURN_SUCCESS}, // openat attaches
        {{"tvx_mmap", "tvx_sys_exit"}, ES_EVENT_TYPE_NOTIFY_MMAP, ES_RETURN_SUCCESS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        TracingBackend live(folder_.path(), c.refused);
        es_event_type_t types[] = {c.type, ES_EVENT_TYPE_NOTIFY_SIGNAL};
        EXPECT_EQ(es_subscribe(live.client, types, 2), c.result);
        ASSERT_TRUE(live.backend.tracing()); // signals are traced all the same
        if (c.type != ES_EVENT_TYPE_NOTIFY_OPEN)
            continue;
        auto openOf = [](const std::string& path) {
            return [path](const es_message_t& m) {
                return m.event_type == ES_EVENT_TYPE_NOTIFY_OPEN && m.event.open.file.path == path &&
                       audit_token_to_pid(m.process.audit_token) == getpid();
            };
        };
        auto openOnce = [](const std::string& path) {
            int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            EXPECT_GE(fd, 0);
            ::close(fd);
        };
        openOnce(file);
        EXPECT_TRUE(live.recorder.waitFor(openOf(file)));
        // Tracing's records come in order: once the signal's is told, an open it read before was too.
        int out = -1;
        pid_t child = start({"/bin/sleep", "30"}, &out);
        ASSERT_GT(child, 0);
        ::kill(child, SIGTERM);
        EXPECT_TRUE(live.recorder.waitFor([&](const es_message_t& m) {
            return m.event_type == ES_EVENT_TYPE_NOTIFY_SIGNAL &&
                   audit_token_to_pid(m.event.signal.target.audit_token) == child;
        }));
        finish(child, out);
        openOnce(after);
        // File events come in order too: the later open's shows that the first one's was told.
        EXPECT_TRUE(live.recorder.waitFor(openOf(after)));
        const auto seen = live.recorder.messages();
        EXPECT_EQ(std::count_if(seen.begin(), seen.end(), openOf(file)), 1);
    }
}

// A process started while tracing gives process events and ending once the connector gives them
// again still has its parent (the connector never saw it start).
TEST_F(LiveTracer, AProcessStartedWhileTracingGaveProcessEventsKeepsItsParentAfterTheSwitch) {
    auto live =
        tracingBackend({ES_EVENT_TYPE_NOTIFY_EXEC, ES_EVENT_TYPE_NOTIFY_EXIT, ES_EVENT_TYPE_NOTIFY_SIGNAL});
    if (!live)
        return;
    int out = -1;
    pid_t child = startStoppedAfterExec({"/bin/true"}, &out);
    ASSERT_GT(child, 0);
    es_message_t exec, exit;
    ASSERT_TRUE(live->waitFor(ES_EVENT_TYPE_NOTIFY_EXEC, child, &exec));
    es_event_type_t signal = ES_EVENT_TYPE_NOTIFY_SIGNAL;
    ASSERT_EQ(es_unsubscribe(live->client, &signal, 1), ES_RETURN_SUCCESS);
    ASSERT_FALSE(live->backend.tracing()); // process events come from the connector again
    resume(child);
    ASSERT_TRUE(live->waitFor(ES_EVENT_TYPE_NOTIFY_EXIT, child, &exit));
    finish(child, out);
    EXPECT_EQ(exit.process.ppid, getpid());
}

// A file event read after its process ended (a short mv) names the program the process ran, with the
// process events from tracing and from the process connector.
TEST_F(LiveTracer, AFileEventOfAProcessThatHasEndedNamesItsProgram) {
    const std::string mv = mvWhereTracingOpens();
    if (IsSkipped())
        return;
    ASSERT_FALSE(mv.empty());
    for (bool traced : {true, false}) {
        SCOPED_TRACE(traced ? "traced" : "from the process connector");
        TracingBackend live(folder_.path());
        live.subscribeToRenames(traced);
        ASSERT_EQ(live.backend.tracing(), traced);
        const std::string from = folder_.file(traced ? "mv-traced" : "mv-connector"), to = from + "-moved";
        ASSERT_TRUE(std::ofstream(from) << "x");
        int out = -1;
        pid_t child = startStoppedAfterExec({mv, from, to}, &out);
        ASSERT_GT(child, 0);
        ASSERT_TRUE(live.waitFor(ES_EVENT_TYPE_NOTIFY_EXEC, child, nullptr));
        resume(child);
        es_message_t renamed;
        ASSERT_TRUE(live.recorder.waitFor(
            [&](const es_message_t& m) {
                return m.event_type == ES_EVENT_TYPE_NOTIFY_RENAME && m.event.rename.source.path == from;
            },
            &renamed));
        ASSERT_TRUE(live.waitFor(ES_EVENT_TYPE_NOTIFY_EXIT, child, nullptr));
        finish(child, out);
        EXPECT_EQ(audit_token_to_pid(renamed.process.audit_token), child);
        EXPECT_EQ(renamed.process.executable.path, mv);
    }
}

// A short program's file event is read after the program has ended, often in the same pass as its end:
// it is told before the end all the same, and at the time of the end at the latest (it carries the time it
// is read), with the process events from tracing and from the process connector.
TEST_F(LiveTracer, AShortProgramsFileEventIsToldBeforeItsEnd) {
    std::string mv = mvWhereTracingOpens();
    if (IsSkipped())
        return;
    ASSERT_FALSE(mv.empty());
    for (bool traced : {true, false}) {
        SCOPED_TRACE(traced ? "traced" : "from the process connector");
        TracingBackend live(folder_.path());
        live.subscribeToRenames(traced);
        ASSERT_EQ(live.backend.tracing(), traced);
        std::vector<pid_t> children;
        for (int i = 0; i < 12; ++i) {
            const std::string from = folder_.file((traced ? "t" : "c") + std::to_string(i)), to = from + "-moved";
            ASSERT_TRUE(std::ofstream(from) << "x");
            char* const argv[] = {mv.data(), const_cast<char*>(from.c_str()), const_cast<char*>(to.c_str()), nullptr};
            pid_t child = -1;
            ASSERT_EQ(::posix_spawn(&child, mv.c_str(), nullptr, nullptr, argv, environ), 0);
            ASSERT_GT(child, 0);
            children.push_back(child);
            int status = 0;
            ASSERT_EQ(waitpid(child, &status, 0), child);
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        }
        for (pid_t child : children)
            ASSERT_TRUE(live.waitFor(ES_EVENT_TYPE_NOTIFY_EXIT, child, nullptr)) << child;
        const std::vector<es_message_t> told = live.recorder.messages();
        for (pid_t child : children) {
            auto of = [&](es_event_type_t type) {
                return std::find_if(told.begin(), told.end(), [&](const es_message_t& m) {
                    return m.event_type == type && audit_token_to_pid(m.process.audit_token) == child;
                });
            };
            auto renamed = of(ES_EVENT_TYPE_NOTIFY_RENAME), ended = of(ES_EVENT_TYPE_NOTIFY_EXIT);
            ASSERT_NE(renamed, told.end()) << child;
            EXPECT_LT(renamed - told.begin(), ended - told.begin()) << child;
            EXPECT_TRUE(notAfter(renamed->time, ended->time)) << child;
        }
    }
}

// An open that makes a file is traced as the call returns, while the making of the file is a file event
// that is read later: the file is told made before it is told opened, and not at a later time. A quick
// second open and its close are told in that order too (the close is a file event, read after the
// traced records of its pass).
TEST_F(LiveTracer, AFileThatAnOpenMakesIsToldMadeBeforeItIsOpened) {
    auto live =
        tracingBackend({ES_EVENT_TYPE_NOTIFY_EXEC, ES_EVENT_TYPE_NOTIFY_EXIT, ES_EVENT_TYPE_NOTIFY_OPEN,
                        ES_EVENT_TYPE_NOTIFY_CREATE, ES_EVENT_TYPE_NOTIFY_CLOSE});
    if (!live)
        return;
    std::vector<std::pair<pid_t, std::string>> made;
    for (int i = 0; i < 12; ++i) {
        // Written twice: the second open asks to make a file that is there by then.
        const std::string file = folder_.file("made" + std::to_string(i)),
                          script = "echo a > " + file + "; echo b > " + file;
        char* const argv[] = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"),
                              const_cast<char*>(script.c_str()), nullptr};
        pid_t child = -1;
        ASSERT_EQ(::posix_spawn(&child, "/bin/sh", nullptr, nullptr, argv, environ), 0);
        ASSERT_GT(child, 0);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        made.emplace_back(child, realPath(file));
    }
    for (const auto& [child, file] : made)
        ASSERT_TRUE(live->waitFor(ES_EVENT_TYPE_NOTIFY_EXIT, child, nullptr)) << child;
    const std::vector<es_message_t> told = live->recorder.messages();
    for (const auto& [child, file] : made) {
        SCOPED_TRACE(file);
        std::vector<size_t> opens, creations, closes;
        for (size_t i = 0; i < told.size(); ++i) {
            const es_message_t& m = told[i];
            if (audit_token_to_pid(m.process.audit_token) != child)
                continue;
            if (m.event_type == ES_EVENT_TYPE_NOTIFY_OPEN && m.event.open.file.path == file)
                opens.push_back(i);
            if (m.event_type == ES_EVENT_TYPE_NOTIFY_CREATE &&
                m.event.create.new_path.dir.path + "/" + m.event.create.new_path.filename == file)
                creations.push_back(i);
            if (m.event_type == ES_EVENT_TYPE_NOTIFY_CLOSE && m.event.close.target.path == file)
                closes.push_back(i);
        }
        ASSERT_EQ(opens.size(), 2u);
        ASSERT_EQ(creations.size(), 1u);
        EXPECT_LT(creations[0], opens[0]);
        // The second open and its close (two closes of one file can be told as one) in that order.
        ASSERT_FALSE(closes.empty());
        EXPECT_LT(opens[1], closes.back());
        EXPECT_TRUE(notAfter(told[creations[0]].time, told[opens[0]].time));
    }
}

// A file removed at once after it is made is gone when its making is read, so it cannot be looked at then:
// the making tells the mode that the open which made it saw.
TEST_F(LiveTracer, AFileRemovedAtOnceIsToldMadeWithItsMode) {
    auto live = tracingBackend({ES_EVENT_TYPE_NOTIFY_EXIT, ES_EVENT_TYPE_NOTIFY_OPEN, ES_EVENT_TYPE_NOTIFY_CREATE,
                                ES_EVENT_TYPE_NOTIFY_UNLINK});
    if (!live)
        return;
    const std::string folder = realPath(folder_.path());
    constexpr int kFiles = 12;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::umask(022);
        for (int i = 0; i < kFiles; ++i) {
            const std::string file = folder + "/brief" + std::to_string(i);
            const int fd = ::open(file.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0640);
            if (fd < 0)
                ::_exit(1);
            ::close(fd);
            ::unlink(file.c_str());
        }
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ASSERT_TRUE(live->waitFor(ES_EVENT_TYPE_NOTIFY_EXIT, child, nullptr));
    std::map<std::string, uint32_t> modes;
    for (const es_message_t& m : live->recorder.messages())
        if (m.event_type == ES_EVENT_TYPE_NOTIFY_CREATE && audit_token_to_pid(m.process.audit_token) == child)
            modes[m.event.create.new_path.filename] = m.event.create.new_path.mode;
    ASSERT_EQ(modes.size(), size_t(kFiles));
    for (const auto& [name, mode] : modes) {
        SCOPED_TRACE(name);
        EXPECT_EQ(mode, 0100640u);
    }
}

// A hard link gives a file that was there a new name: it is told as the link alone, not also as a file made
// under the new name (which the file events report like any new name). The file that the script makes first is
// told made.
TEST_F(LiveTracer, AHardLinkIsToldAsTheLinkAlone) {
    auto live = tracingBackend({ES_EVENT_TYPE_NOTIFY_EXIT, ES_EVENT_TYPE_NOTIFY_OPEN, ES_EVENT_TYPE_NOTIFY_CREATE,
                                ES_EVENT_TYPE_NOTIFY_LINK});
    if (!live)
        return;
    const std::string folder = realPath(folder_.path());
    std::vector<pid_t> scripts;
    for (int i = 0; i < 12; ++i) {
        const std::string file = folder + "/file" + std::to_string(i), name = folder + "/name" + std::to_string(i);
        ChildResult sh = run({"/bin/sh", "-c", "echo x > " + file + " && /bin/ln " + file + " " + name});
        ASSERT_EQ(sh.status, 0) << sh.output;
        scripts.push_back(sh.pid);
    }
    for (pid_t sh : scripts)
        ASSERT_TRUE(live->waitFor(ES_EVENT_TYPE_NOTIFY_EXIT, sh, nullptr)) << sh;
    const std::vector<es_message_t> told = live->recorder.messages();
    for (int i = 0; i < 12; ++i) {
        const std::string file = "file" + std::to_string(i), name = "name" + std::to_string(i);
        SCOPED_TRACE(name);
        auto count = [&](auto&& is) { return std::count_if(told.begin(), told.end(), is); };
        EXPECT_EQ(count([&](const es_message_t& m) {
                      return m.event_type == ES_EVENT_TYPE_NOTIFY_LINK && m.event.link.target_filename == name &&
                             m.event.link.source.path == folder + "/" + file;
                  }),
                  1);
        auto made = [&](const std::string& what) {
            return count([&](const es_message_t& m) {
                return m.event_type == ES_EVENT_TYPE_NOTIFY_CREATE && m.event.create.new_path.filename == what;
            });
        };
        EXPECT_EQ(made(name), 0);
        EXPECT_EQ(made(file), 1);
    }
}

// A script runs a program that removes a file and ends, then makes another file itself. The making and the
// opening of that file (a file event and a traced record, read in the same pass when the two follow closely)
// are told after the removal and the program's end, not before them.
TEST_F(LiveTracer, WhatAScriptDoesAfterAProgramEndsIsToldAfterIt) {
    auto live =
        tracingBackend({ES_EVENT_TYPE_NOTIFY_EXEC, ES_EVENT_TYPE_NOTIFY_EXIT, ES_EVENT_TYPE_NOTIFY_OPEN,
                        ES_EVENT_TYPE_NOTIFY_CREATE, ES_EVENT_TYPE_NOTIFY_UNLINK});
    if (!live)
        return;
    const std::string folder = realPath(folder_.path());
    std::vector<pid_t> scripts;
    for (int i = 0; i < 12; ++i) {
        const std::string gone = folder + "/gone" + std::to_string(i), made = folder + "/made" + std::to_string(i);
        ASSERT_TRUE(std::ofstream(gone) << "x");
        ChildResult sh = run({"/bin/sh", "-c", "/bin/rm " + gone + "; echo x > " + made});
        ASSERT_EQ(sh.status, 0) << sh.output;
        scripts.push_back(sh.pid);
    }
    for (pid_t sh : scripts)
        ASSERT_TRUE(live->waitFor(ES_EVENT_TYPE_NOTIFY_EXIT, sh, nullptr)) << sh;
    const std::vector<es_message_t> told = live->recorder.messages();
    for (int i = 0; i < 12; ++i) {
        const std::string gone = folder + "/gone" + std::to_string(i), made = folder + "/made" + std::to_string(i);
        SCOPED_TRACE(made);
        const pid_t sh = scripts[size_t(i)];
        const size_t removal = indexOf(told, [&](const es_message_t& m) {
            return m.event_type == ES_EVENT_TYPE_NOTIFY_UNLINK && m.event.unlink.target.path == gone;
        });
        ASSERT_LT(removal, told.size());
        const pid_t rm = pidOf(told[removal]);
        EXPECT_NE(rm, sh);
        const size_t ended = indexOf(told, [&](const es_message_t& m) {
            return m.event_type == ES_EVENT_TYPE_NOTIFY_EXIT && pidOf(m) == rm;
        });
        const size_t making = indexOf(told, [&](const es_message_t& m) {
            return m.event_type == ES_EVENT_TYPE_NOTIFY_CREATE && pidOf(m) == sh &&
                   m.event.create.new_path.dir.path + "/" + m.event.create.new_path.filename == made;
        });
        const size_t opening = indexOf(told, [&](const es_message_t& m) {
            return m.event_type == ES_EVENT_TYPE_NOTIFY_OPEN && pidOf(m) == sh && m.event.open.file.path == made;
        });
        ASSERT_LT(ended, told.size());
        ASSERT_LT(making, told.size());
        ASSERT_LT(opening, told.size());
        EXPECT_LT(removal, ended);
        EXPECT_LT(ended, making);
        EXPECT_LT(making, opening);
    }
}

namespace {

// Starts /bin/true under the given pid, which must be free (clone3 with set_tid, for root), and waits for
// its end: the pid, or -1 where the kernel did not give it.
pid_t runTrueAs(pid_t pid) {
    struct clone_args args {};
    args.exit_signal = SIGCHLD;
    pid_t wanted = pid;
    args.set_tid = reinterpret_cast<uint64_t>(&wanted);
    args.set_tid_size = 1;
    const long child = ::syscall(SYS_clone3, &args, sizeof args);
    if (child == 0) {
        ::execl("/bin/true", "true", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    if (child < 0)
        return -1;
    int status = 0;
    while (::waitpid(pid_t(child), &status, 0) < 0 && errno == EINTR) {
    }
    return pid_t(child);
}

} // namespace

// A pid used again while the ends read with its old process's end wait for their file events: that end is
// told before the new process starts, and the others keep their place after their own file events. Each
// round runs a program that removes a file and ends, then a program whose pid is at once used again.
TEST_F(LiveTracer, APidUsedAgainMovesNoOtherEndAheadOfItsFileEvents) {
    auto live = tracingBackend({ES_EVENT_TYPE_NOTIFY_EXEC, ES_EVENT_TYPE_NOTIFY_EXIT, ES_EVENT_TYPE_NOTIFY_OPEN,
                                ES_EVENT_TYPE_NOTIFY_UNLINK});
    if (!live)
        return;
    const std::string folder = realPath(folder_.path());
    struct Round {
        std::string gone;
        pid_t reused = -1;
    };
    std::vector<Round> rounds(8);
    for (size_t i = 0; i < rounds.size(); ++i) {
        rounds[i].gone = folder + "/gone" + std::to_string(i);
        ASSERT_TRUE(std::ofstream(rounds[i].gone) << "x");
        ChildResult rm = run({"/bin/rm", rounds[i].gone});
        ASSERT_EQ(rm.status, 0) << rm.output;
        ChildResult ended = run({"/bin/true"});
        ASSERT_GT(ended.pid, 0);
        rounds[i].reused = runTrueAs(ended.pid); // -1 where the pid was taken meanwhile
    }
    // Each round is told whole once both processes of its reused pid have ended.
    auto endsOf = [&](pid_t pid) {
        const auto messages = live->recorder.messages();
        return std::count_if(messages.begin(), messages.end(), [&](const es_message_t& m) {
            return m.event_type == ES_EVENT_TYPE_NOTIFY_EXIT && pidOf(m) == pid;
        });
    };
    for (const auto& r : rounds) {
        for (int i = 0; i < 3000 && r.reused > 0 && endsOf(r.reused) < 2; ++i)
            usleep(10000);
        if (r.reused > 0) {
            ASSERT_EQ(endsOf(r.reused), 2) << r.reused;
        }
    }
    const std::vector<es_message_t> told = live->recorder.messages();
    int reused = 0;
    for (const auto& r : rounds) {
        SCOPED_TRACE(r.gone);
        const size_t removal = indexOf(told, [&](const es_message_t& m) {
            return m.event_type == ES_EVENT_TYPE_NOTIFY_UNLINK && m.event.unlink.target.path == r.gone;
        });
        ASSERT_LT(removal, told.size());
        const pid_t rm = pidOf(told[removal]);
        const size_t ended = indexOf(told, [&](const es_message_t& m) {
            return m.event_type == ES_EVENT_TYPE_NOTIFY_EXIT && pidOf(m) == rm;
        });
        ASSERT_LT(ended, told.size());
        EXPECT_LT(removal, ended);
        if (r.reused <= 0)
            continue;
        ++reused;
        // The first process's end, then the start of the second under the same pid.
        const size_t firstEnd = indexOf(told, [&](const es_message_t& m) {
            return m.event_type == ES_EVENT_TYPE_NOTIFY_EXIT && pidOf(m) == r.reused;
        });
        auto startsAgain = [&](const es_message_t& m) {
            return m.event_type == ES_EVENT_TYPE_NOTIFY_EXEC &&
                   audit_token_to_pid(m.event.exec.target.audit_token) == r.reused;
        };
        const size_t second = indexOf(told, startsAgain, firstEnd);
        EXPECT_LT(firstEnd, told.size());
        EXPECT_LT(second, told.size());
    }
    if (reused == 0)
        GTEST_SKIP() << "the kernel let no pid be chosen (clone3 with set_tid)";
}

// A process's events name the executable it runs at the time, also after an exec that tracing
// does not tell (exec not asked for) or that the kernel mutes (the image is muted: a signal sent
// to it names the new image, and the process's own events stay muted). The child changes a mode,
// waits, then runs chmod, which changes the mode again and stays until its error message (about a
// missing file) finds room in a full pipe.
TEST_F(LiveTracer, AnExecBetweenTwoChangesIsSeenInTheLaterOnesProcess) {
    open();
    if (IsSkipped())
        return;
    tracer_.close();
    const std::string self = realPath("/proc/self/exe"), chmodPath = realPath("/bin/chmod");
    const std::string file = folder_.file("f"), missing = folder_.file("missing");
    std::ofstream(file) << "x";
    struct Case {
        const char* what;
        bool muteChmod;
    } cases[] = {{"exec not asked for", false}, {"the new image muted", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TracingBackend live(folder_.path());
        if (c.muteChmod) {
            live.subscribe({ES_EVENT_TYPE_NOTIFY_SETMODE, ES_EVENT_TYPE_NOTIFY_EXEC, ES_EVENT_TYPE_NOTIFY_EXIT,
                            ES_EVENT_TYPE_NOTIFY_SIGNAL});
            ASSERT_EQ(es_mute_path_prefix(live.client, chmodPath.c_str()), ES_RETURN_SUCCESS);
            // The kernel mutes an image from the exec after its first one on, once that was read:
            // an exit after it shows it was.
            ASSERT_EQ(run({"/bin/chmod", "0644", file}).status, 0);
            ChildResult later = run({"/bin/true"});
            ASSERT_TRUE(live.waitFor(ES_EVENT_TYPE_NOTIFY_EXIT, later.pid, nullptr));
        } else {
            live.subscribe({ES_EVENT_TYPE_NOTIFY_SETMODE});
        }
        int go[2], err[2];
        ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
        ASSERT_EQ(::pipe2(err, O_CLOEXEC | O_NONBLOCK), 0);
        while (::write(err[1], "x", 1) == 1) {
        }
        ASSERT_EQ(::fcntl(err[1], F_SETFL, 0), 0); // the child's writes wait for room
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            char byte;
            if (::chmod(file.c_str(), 0640) != 0 || ::read(go[0], &byte, 1) != 1 || ::dup2(err[1], 2) != 2)
                ::_exit(1);
            ::execl("/bin/chmod", "chmod", "0600", file.c_str(), missing.c_str(), static_cast<char*>(nullptr));
            ::_exit(1);
        }
        ::close(go[0]);
        ::close(err[1]);
        auto setmode = [&](uint32_t mode) {
            return [&, mode](const es_message_t& m) {
                return m.event_type == ES_EVENT_TYPE_NOTIFY_SETMODE && m.event.setmode.mode == mode &&
                       audit_token_to_pid(m.process.audit_token) == child;
            };
        };
        es_message_t before, after;
        bool first = live.recorder.waitFor(setmode(0640), &before);
        EXPECT_EQ(::write(go[1], "g", 1), 1);
        ::close(go[1]);
        bool second = false;
        if (c.muteChmod) {
            // Once chmod has changed the mode (its exec is then over), it is sent a signal that ends it.
            auto mode = [&] {
                struct stat st {};
                return ::stat(file.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
            };
            for (int i = 0; i < 3000 && mode() != 0600; ++i)
                ::usleep(10000);
            EXPECT_EQ(mode(), 0600u);
            if (child > 0)
                ::kill(child, SIGTERM);
            second = live.recorder.waitFor(
                [&](const es_message_t& m) {
                    return m.event_type == ES_EVENT_TYPE_NOTIFY_SIGNAL &&
                           audit_token_to_pid(m.event.signal.target.audit_token) == child;
                },
                &after);
        } else {
            second = live.recorder.waitFor(setmode(0600), &after);
        }
        ::close(err[0]); // chmod ends
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(first);
        EXPECT_EQ(before.process.executable.path, self);
        ASSERT_TRUE(second);
        if (!c.muteChmod) {
            EXPECT_EQ(after.process.executable.path, chmodPath);
            continue;
        }
        EXPECT_EQ(after.event.signal.target.executable.path, chmodPath);
        // Records are read in order: by the exit of a later process, everything of the child's was.
        ChildResult later = run({"/bin/true"});
        ASSERT_TRUE(live.waitFor(ES_EVENT_TYPE_NOTIFY_EXIT, later.pid, nullptr));
        for (const es_message_t& m : live.recorder.messages()) {
            const audit_token_t& token = m.event_type == ES_EVENT_TYPE_NOTIFY_EXEC ? m.event.exec.target.audit_token
                                                                                  : m.process.audit_token;
            EXPECT_FALSE(audit_token_to_pid(token) == child && m.event_type != ES_EVENT_TYPE_NOTIFY_SETMODE)
                << "the muted chmod told event " << m.event_type << " for " << m.process.executable.path;
        }
    }
}

// A process that runs a muted image is still read starting (without its arguments) and ending, so
// that what is known of it stays current; leaving it out is for the receiver.
TEST_F(LiveTracer, AMutedProcessIsStillReadStartingAndEnding) {
    open();
    if (IsSkipped())
        return;
    const std::string chmodPath = realPath("/bin/chmod"), file = folder_.file("f");
    std::ofstream(file) << "x";
    tracer_.setMutedPrefixes({chmodPath});
    ASSERT_TRUE(tracer_.apply({ES_EVENT_TYPE_NOTIFY_EXEC, ES_EVENT_TYPE_NOTIFY_EXIT}));
    // The first run of an image under a muted prefix mutes it in the kernel once read; the second is
    // muted there.
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run ? "muted in the kernel" : "first run");
        pid_t pid = estest::run({"/bin/chmod", "0644", file}).pid;
        ASSERT_GT(pid, 0);
        std::unique_ptr<es_message_t> exec, exit;
        // A sanitized build on a busy machine can take seconds to start and end a program.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!exit && std::chrono::steady_clock::now() < deadline) {
            tracer_.drain([&](std::unique_ptr<es_message_t> msg, uint64_t) {
                if (msg->event_type == ES_EVENT_TYPE_NOTIFY_EXEC &&
                    audit_token_to_pid(msg->event.exec.target.audit_token) == pid)
                    exec = std::move(msg);
                else if (msg->event_type == ES_EVENT_TYPE_NOTIFY_EXIT && audit_token_to_pid(msg->process.audit_token) == pid)
                    exit = std::move(msg);
            });
            if (!exit)
                ::usleep(10000);
        }
        ASSERT_TRUE(exec);
        ASSERT_TRUE(exit);
        EXPECT_EQ(exec->event.exec.target.executable.path, chmodPath);
        EXPECT_EQ(exec->event.exec.args.empty(), run == 1);
        EXPECT_EQ(exit->process.executable.path, chmodPath);
    }
}

TEST_F(LiveTracer, ProgramsFollowTheTypesAndLeaveTheKernelWhenClosed) {
    open();
    if (IsSkipped())
        return;
    // Each system call traced has a program of its own: calls that no type wants run none.
    const std::set<std::string> opens = {"tvx_open", "tvx_creat", "tvx_openat", "tvx_open_handle",
                                         "tvx_openat2"};
    std::set<std::string> opensModesBinds = opens;
    opensModesBinds.insert({"tvx_chmod", "tvx_fchmod", "tvx_fchmodat", "tvx_bind"});
    errno = 0;
    if (::syscall(452 /* fchmodat2, from Linux 6.6 */, -1, "", 0, 0) != 0 && errno != ENOSYS)
        opensModesBinds.insert("tvx_fchmodat2");
    struct Case {
        std::set<es_event_type_t> types;
        std::set<std::string> programs;
    } cases[] = {
        {{ES_EVENT_TYPE_NOTIFY_EXEC, ES_EVENT_TYPE_NOTIFY_EXIT}, {"tvx_exec", "tvx_exit"}},
        {{ES_EVENT_TYPE_NOTIFY_SIGNAL}, {"tvx_signal"}},
        {{ES_EVENT_TYPE_NOTIFY_OPEN, ES_EVENT_TYPE_NOTIFY_SETMODE, ES_EVENT_TYPE_NOTIFY_UIPC_BIND},
         opensModesBinds},
        {{ES_EVENT_TYPE_NOTIFY_IOKIT_OPEN}, opens}, // the programs that file opens shared stay
        {{}, {}},
        {{ES_EVENT_TYPE_NOTIFY_EXEC, ES_EVENT_TYPE_NOTIFY_MMAP}, {"tvx_exec", "tvx_mmap"}},
    };
    std::set<uint32_t> links;
    for (const Case& c : cases) {
        ASSERT_TRUE(tracer_.apply(c.types));
        EXPECT_EQ(tracer_.applied(), c.types);
        std::vector<uint32_t> ids = tracer_.linkIds();
        links.insert(ids.begin(), ids.end());
        EXPECT_EQ(linkedPrograms(ids), c.programs);
    }
    std::vector<uint32_t> programs = tracer_.programIds();
    ASSERT_FALSE(programs.empty());
    std::set<uint32_t> loaded = kernelIds(false);
    for (uint32_t id : programs)
        EXPECT_TRUE(loaded.count(id)) << id;

    tracer_.close();
    EXPECT_TRUE(stillThere(programs, false).empty()) << "programs still loaded";
    EXPECT_TRUE(stillThere(std::vector<uint32_t>(links.begin(), links.end()), true).empty())
        << "links still attached";
}

// A kernel that refuses the ring buffer's warm-up (an older one) still gets the other programs: the tracer
// opens without it, traces, and says what it goes without.
TEST_F(LiveTracer, AWarmUpTheKernelRefusesIsLeftOutAndTracingGoesOn) {
    open();
    if (IsSkipped())
        return;
    EXPECT_EQ(tracer_.notice(), "");
    tracer_.close();
    tracer_.refuseWarmUp(true);
    ASSERT_EQ(tracer_.open(), 0) << tracer_.failure();
    EXPECT_NE(tracer_.notice().find("warm-up"), std::string::npos) << tracer_.notice();
    ASSERT_TRUE(tracer_.apply({ES_EVENT_TYPE_NOTIFY_EXEC}));
    const std::string marker = "--tarvex-without-warm-up-" + std::to_string(getpid());
    ASSERT_GT(run({"/bin/true", marker}).pid, 0);
    bool execSeen = false;
    tracer_.drain([&](std::unique_ptr<es_message_t> msg, uint64_t) {
        execSeen = execSeen || (msg->event_type == ES_EVENT_TYPE_NOTIFY_EXEC &&
                                msg->event.exec.args.size() == 2 && msg->event.exec.args[1] == marker);
    });
    EXPECT_TRUE(execSeen);
}

// A call whose own program cannot attach (no tracing filesystem, say) is traced by the program at
// the end of every call instead, for that call only, each call told once; when that one cannot attach
// either, the type is not given.
TEST_F(LiveTracer, ACallWhoseOwnProgramCannotAttachIsTracedAtTheEndOfEveryCall) {
    open();
    if (IsSkipped())
        return;
    const std::string file = folder_.file("fallback");
    std::ofstream(file) << "x";
    const std::set<std::string> opens = {"tvx_open", "tvx_creat", "tvx_openat", "tvx_open_handle",
                                         "tvx_openat2"};
    std::set<std::string> allButOpenat = opens;
    allButOpenat.erase("tvx_openat");
    std::set<std::string> fallback = allButOpenat;
    fallback.insert("tvx_sys_exit");
    struct Case {
        std::set<std::string> refused;
        bool given;
        std::set<std::string> programs;
    } cases[] = {
        {{}, true, opens},
        {{"tvx_openat"}, true, fallback},
        {{"tvx_openat", "tvx_sys_exit"}, false, allButOpenat},
        {{}, true, opens}, // tried again, each call has its own program once more
    };
    for (const Case& c : cases) {
        std::string refused;
        for (const std::string& r : c.refused)
            refused += r + " ";
        SCOPED_TRACE("refused: " + refused);
        tracer_.apply({}); // refusing holds for the programs attached from now on
        tracer_.refuseAttach(c.refused);
        EXPECT_EQ(tracer_.apply({ES_EVENT_TYPE_NOTIFY_OPEN}), c.given);
        EXPECT_EQ(tracer_.applied().count(ES_EVENT_TYPE_NOTIFY_OPEN) != 0, c.given);
        EXPECT_EQ(linkedPrograms(tracer_.linkIds()), c.programs);
        tracer_.drain([](std::unique_ptr<es_message_t>, uint64_t) {});
        int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC); // openat
        ASSERT_GE(fd, 0);
        ::close(fd);
        ASSERT_EQ(::chmod(file.c_str(), 0600), 0); // a call no type wants
        int told = 0, others = 0;
        tracer_.drain([&](std::unique_ptr<es_message_t> msg, uint64_t) {
            if (audit_token_to_pid(msg->process.audit_token) != getpid())
                return;
            if (msg->event_type == ES_EVENT_TYPE_NOTIFY_OPEN && msg->event.open.file.path == file)
                ++told;
            else
                ++others;
        });
        EXPECT_EQ(told, c.given ? 1 : 0);
        EXPECT_EQ(others, 0);
    }
    tracer_.refuseAttach({});
}

// The child half: tracing runs in the live backend, the ids go to the parent, and the process
// ends without detaching anything.
TEST(LiveTracerChild, EndsWhileTracing) {
    if (!std::getenv(kExitChildVariable))
        GTEST_SKIP() << "runs in a process of its own, started by LiveTracerProcess";
    // The folder is the parent's: this process ends without cleaning up.
    auto* backend = new LinuxEsBackend(); // never destroyed: the process ends with it running
    backend->setWatchedFolders({std::getenv(kExitChildVariable)});
    EsBackend::install(backend);
    es_client_t* client = nullptr;
    ASSERT_EQ(es_new_client(&client, [](es_client_t*, const es_message_t*) {}), ES_NEW_CLIENT_RESULT_SUCCESS);
    es_event_type_t types[] = {ES_EVENT_TYPE_NOTIFY_EXEC, ES_EVENT_TYPE_NOTIFY_SIGNAL, ES_EVENT_TYPE_NOTIFY_OPEN};
    ASSERT_EQ(es_subscribe(client, types, 3), ES_RETURN_SUCCESS);
    std::ostringstream out;
    out << "programs:";
    for (uint32_t id : backend->tracingProgramIds())
        out << " " << id;
    out << "\nlinks:";
    for (uint32_t id : backend->tracingLinkIds())
        out << " " << id;
    std::printf("%s\n", out.str().c_str());
    std::fflush(stdout);
    std::_Exit(0);
}

TEST(LiveTracerProcess, ProgramsGoWhenTheProcessEnds) {
    ES_REQUIRE_PRIVILEGE();
    LinuxBpfTracer probe;
    if (probe.open(4096) != 0)
        GTEST_SKIP() << "kernel tracing unavailable here: " << probe.failure();
    probe.close();
    TempFolder folder;
    setenv(kExitChildVariable, folder.path().c_str(), 1);
    ChildResult r = run({realPath("/proc/self/exe"), "--gtest_filter=LiveTracerChild.*"});
    unsetenv(kExitChildVariable);
    ASSERT_EQ(r.status, 0) << r.output;
    std::vector<uint32_t> programs, links;
    std::istringstream lines(r.output);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string head;
        words >> head;
        std::vector<uint32_t>* into = head == "programs:" ? &programs : head == "links:" ? &links : nullptr;
        for (uint32_t id; into && words >> id;)
            into->push_back(id);
    }
    ASSERT_FALSE(programs.empty()) << r.output;
    ASSERT_FALSE(links.empty()) << r.output;
    EXPECT_TRUE(stillThere(programs, false).empty()) << "programs outlived their process";
    EXPECT_TRUE(stillThere(links, true).empty()) << "links outlived their process";
}
