// Kernel tracing in the live backend: a process type whose program cannot attach stays with the process
// connector, a file type whose programs cannot attach comes from file events (or from no source where only
// tracing has it), parents are known across a change of source, and a process's events name the program it
// runs (also after it ended, or after an exec that is not told).

#include "LinuxEsBackend.h"
#include "LiveTracer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace estest;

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
