// Kernel tracing on this machine: a full ring buffer loses opens first and counts every loss;
// a flood is read in bounded runs without losing or repeating a record;
// records written while the reader is to look anyway are seen by its next poll;
// programs are attached only for the types asked for, and leave the kernel's lists when the
// tracer closes or its process ends; a kernel that refuses the ring buffer's warm-up gets the other
// programs; a call whose own program cannot attach is traced at the end of every call; a process whose
// threads end together ends once; a muted process is still read starting and ending.

#include "LinuxBpfTracer.h"
#include "LinuxEsBackend.h"
#include "LiveTracer.h"

#include <gtest/gtest.h>

#include <bpf/bpf.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <poll.h>
#include <spawn.h>
#include <sstream>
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
