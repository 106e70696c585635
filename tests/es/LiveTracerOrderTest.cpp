// The order in which the live backend tells what tracing and the file events give: a short program's file
// event before its end, a file's making before its open, a removed file made with its mode, a hard link as
// the link alone, what a script does after its program ends after that end, a pid used again, and the steps
// of one file's life in the order they were taken.

#include "FileSteps.h"
#include "LinuxEsBackend.h"
#include "LiveTracer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <linux/sched.h>
#include <map>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace estest;

namespace {

// Whether time a is not later than time b.
bool notAfter(const timespec& a, const timespec& b) {
    return a.tv_sec != b.tv_sec ? a.tv_sec < b.tv_sec : a.tv_nsec <= b.tv_nsec;
}

// The place of the first message told, from `from` on, that `is` holds for; the list's size if none.
template <class Is>
size_t indexOf(const std::vector<es_message_t>& told, Is&& is, size_t from = 0) {
    const auto begin = told.begin() + long(std::min(from, told.size()));
    return size_t(std::find_if(begin, told.end(), is) - told.begin());
}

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

// The six steps of one file's life as `pid` was told them, written as kFileSteps writes them; the opens and
// closes are left out.
std::string stepsTold(const std::vector<es_message_t>& told, pid_t pid, const std::string& folder,
                      const std::string& tag) {
    const std::string f = "f" + tag, r = "r" + tag, l = "l" + tag;
    auto name = [&](const std::string& path) -> std::string {
        if (path == folder + "/" + f)
            return "f";
        if (path == folder + "/" + r)
            return "r";
        if (path == folder + "/" + l)
            return "l";
        return "?" + path;
    };
    std::string steps;
    auto add = [&](const std::string& step) { steps += (steps.empty() ? "" : ", ") + step; };
    for (const es_message_t& m : told) {
        if (audit_token_to_pid(m.process.audit_token) != pid)
            continue;
        switch (m.event_type) {
        case ES_EVENT_TYPE_NOTIFY_CREATE:
            add("made " + name(LinuxFanotify::joinPath(m.event.create.new_path.dir.path, m.event.create.new_path.filename)));
            break;
        case ES_EVENT_TYPE_NOTIFY_RENAME:
            add("renamed " + name(m.event.rename.source.path) + " to " +
                name(LinuxFanotify::joinPath(m.event.rename.new_path.dir.path, m.event.rename.new_path.filename)));
            break;
        case ES_EVENT_TYPE_NOTIFY_SETMODE:
            add("mode of " + name(m.event.setmode.target.path));
            break;
        case ES_EVENT_TYPE_NOTIFY_TRUNCATE:
            add("truncated " + name(m.event.truncate.target.path));
            break;
        case ES_EVENT_TYPE_NOTIFY_LINK:
            add("linked " + name(m.event.link.source.path) + " to " +
                name(LinuxFanotify::joinPath(m.event.link.target_dir.path, m.event.link.target_filename)));
            break;
        case ES_EVENT_TYPE_NOTIFY_UNLINK:
            add("removed " + name(m.event.unlink.target.path));
            break;
        default:
            break;
        }
    }
    return steps;
}

} // namespace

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

// What the tests of one file's steps ask for: the steps, and the opens, closes, starts and ends around them.
const std::vector<es_event_type_t> kStepTypes = {ES_EVENT_TYPE_NOTIFY_EXEC,    ES_EVENT_TYPE_NOTIFY_EXIT,
                                                 ES_EVENT_TYPE_NOTIFY_OPEN,    ES_EVENT_TYPE_NOTIFY_CLOSE,
                                                 ES_EVENT_TYPE_NOTIFY_CREATE,  ES_EVENT_TYPE_NOTIFY_RENAME,
                                                 ES_EVENT_TYPE_NOTIFY_SETMODE, ES_EVENT_TYPE_NOTIFY_TRUNCATE,
                                                 ES_EVENT_TYPE_NOTIFY_LINK,    ES_EVENT_TYPE_NOTIFY_UNLINK};

// One process makes a file, renames it, changes its mode, truncates it, links it and removes it, each once:
// steps that the file events (making, renaming, removing) and tracing (the rest) report, read at different
// moments. They are told in the order they were taken, rounds after rounds, also while other processes keep
// every processor busy.
TEST_F(LiveTracer, TheStepsOfOneFilesLifeAreToldInTheOrderTaken) {
    auto live = tracingBackend(kStepTypes);
    if (!live)
        return;
    const std::string folder = realPath(folder_.path());
    for (bool busy : {false, true}) {
        SCOPED_TRACE(busy ? "beside busy processes" : "quiet");
        BusyLoops loops(busy ? std::thread::hardware_concurrency() : 0);
        std::vector<pid_t> children;
        for (int i = 0; i < 12; ++i) {
            const std::string tag = std::string(busy ? "b" : "q") + std::to_string(i);
            const pid_t child = stepsOfOneFile(folder, tag);
            ASSERT_GT(child, 0);
            children.push_back(child);
        }
        for (pid_t child : children)
            ASSERT_TRUE(live->waitFor(ES_EVENT_TYPE_NOTIFY_EXIT, child, nullptr)) << child;
        const std::vector<es_message_t> told = live->recorder.messages();
        for (size_t i = 0; i < children.size(); ++i) {
            const std::string tag = std::string(busy ? "b" : "q") + std::to_string(i);
            EXPECT_EQ(stepsTold(told, children[i], folder, tag), kFileSteps) << tag;
        }
    }
}

// The same steps while the trace buffer is behind: the reader is held while they are taken, each followed by
// a thousand opens of another file, so that every pass that reads their records leaves more in the buffer.
TEST_F(LiveTracer, TheStepsOfOneFilesLifeKeepTheirOrderWhileTheTraceBufferIsBehind) {
    auto live = tracingBackend(kStepTypes);
    if (!live)
        return;
    const std::string folder = realPath(folder_.path());
    const std::string other = folder + "/other";
    std::ofstream(other) << "read over and over\n";
    live->backend.holdReader(true);
    std::vector<pid_t> children;
    for (int i = 0; i < 12; ++i) {
        children.push_back(stepsOfOneFile(folder, "h" + std::to_string(i)));
        ASSERT_GT(children.back(), 0);
        ASSERT_GT(openRepeatedly(other, 1000), 0);
    }
    ASSERT_GT(openRepeatedly(other, 2 * int(LinuxEsBackend::kTracerRun)), 0);
    live->backend.holdReader(false);
    for (pid_t child : children)
        ASSERT_TRUE(live->waitFor(ES_EVENT_TYPE_NOTIFY_EXIT, child, nullptr)) << child;
    EXPECT_EQ(live->backend.droppedEvents(), 0u);
    const std::vector<es_message_t> told = live->recorder.messages();
    for (size_t i = 0; i < children.size(); ++i)
        EXPECT_EQ(stepsTold(told, children[i], folder, "h" + std::to_string(i)), kFileSteps) << i;
}
