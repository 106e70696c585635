// The service's records of a process over a proc tree that stands in for the kernel's: every field shows what
// the tree says at the record, also what another process may change of a process that sleeps; the facts of
// its program follow its program file; an ended process has no record, and a later one under its pid is its
// own. A process whose task the service may not inspect is told in the log once, with its pid, a kernel
// thread never.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include "ProcTreeFixture.h"
#include "ProcessBuilder.h"
#include "kernel/ProcFs.h"

namespace {

class ServiceRecords : public ::testing::Test {
  protected:
    void SetUp() override {
        // Nothing is kept from another test's tree.
        ProcessBuilder::forgetMemoryFigures();
        t.file("bin/prog", "not a program");
        t.file("bin/other", "not a program either");
        t.dir("home/a");
        t.dir("home/b");
        tree.process(prog);
        t.link("proc/4100/exe", t.path("bin/prog"));
        t.link("proc/4100/cwd", t.path("home/a"));
        t.file("proc/4100/cmdline", std::string("prog\0--first", 12));
        t.file("proc/4100/fd/0", "");
        t.file("proc/4100/mem", ""); // its task may be inspected
        t.file("proc/4100/io", "rchar: 10\nwchar: 20\nread_bytes: 4096\nwrite_bytes: 8192\n");
    }
    void TearDown() override { ProcessBuilder::forgetMemoryFigures(); }

    void relink(const std::string& rel, const std::string& target) const {
        ::unlink(t.path(rel).c_str());
        t.link(rel, target);
    }

    ProcTree tree;
    FixtureTree& t = tree.t;
    ProcTree::Stat prog{4100, "prog"};
};

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++n;
    return n;
}

} // namespace

