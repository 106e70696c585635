// Seeding the process table at start-up while processes execute. This executable supplies its own
// diagnostics functions (it does not link the diagnostics library), so that a process can execute
// between the moment seeding reads it and the moment seeding records it.

#include "UvetraTestSupport.h"

#include <cstdlib>
#include <cstring>
#include <string>

using namespace uvetra_test;

namespace {

constexpr pid_t kSeeded = 3500001;
bool execPushed = false;

// One record with its texts in the same allocation, released by one ulumex_free.
ulumex_proc_info* procRecord(int32_t pid, int32_t ppid, const char* path, const char* cmdln) {
    const size_t pathSize = std::strlen(path) + 1, cmdlnSize = std::strlen(cmdln) + 1;
    auto* record =
        static_cast<ulumex_proc_info*>(std::calloc(1, sizeof(ulumex_proc_info) + pathSize + cmdlnSize));
    record->pid = pid;
    record->ppid = ppid;
    record->pathname = reinterpret_cast<char*>(record + 1);
    record->cmdln = record->pathname + pathSize;
    std::memcpy(record->pathname, path, pathSize);
    std::memcpy(record->cmdln, cmdln, cmdlnSize);
    return record;
}

} // namespace

extern "C" {

int32_t* ulumex_list_processes(int32_t* count) {
    auto* pids = static_cast<int32_t*>(std::malloc(sizeof(int32_t)));
    pids[0] = kSeeded;
    *count = 1;
    return pids;
}

// The seeded process executes /bin/new right after its record was read, which still shows /bin/old.
ulumex_proc_info* ulumex_info_process(int32_t pid) {
    if (pid != kSeeded)
        return nullptr;
    if (!execPushed) {
        execPushed = true;
        EsEventFeed::shared().push(execMessage(kSeeded, 1, "/bin/new", {"new"}));
    }
    return procRecord(kSeeded, 1, "/bin/old", "old");
}

void ulumex_free(void* ptr) {
    std::free(ptr);
}

} // extern "C"

namespace {

TEST(ProcessTableSeeding, ExecDuringSeedingKeepsTheNewImage) {
    ASSERT_EQ(uvetra_init(), 0);
    ASSERT_TRUE(execPushed);
    Recorder rec;
    rec.setMasks(1u << EXEC_destroy, 0, 0, 0);
    EsEventFeed::shared().push(exitMessage(kSeeded, 0));
    ASSERT_TRUE(rec.waitFor(1));
    std::vector<Seen> got = rec.records();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].info.header.pid, kSeeded);
    EXPECT_STREQ(got[0].info.execmon.destroy.path, "/bin/new");
}

} // namespace
