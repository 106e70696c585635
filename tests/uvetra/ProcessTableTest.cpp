// The process table: seeding, exec and exit handling, parents, and program binding.

#include "ProcessTable.h"
#include "Program.h"
#include "Tralloc.h"
#include "UvetraTestSupport.h"

#include <unistd.h>

using namespace uvetra_test;

namespace {

// These tests fill the process table in two ways, by exec and exit messages pushed into the feed
// and by direct calls that link and unlink entries, and then look at what a lookup returns. A
// lookup hands out a reference that put_process() gives back, and the entry stays readable until
// then even if the table has moved on. The table outlives a single test, so entries added by hand
// are unlinked at the end.
constexpr pid_t kBase = 3200000;

class ProcessTableTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ensureInit();
        EsEventFeed::shared().reset();
    }
};

std::string ownPath() {
    char buf[4096];
    // readlink() adds no terminating NUL, so the string is built from the returned length. A
    // failure yields an empty string.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

TEST_F(ProcessTableTest, SeededFromTheDiagnosticsLibrary) {
    if (!ulumex_available())
        GTEST_SKIP() << "no diagnostics library loaded";
    // No exec message was ever pushed for the test's own process, so its entry can only come from
    // the seeding.
    process* self = get_process(getpid());
    ASSERT_NE(self, nullptr);
    EXPECT_EQ(self->path, ownPath());
    EXPECT_EQ(self->ppid, getppid());
    EXPECT_GT(self->start.tv_sec, 0);
    put_process(self);
    size_t len = 0;
    char* path = get_procpath_alloc(&len);
    ASSERT_NE(path, nullptr);
    EXPECT_EQ(std::string(path), ownPath());
    EXPECT_EQ(len, ownPath().size());
    // The path is allocated for the caller, who has to free it with the matching function.
    tralloc_free(path);
}

TEST_F(ProcessTableTest, ExecReplacesTheRecordAndExitRemovesIt) {
    Recorder rec;
    // With these masks each exec gives two records, PROC_exec and then EXEC_create, and an exit
    // gives one. Two execs and one known exit make the five records expected below.
    rec.setMasks((1u << EXEC_create) | (1u << EXEC_destroy), 0, 1u << PROC_exec, 0);
    EsEventFeed& feed = EsEventFeed::shared();
    const pid_t pid = kBase + 1;
    feed.push(execMessage(pid, getpid(), "/opt/tool/bin/run", {"run", "-v", "x y"}));
    process* p = get_process(pid);
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p->path, "/opt/tool/bin/run");
    EXPECT_STREQ(p->cmdln, "run -v x y");
    EXPECT_EQ(p->ppid, getpid());
    if (ulumex_available()) {
        EXPECT_EQ(std::string(p->ppath ? p->ppath : ""), ownPath());
    }

    // A second exec of the same pid replaces the record; the lookup reference keeps the old one valid.
    feed.push(execMessage(pid, 999999999, "/usr/bin/env", {}));
    // The old entry is read on purpose after its replacement: the reference taken above must keep
    // its texts in place.
    EXPECT_STREQ(p->path, "/opt/tool/bin/run");
    process* q = get_process(pid);
    ASSERT_NE(q, nullptr);
    EXPECT_NE(q, p);
    EXPECT_STREQ(q->path, "/usr/bin/env");
    // Without arguments the table holds a null command line, while the record sent to clients
    // carries an empty string instead.
    EXPECT_EQ(q->cmdln, nullptr);
    EXPECT_EQ(q->ppath, nullptr); // the parent is gone
    EXPECT_EQ(q->ms[2].len, 0u);
    // The ms entries are empty texts rather than null, even where the fields above are null.
    EXPECT_STREQ(q->ms[3].text, "");
    put_process(p);
    put_process(q);

    // The status goes into the record as it is, so 256 comes out as 256.
    feed.push(exitMessage(pid, 256));
    EXPECT_EQ(get_process(pid), nullptr);
    feed.push(exitMessage(kBase + 99, 0)); // unknown: no record
    ASSERT_TRUE(rec.waitFor(5));
    std::vector<Seen> got = rec.records();
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[0].info.header.mon_type, MT_procmon);
    EXPECT_EQ(got[0].info.header.pid, getpid()); // PROC_exec: the parent
    EXPECT_EQ(got[0].info.procmon.exec.target_pid, pid);
    EXPECT_STREQ(got[0].info.procmon.exec.cmdln, "run -v x y");
    EXPECT_EQ(got[1].info.header.pid, pid);
    EXPECT_EQ(got[1].info.execmon.create.ppid, getpid());
    EXPECT_STREQ(got[1].info.execmon.create.path, "/opt/tool/bin/run");
    EXPECT_STREQ(got[3].info.execmon.create.cmdln, ""); // no arguments
    EXPECT_EQ(got[4].act, unsigned(EXEC_destroy));
    EXPECT_STREQ(got[4].info.execmon.destroy.path, "/usr/bin/env");
    EXPECT_EQ(got[4].info.execmon.destroy.stat, 256);
}

