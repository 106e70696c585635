// The program and the name that a process row shows: the registry merges the records of one process so that
// a record that could not read the program leaves an earlier one's program and name as they were, and the
// service names a process without a readable program by the kernel's name of it.

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>

#include "LocalProcManager.h"
#include "ProcRowBuilder.h"
#include "ProcTreeFixture.h"
#include "ProcessBuilder.h"
#include "ulumex.h"

namespace {

using Text = std::optional<std::string>;

struct Naming {
    Text path, showName, iconPath, bundle;
};

std::shared_ptr<QXKProcess> record(int32_t pid, double start, const Naming& n, uint64_t resident = 0) {
    auto p = std::make_shared<QXKProcess>();
    p->setPid(pid);
    p->setPpid(0);
    p->setStartTime(start);
    p->setUname(std::string("root"));
    p->setPath(n.path);
    p->setShowName(n.showName);
    p->setIconPath(n.iconPath);
    p->setBundle(n.bundle);
    p->setMem_resident(resident);
    return p;
}

// The row of the pid as the table shows it after a rebuild of the registry's live table.
ProcNode::Ptr rowOf(LocalProcManager& registry, int32_t pid) {
    ProcRowBuilder::Request request;
    {
        std::lock_guard<std::mutex> hold(registry.lock);
        request.procs = ProcRowBuilder::records(registry.procDic);
    }
    request.recordLock = &registry.lock;
    auto rows = ProcRowBuilder::build(std::move(request));
    for (const auto& r : rows.roots)
        if (r->pid() == pid)
            return r;
    return nullptr;
}

const Naming kNone{std::nullopt, std::nullopt, std::nullopt, std::nullopt};
const Naming kEmpty{std::string(), std::nullopt, std::string(), std::string()};
const Naming kInit{std::string("/usr/lib/systemd/systemd"), std::string("systemd"),
                   std::string("/usr/lib/systemd/systemd"), std::string()};
const Naming kApp{std::string("/Applications/Tool.app/Contents/MacOS/tool"), std::string("Tool.app"),
                  std::string("/Applications/Tool.app"), std::string("/Applications/Tool.app")};
const Naming kSleep{std::string("/usr/bin/sleep"), std::string("sleep"), std::string("/usr/bin/sleep"),
                    std::string()};
const Naming kComm{std::string(), std::string("kworker/0:1"), std::string(), std::string()};
const Naming kRenamed{std::string(), std::string("kworker/0:1-events"), std::string(), std::string()};

} // namespace

// Records of one process (same pid and start time) in the order they arrive, and what its row then shows.
TEST(ProcessNames, ARecordWithoutTheProgramLeavesTheProgramAndNameOfAnEarlierOne) {
    struct Case {
        const char* what;
        Naming first, second, shown;
    };
    const Case cases[] = {
        {"a row without the program is filled by the service's record", kEmpty, kInit, kInit},
        {"a row with nothing at all is filled too", kNone, kInit, kInit},
        {"a later record without the program changes neither program nor name", kInit, kEmpty, kInit},
        {"nor does one without any naming value", kInit, kNone, kInit},
        {"nor one named by the kernel's name only", kInit, kComm, kInit},
        {"an exec into another program is taken whole", kApp, kSleep, kSleep},
        {"and out of a bundle the bundle goes", kSleep, kApp, kApp},
        {"the kernel's name is kept while no record has another", kComm, kEmpty, kComm},
        {"a new kernel name is taken", kComm, kRenamed, kRenamed},
        {"the kernel's name gives way to the program", kComm, kInit, kInit},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto registry = LocalProcManager::make();
        auto first = record(1, 100.5, c.first, 10);
        registry->update(first);
        registry->update(record(1, 100.5, c.second, 20));

        EXPECT_EQ(first->path().value_or(""), c.shown.path.value_or(""));
        EXPECT_EQ(first->showName(), c.shown.showName);
        EXPECT_EQ(first->iconPath().value_or(""), c.shown.iconPath.value_or(""));
        EXPECT_EQ(first->bundle().value_or(""), c.shown.bundle.value_or(""));
        EXPECT_EQ(first->mem_resident(), 20u); // everything else is the newer record's

        auto row = rowOf(*registry, 1);
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->value("name"), c.shown.showName.value_or(""));
        EXPECT_EQ(row->value("path"), c.shown.path.value_or(""));
    }
}

// A pid reused by another process is another process: nothing of the earlier one's naming reaches it.
TEST(ProcessNames, ANewProcessUnderTheSamePidTakesNothingOfTheEarlierOne) {
    auto registry = LocalProcManager::make();
    registry->update(record(40, 100, kInit));
    registry->update(record(40, 200, kEmpty));
    auto row = rowOf(*registry, 40);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->startTime(), 200);
    EXPECT_EQ(row->value("name"), "");
    EXPECT_EQ(row->value("path"), "");
    EXPECT_EQ(registry->find(40, 150, 0, false)->showName(), "systemd");
}

namespace {

// A proc tree of a few processes: kernel threads, a process whose program the kernel does not show, and a
// process with its program.
class ServiceNames : public ::testing::Test {
  protected:
    void SetUp() override {
        t.file("bin/prog", "not a program");
        tree.process({2, "kthreadd", ProcTree::kKernelThread});
        tree.process({31, "kworker/0:1-events", ProcTree::kKernelThread});
        tree.process({1, "process_api"}); // no exe link: the kernel does not show the program
        tree.process({7, "x) (y"});       // a name holding ") (" is read whole
        tree.process({100, "prog"});
        t.link("proc/100/exe", t.path("bin/prog"));
        tree.process({8, "gone"}); // only its status is left to read
        ::unlink(t.path("proc/8/stat").c_str());
    }

    ProcTree tree;
    FixtureTree& t = tree.t;
};

} // namespace

TEST_F(ServiceNames, AProcessWithoutAReadableProgramIsNamedByTheKernel) {
    struct Case {
        int32_t pid;
        const char* name;
        std::string path;
    };
    const Case cases[] = {
        {2, "kthreadd", ""},
        {31, "kworker/0:1-events", ""},
        {1, "process_api", ""},
        {7, "x) (y", ""},
        {100, "prog", t.path("bin/prog")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pid);
        auto p = ProcessBuilder::build(c.pid);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->showName(), c.name);
        EXPECT_EQ(p->path().value_or(""), c.path);
    }

    // A record that only the status of the process can name any more.
    QXKProcess gone;
    gone.setPid(8);
    ProcessBuilder::fillBundleInfo(gone);
    EXPECT_EQ(gone.showName(), "gone");
    // One the kernel no longer knows has no name to give.
    QXKProcess unknown;
    unknown.setPid(9);
    ProcessBuilder::fillBundleInfo(unknown);
    EXPECT_EQ(unknown.showName(), std::nullopt);
}

// An exec event names the program; a listing that cannot read it does not take the name away.
TEST_F(ServiceNames, TheProgramOfAnExecEventStaysWhenTheKernelDoesNotShowIt) {
    ulumex_proc_info* info = ulumex_info_process(1);
    ASSERT_NE(info, nullptr);
    QXKProcess p;
    p.setPid(1);
    p.setPath(std::string("/usr/local/bin/process_api"));
    ProcessBuilder::fill(p, *info);
    ulumex_free(info);
    EXPECT_EQ(p.path(), "/usr/local/bin/process_api");
    EXPECT_EQ(p.showName(), "process_api");
    EXPECT_EQ(p.iconPath(), "/usr/local/bin/process_api");
}