// Most changes are ones that another process can make while this one sleeps: the next record shows each.
TEST_F(ServiceRecords, EachRecordShowsWhatTheTreeSaysThen) {
    struct Case {
        const char* what;
        std::function<void()> change;
        std::function<void(const QXKProcess&)> check;
    };
    const Case cases[] = {
        {"its command line, written in its memory by a debugger",
         [&] { t.file("proc/4100/cmdline", std::string("prog\0--second", 13)); },
         [](const QXKProcess& p) { EXPECT_EQ(p.cmdln(), "prog --second"); }},
        {"its folder, by a process that shares its folders",
         [&] { relink("proc/4100/cwd", t.path("home/b")); },
         [&](const QXKProcess& p) { EXPECT_EQ(p.curdir(), t.path("home/b")); }},
        {"its descriptors, by a process that shares its table", [&] { t.file("proc/4100/fd/1", ""); },
         [](const QXKProcess& p) { EXPECT_EQ(p.machPort(), 2u); }},
        {"its program file, renamed", [&] { relink("proc/4100/exe", t.path("bin/other")); },
         [&](const QXKProcess& p) {
             EXPECT_EQ(p.path(), t.path("bin/other"));
             EXPECT_EQ(p.showName(), "other");
         }},
        {"its parent and state: reparented and stopped",
         [&] {
             ProcTree::Stat s = prog;
             s.ppid = 1;
             s.state = 'T';
             tree.restat(s);
         },
         [](const QXKProcess& p) {
             EXPECT_EQ(p.ppid(), 1);
             EXPECT_EQ(p.stat(), 4u);
         }},
        {"its resident memory, pages taken from it", [&] { tree.restatus(prog, 12); },
         [](const QXKProcess& p) { EXPECT_EQ(p.mem_resident(), 12u * 1024u); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto before = ProcessBuilder::build(4100);
        ASSERT_NE(before, nullptr);
        c.change();
        auto after = ProcessBuilder::build(4100);
        ASSERT_NE(after, nullptr);
        c.check(*after);
        EXPECT_TRUE(after->isEqual(before.get())); // the same process
    }
}

// Its disk I/O moves only as it runs: it is read again unless the process has one thread, which is not
// running and has not been switched out since (it cannot have run then).
TEST_F(ServiceRecords, DiskIoIsReadAgainUnlessTheProcessCannotHaveRun) {
    struct Case {
        const char* what;
        int threads;
        char state;
        bool switchedOut;
        bool readAgain;
    };
    const Case cases[] = {
        {"one thread, asleep, not switched out: it has not run", 1, 'S', false, false},
        {"one thread, asleep, switched out: it ran", 1, 'S', true, true},
        {"one thread, running", 1, 'R', false, true},
        {"several threads: another one may have run", 2, 'S', false, true},
    };
    unsigned long written = 8192;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ProcTree::Stat s = prog;
        s.threads = c.threads;
        s.state = c.state;
        tree.restat(s);
        tree.restatus(prog, 4, 7);
        ProcessBuilder::forgetMemoryFigures();
        ASSERT_EQ(ProcessBuilder::build(4100)->diskio_byteswritten(), written);
        const unsigned long before = written;
        written += 4096;
        t.file("proc/4100/io", "read_bytes: 4096\nwrite_bytes: " + std::to_string(written) + "\n");
        if (c.switchedOut)
            tree.restatus(prog, 4, 8);
        EXPECT_EQ(ProcessBuilder::build(4100)->diskio_byteswritten(), c.readAgain ? written : before);
    }
}

// Whether a process is restricted follows its program file, as are the other facts of its program: a file
// made set-user-id shows at the next record, and another file put in its place under the same path too.
TEST_F(ServiceRecords, TheFactsOfItsProgramFollowTheProgramFile) {
    auto before = ProcessBuilder::build(4100);
    ASSERT_NE(before, nullptr);
    EXPECT_FALSE(before->restricted());
    ASSERT_EQ(::chmod(t.path("bin/prog").c_str(), 04755), 0);
    EXPECT_TRUE(ProcessBuilder::build(4100)->restricted());
    std::filesystem::remove(t.path("bin/prog"));
    t.file("bin/prog", "another program");
    auto after = ProcessBuilder::build(4100);
    EXPECT_FALSE(after->restricted());
    EXPECT_EQ(after->showName(), "prog");
}

TEST_F(ServiceRecords, AnEndedProcessHasNoRecordAndALaterOneUnderItsPidIsItsOwn) {
    auto first = ProcessBuilder::build(4100);
    ASSERT_NE(first, nullptr);
    std::filesystem::remove_all(t.path("proc/4100"));
    EXPECT_EQ(ProcessBuilder::build(4100), nullptr);
    EXPECT_TRUE(ProcessBuilder::encodedRecord(4100).isNull());

    ProcTree::Stat later{4100, "later"};
    later.starttime = 2000;
    tree.process(later);
    auto second = ProcessBuilder::build(4100);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->showName(), "later");
    EXPECT_GT(second->startTime(), first->startTime());
    EXPECT_EQ(second->cmdln(), "[later]");
}

// The tree has no memory files: no process's task can be inspected. (The log tells of each process once in
// the whole run: the pids are this test's own.)
TEST_F(ServiceRecords, ARefusedTaskIsToldOnceForEachProcessWithItsPidAndNeverForAKernelThread) {
    tree.process({4202, "kthreadd", ProcTree::kKernelThread});
    tree.process({4231, "kworker/0:1-events", ProcTree::kKernelThread});
    tree.process({4207, "sleeper"});
    const ProcTree::Stat waiter{4210, "waiter"};
    tree.process(waiter);
    const int pids[] = {4202, 4231, 4207, 4210};
    ::testing::internal::CaptureStdout();
    for (int listing = 0; listing < 3; ++listing) {
        for (int pid : pids)
            ASSERT_NE(ProcessBuilder::build(pid), nullptr) << pid;
        // Each listing builds every record whole.
        ProcessBuilder::forgetMemoryFigures();
    }
    // A later process under a pid that was refused is another process.
    ProcTree::Stat later = waiter;
    later.starttime = 2000;
    tree.restat(later);
    ASSERT_NE(ProcessBuilder::build(4210), nullptr);
    std::fflush(stdout);
    const std::string log = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(count(log, "task_for_pid Failed"), 3u) << log;
    EXPECT_EQ(count(log, "task_for_pid Failed (pid 4207)\n"), 1u) << log;
    EXPECT_EQ(count(log, "task_for_pid Failed (pid 4210)\n"), 2u) << log;
}