TEST_F(ProcessTableTest, ProgramsBindToMatchingProcessesButNeverToPidZero) {
    timespec now{};
    ASSERT_EQ(alloc_link_process(kBase + 10, 1, "/srv/bind/a", 11, "a --x", 5, now), 0);
    ASSERT_EQ(alloc_link_process(kBase + 11, 1, "/srv/other/b", 12, nullptr, 0, now), 0);
    // This variant refuses a pid that is already in the table and leaves the existing entry alone.
    EXPECT_EQ(__alloc_link_process(kBase + 11, 1, "/x", 2, nullptr, 0, now), -17);
    const char* texts[4] = {"/srv/bind/*", "*", "*", "*"};
    int wild[4] = {1, 1, 1, 1};
    // The program is created between the processes, so binding is tested both ways: kBase + 10 is
    // already there and is found by the program, whereas kBase + 12 comes later and has to find
    // the program.
    program* prog = __alloc_program(texts, wild);
    ASSERT_NE(prog, nullptr);
    // The path matches the pattern, so only the pid of 0 can keep this entry unbound.
    ASSERT_EQ(alloc_link_process(0, 0, "/srv/bind/kernel", 16, nullptr, 0, now), 0);
    ASSERT_EQ(alloc_link_process(kBase + 12, 1, "/srv/bind/c", 11, nullptr, 0, now), 0); // after the program

    auto boundTo = [&](int32_t pid) {
        process* p = get_process(pid);
        EXPECT_NE(p, nullptr);
        std::vector<uint64_t> hashes = process_bound_hashes(p);
        put_process(p);
        return std::find(hashes.begin(), hashes.end(), prog->hash) != hashes.end();
    };
    EXPECT_TRUE(boundTo(kBase + 10));
    EXPECT_FALSE(boundTo(kBase + 11));
    EXPECT_TRUE(boundTo(kBase + 12));
    EXPECT_FALSE(boundTo(0));
    deref_program(prog);
    EXPECT_FALSE(boundTo(kBase + 10));
    EXPECT_FALSE(boundTo(kBase + 12));
    for (int32_t pid : {kBase + 10, kBase + 11, kBase + 12, 0}) {
        // Unlinking hands the entry over with a reference that still has to be given back.
        if (process* p = unlink_process(pid))
            put_process(p);
    }
}

TEST_F(ProcessTableTest, ConcurrentExecsAndProgramsAlwaysEndBound) {
    // A process created while a program is being created ends up bound either way round.
    timespec now{};
    for (int round = 0; round < 20; ++round) {
        const char* texts[4] = {"/race/*", "*", "*", "*"};
        int wild[4] = {1, 1, 1, 1};
        program* prog = nullptr;
        std::thread creator([&] { prog = __alloc_program(texts, wild); });
        // The pids are unlinked only after the last round, so from the second round on they are
        // already in the table when linked again.
        for (int i = 0; i < 20; ++i)
            alloc_link_process(kBase + 100 + i, 1, "/race/p", 7, nullptr, 0, now);
        // prog is written by the other thread and must not be read before the join.
        creator.join();
        ASSERT_NE(prog, nullptr);
        for (int i = 0; i < 20; ++i) {
            process* p = get_process(kBase + 100 + i);
            ASSERT_NE(p, nullptr);
            std::vector<uint64_t> hashes = process_bound_hashes(p);
            // Exactly one is required: 0 would mean that process and program missed each other, 2
            // that both sides made the binding.
            EXPECT_EQ(std::count(hashes.begin(), hashes.end(), prog->hash), 1) << round << "/" << i;
            put_process(p);
        }
        deref_program(prog);
    }
    for (int i = 0; i < 20; ++i) {
        if (process* p = unlink_process(kBase + 100 + i))
            put_process(p);
    }
}

} // namespace
