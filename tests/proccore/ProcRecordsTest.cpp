// The service's records of a process over a proc tree that stands in for the kernel's: a process that has not
// run since its last record is read from its stat line alone and keeps what it alone could change, while what
// others change of it shows at once; one that ran, ran another program, ended or was followed by another
// process under its pid is read whole again, and so is any after a while unless it certainly did not run. A
// process whose task the service may not inspect is told in the log once, a kernel thread never.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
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
        tree.process(prog);
        t.link("proc/4100/exe", t.path("bin/prog"));
        t.file("proc/4100/cmdline", std::string("prog\0--first", 12));
    }
    void TearDown() override { ProcessBuilder::forgetMemoryFigures(); }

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

TEST_F(ServiceRecords, AProcessThatDidNotRunIsReadFromItsStatLineAlone) {
    auto first = ProcessBuilder::build(4100);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->cmdln(), "prog --first");
    EXPECT_EQ(first->ppid(), 0);
    EXPECT_EQ(first->stat(), 3u); // sleeping

    // Others change its parent, stop it and take pages from it; it does not run, so its command line, which
    // only it could change, is not read again.
    t.file("proc/4100/cmdline", std::string("prog\0--second", 13));
    ProcTree::Stat stopped = prog;
    stopped.ppid = 1;
    stopped.state = 'T';
    stopped.rss = 3;
    tree.restat(stopped);
    auto second = ProcessBuilder::build(4100);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->ppid(), 1);
    EXPECT_EQ(second->stat(), 4u);
    EXPECT_EQ(second->mem_resident(), 3u * uint64_t(kern::procfs::pageSize()));
    EXPECT_EQ(second->cmdln(), "prog --first");
    EXPECT_EQ(second->startTime(), first->startTime());
    EXPECT_TRUE(second->isEqual(first.get()));

    // Once it has run, all of it is read again.
    ProcTree::Stat ran = stopped;
    ran.utime += 1;
    tree.restat(ran);
    auto third = ProcessBuilder::build(4100);
    ASSERT_NE(third, nullptr);
    EXPECT_EQ(third->cmdln(), "prog --second");

    // An exec of another program touches new memory: the new program shows.
    ::unlink(t.path("proc/4100/exe").c_str());
    t.link("proc/4100/exe", t.path("bin/other"));
    ProcTree::Stat execed = ran;
    execed.minflt += 100;
    tree.restat(execed);
    auto fourth = ProcessBuilder::build(4100);
    ASSERT_NE(fourth, nullptr);
    EXPECT_EQ(fourth->path(), t.path("bin/other"));
    EXPECT_EQ(fourth->showName(), "other");
}

// A record is kept for a minute or two at most: a process that ran too briefly to move its marks may have
// changed something. A process of one thread whose thread was not switched out meanwhile has certainly not
// run.
TEST_F(ServiceRecords, AKeptRecordIsReadWholeAgainAfterItsWhileUnlessItsOneThreadNeverRan) {
    struct Case {
        const char* what;
        int threads;
        bool switchedOut;
        bool readAgain;
    };
    const Case cases[] = {
        {"one thread, not switched out: it has not run", 1, false, false},
        {"one thread, switched out: it ran", 1, true, true},
        {"several threads: another one may have run", 2, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ProcessBuilder::forgetMemoryFigures();
        ProcTree::Stat s = prog;
        s.threads = c.threads;
        tree.restat(s);
        tree.switched(s, 7);
        t.file("proc/4100/cmdline", std::string("prog\0--first", 12));
        ASSERT_NE(ProcessBuilder::build(4100), nullptr);
        t.file("proc/4100/cmdline", std::string("prog\0--second", 13));
        ProcessBuilder::ageKeptRecords(30);
        EXPECT_EQ(ProcessBuilder::build(4100)->cmdln(), "prog --first"); // still within its while
        if (c.switchedOut)
            tree.switched(s, 8);
        ProcessBuilder::ageKeptRecords(200);
        EXPECT_EQ(ProcessBuilder::build(4100)->cmdln(), c.readAgain ? "prog --second" : "prog --first");
    }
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
TEST_F(ServiceRecords, ARefusedTaskIsToldOnceForEachProcessAndNeverForAKernelThread) {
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
}
