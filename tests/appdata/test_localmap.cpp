// The activity record store: page files on disk, the page boundary, storing, clearing and
// listening, the folder's and the files' safety, a full disk, and readers on other threads.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <future>
#include <thread>

#include "Fixtures.h"
#include "LocalMap.h"
#include "TestDirs.h"
#include "foundation/Settings.h"

namespace {

MapArrayFile::Header headerOnDisk(const std::string& file) {
    MapArrayFile::Header h{-1, -1, -1};
    int fd = open(file.c_str(), O_RDONLY | O_NOFOLLOW);
    if (fd >= 0) {
        EXPECT_EQ(pread(fd, &h, sizeof h, 0), ssize_t(sizeof h));
        close(fd);
    }
    return h;
}

void expectHeader(const std::string& file, int64_t fileCount, int64_t capacity, int64_t count) {
    auto h = headerOnDisk(file);
    EXPECT_EQ(h.fileCount, fileCount) << file;
    EXPECT_EQ(h.capacity, capacity) << file;
    EXPECT_EQ(h.count, count) << file;
}

struct CountingListener : DataUpdate {
    std::atomic<int> calls{0};
    void update() override { ++calls; }
};

bool sameRecord(const qxk_uvetra_moninfo* a, const qxk_uvetra_moninfo& b) {
    return a && std::memcmp(a, &b, sizeof b) == 0;
}

// The two ways records come in: appended one at a time, or received from the service and stored in batches.
enum class WayIn { append, receive };

void put(LocalMap& map, const qxk_uvetra_moninfo& r, WayIn way) {
    if (way == WayIn::append)
        map.append(r);
    else
        map.receive(reinterpret_cast<const uint8_t*>(&r), sizeof r);
}

const char* name(WayIn way) {
    return way == WayIn::append ? "appended" : "received";
}

int64_t pageLength(int64_t capacity) {
    int64_t n = 24 + capacity * 3152, p = getpagesize();
    return (n + p - 1) / p * p;
}

} // namespace

TEST(LocalMapStore, AFreshFolderGetsAOneGigabytePageZeroAtTheRealCapacity) {
    testdirs::Scoped tmp("fresh");
    const std::string folder = tmp.path + "/a/b/cn.morvane.Tarvex";
    LocalMap map(folder);
    ASSERT_TRUE(map.actionArray);
    EXPECT_EQ(testdirs::fileSize(folder + "/0"), 1073741824);
    EXPECT_EQ(testdirs::fileMode(folder + "/0"), 0600u);
    EXPECT_EQ(testdirs::fileMode(folder), 0700u);
    expectHeader(folder + "/0", 1, 340654, 0);
    EXPECT_EQ(map.count(), 0);

    // Slot addresses at the real capacity: the last slot of page 0, then page 1's first.
    {
        std::lock_guard<std::mutex> lk(map.lock);
        auto* last0 = map.actionArray->pointer(340653);
        auto* first1 = map.actionArray->pointer(340654);
        ASSERT_TRUE(last0 && first1);
        EXPECT_EQ(last0, map.actionArray->page(0)->memory + 24 + int64_t(340653) * 3152);
        EXPECT_EQ(first1, map.actionArray->page(340654)->memory + 24);
    }
    expectHeader(folder + "/1", 0, 340654, 0);
    expectHeader(folder + "/0", 2, 340654, 0);
    EXPECT_EQ(testdirs::fileSize(folder + "/1"), 1073741824);
    map.append(fixture::numbered(0));
    expectHeader(folder + "/0", 2, 340654, 1);
}

TEST(LocalMapStore, RecordsCrossThePageBoundaryByteForByte) {
    testdirs::Scoped tmp("boundary");
    LocalMap map(tmp.path, 4);
    ASSERT_TRUE(map.actionArray);
    for (int i = 0; i < 4; ++i)
        map.append(fixture::numbered(i));
    EXPECT_EQ(access((tmp.path + "/1").c_str(), F_OK), -1); // not before it is needed
    expectHeader(tmp.path + "/0", 1, 4, 4);
    map.append(fixture::numbered(4));
    expectHeader(tmp.path + "/1", 0, 4, 0);
    expectHeader(tmp.path + "/0", 2, 4, 5);
    EXPECT_EQ(testdirs::fileSize(tmp.path + "/1"), pageLength(4));
    for (int i = 5; i < 11; ++i)
        map.append(fixture::numbered(i));
    EXPECT_EQ(map.count(), 11);
    expectHeader(tmp.path + "/0", 3, 4, 11);
    for (int i = 0; i < 11; ++i)
        EXPECT_TRUE(sameRecord(map.line(i), fixture::numbered(i))) << i;
    EXPECT_EQ(map.line(12), nullptr); // page 3 does not exist and is not made by a reader
    EXPECT_EQ(map.line(-1), nullptr);
    // And on disk: record 5 is slot 1 of page 1.
    qxk_uvetra_moninfo onDisk;
    int fd = open((tmp.path + "/1").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pread(fd, &onDisk, sizeof onDisk, 24 + 3152), ssize_t(sizeof onDisk));
    close(fd);
    EXPECT_TRUE(sameRecord(&onDisk, fixture::numbered(5)));
}

TEST(LocalMapStore, ALeftoverStoreIsReusedOrCreatedOverWhenItsHeaderDoesNotMatch) {
    testdirs::Scoped tmp("leftover");
    {
        LocalMap first(tmp.path, 4);
        for (int i = 0; i < 6; ++i)
            first.append(fixture::numbered(i));
        // Pages made by a store are removed with it; keep copies as a crashed run would.
        ASSERT_EQ(system(("cp '" + tmp.path + "/0' '" + tmp.path + "/keep0'").c_str()), 0);
    }
    ASSERT_EQ(rename((tmp.path + "/keep0").c_str(), (tmp.path + "/0").c_str()), 0);
    {
        LocalMap again(tmp.path, 4);
        ASSERT_TRUE(again.actionArray);
        EXPECT_EQ(again.count(), 0);
        expectHeader(tmp.path + "/0", 1, 4, 0);
        again.append(fixture::numbered(100));
        EXPECT_EQ(again.count(), 1);
        EXPECT_TRUE(sameRecord(again.line(0), fixture::numbered(100)));
        EXPECT_TRUE(sameRecord(again.line(0), *reinterpret_cast<const qxk_uvetra_moninfo*>(
                                                  again.actionArray->page(0)->memory + 24)));
    }
    // A page 0 of another capacity, and a page 1 too short for its header's capacity.
    {
        int fd = open((tmp.path + "/0").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        MapArrayFile::Header h{1, 7, 3};
        ASSERT_EQ(pwrite(fd, &h, sizeof h, 0), ssize_t(sizeof h));
        ASSERT_EQ(ftruncate(fd, pageLength(7)), 0);
        close(fd);
        fd = open((tmp.path + "/1").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        MapArrayFile::Header h1{0, 4, 0};
        ASSERT_EQ(pwrite(fd, &h1, sizeof h1, 0), ssize_t(sizeof h1));
        close(fd);
    }
    LocalMap map(tmp.path, 4);
    ASSERT_TRUE(map.actionArray);
    expectHeader(tmp.path + "/0", 1, 4, 0);
    EXPECT_EQ(testdirs::fileSize(tmp.path + "/0"), pageLength(4));
    for (int i = 0; i < 6; ++i)
        map.append(fixture::numbered(i));
    EXPECT_EQ(map.count(), 6);
    expectHeader(tmp.path + "/1", 0, 4, 0);
    EXPECT_EQ(testdirs::fileSize(tmp.path + "/1"), pageLength(4));
    for (int i = 0; i < 6; ++i)
        EXPECT_TRUE(sameRecord(map.line(i), fixture::numbered(i))) << i;
}

TEST(LocalMapStore, SaveOffStoresNothingAndTellsNobody) {
    testdirs::Scoped tmp("save");
    LocalMap map(tmp.path, 8);
    auto listener = std::make_shared<CountingListener>();
    map.setNextUpdate(listener);
    map.save = false;
    map.append(fixture::numbered(1));
    EXPECT_EQ(map.count(), 0);
    EXPECT_EQ(listener->calls, 0);
    map.save = true;
    map.append(fixture::numbered(1));
    EXPECT_EQ(map.count(), 1);
    EXPECT_EQ(listener->calls, 1);
}

TEST(LocalMapStore, ClearingResetsTheCountOnlyAndTheNextChangedCountIsAnnounced) {
    testdirs::Scoped tmp("clear");
    LocalMap map(tmp.path, 200);
    auto listener = std::make_shared<CountingListener>();
    map.setNextUpdate(listener);
    for (int i = 0; i < 500; ++i)
        map.append(fixture::numbered(i));
    EXPECT_EQ(listener->calls, 500);
    const auto len0 = testdirs::fileSize(tmp.path + "/0"), len2 = testdirs::fileSize(tmp.path + "/2");
    int answers = 0;
    map.clear([&](bool ok) {
        EXPECT_TRUE(ok);
        ++answers;
    });
    EXPECT_EQ(answers, 1);
    EXPECT_EQ(map.count(), 0);
    EXPECT_EQ(listener->calls, 500);
    EXPECT_EQ(testdirs::fileSize(tmp.path + "/0"), len0);
    EXPECT_EQ(testdirs::fileSize(tmp.path + "/2"), len2);
    expectHeader(tmp.path + "/0", 3, 200, 0);

    map.append(fixture::numbered(7));
    EXPECT_EQ(map.count(), 1);
    EXPECT_EQ(listener->calls, 501); // 1 differs from the 500 last announced
    EXPECT_TRUE(sameRecord(map.line(0), fixture::numbered(7)));

    // After a clear the last notice is of the emptied store: the first record is announced even though the
    // count is 1 again, as before the clear (else its row waited for the next record).
    map.clear(nullptr);
    map.append(fixture::numbered(8));
    EXPECT_EQ(listener->calls, 502);
    map.append(fixture::numbered(9));
    EXPECT_EQ(listener->calls, 503);

    // A listener that is gone is not called; appends go on.
    listener.reset();
    map.append(fixture::numbered(10));
    EXPECT_EQ(map.count(), 3);
}

TEST(LocalMapStore, WithoutAPageZeroEveryOperationIsANoOp) {
    testdirs::Scoped tmp("nopage");
    const std::string blocked = tmp.path + "/cn.morvane.Tarvex";
    { std::ofstream(blocked) << "a file where the folder should be"; }
    testing::internal::CaptureStdout();
    LocalMap map(blocked);
    EXPECT_FALSE(map.actionArray);
    auto listener = std::make_shared<CountingListener>();
    map.setNextUpdate(listener);
    map.append(fixture::numbered(1));
    map.notifyUpdate();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(map.count(), 0);
    EXPECT_EQ(map.line(0), nullptr);
    EXPECT_EQ(listener->calls, 0);
    bool answer = true;
    map.clear([&](bool ok) { answer = ok; });
    EXPECT_FALSE(answer);
}

TEST(LocalMapStore, AFolderDeletedWhileRunningDropsRecordsThatNeedANewPage) {
    testdirs::Scoped tmp("deleted");
    const std::string folder = tmp.path + "/store";
    LocalMap map(folder, 2);
    for (int i = 0; i < 2; ++i)
        map.append(fixture::numbered(i));
    testdirs::remove(folder);
    testing::internal::CaptureStdout();
    map.append(fixture::numbered(2));
    map.append(fixture::numbered(3));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "创建新文件失败\n创建新文件失败\n");
    EXPECT_EQ(map.count(), 2);
    EXPECT_TRUE(sameRecord(map.line(1), fixture::numbered(1)));
}

TEST(LocalMapStore, OnlyAPrivateFolderOfOursIsUsedAndNoLinkIsFollowed) {
    testdirs::Scoped tmp("private");
    testing::internal::CaptureStdout();
    // A folder that others may read.
    const std::string open = tmp.path + "/open";
    ASSERT_EQ(mkdir(open.c_str(), 0755), 0);
    ASSERT_EQ(chmod(open.c_str(), 0755), 0);
    EXPECT_FALSE(LocalMap(open, 4).actionArray);
    EXPECT_EQ(access((open + "/0").c_str(), F_OK), -1);
    // A link to a private folder.
    const std::string real = tmp.path + "/real", link = tmp.path + "/link";
    ASSERT_EQ(mkdir(real.c_str(), 0700), 0);
    ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
    EXPECT_FALSE(LocalMap(link, 4).actionArray);
    EXPECT_EQ(access((real + "/0").c_str(), F_OK), -1);
    // A folder of another user.
    const std::string foreign = tmp.path + "/foreign";
    ASSERT_EQ(mkdir(foreign.c_str(), 0700), 0);
    if (geteuid() == 0) {
        ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
        EXPECT_FALSE(LocalMap(foreign, 4).actionArray);
    }
    // A page file that is a link: the link's target is never written.
    const std::string store = tmp.path + "/store", victim = tmp.path + "/victim";
    ASSERT_EQ(mkdir(store.c_str(), 0700), 0);
    { std::ofstream(victim) << "keep me"; }
    ASSERT_EQ(symlink(victim.c_str(), (store + "/0").c_str()), 0);
    EXPECT_FALSE(LocalMap(store, 4).actionArray);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(testdirs::fileSize(victim), 7);
    // A second page file that is a link stops the store at that page, again without writing.
    const std::string store2 = tmp.path + "/store2";
    ASSERT_EQ(mkdir(store2.c_str(), 0700), 0);
    ASSERT_EQ(symlink(victim.c_str(), (store2 + "/1").c_str()), 0);
    LocalMap map(store2, 2);
    ASSERT_TRUE(map.actionArray);
    testing::internal::CaptureStdout();
    for (int i = 0; i < 3; ++i)
        map.append(fixture::numbered(i));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "创建新文件失败\n");
    EXPECT_EQ(map.count(), 2);
    EXPECT_EQ(testdirs::fileSize(victim), 7);
}

// The disk fills within the first step of a page (reserved by the write itself) and after a step that was
// prepared ahead of the writes (the next step then does not fit).
TEST(LocalMapStore, AFullFileSystemDropsRecordsWithAMessageAndKeepsRunning) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to mount a small file system";
    struct Row {
        const char* size;
        int64_t capacity, records;
        WayIn way;
    };
    for (const Row& row : {Row{"1m", 1000, 1000, WayIn::append}, Row{"10m", 20000, 5000, WayIn::append},
                           Row{"1m", 1000, 1000, WayIn::receive}, Row{"10m", 20000, 5000, WayIn::receive}}) {
        SCOPED_TRACE(std::string(row.size) + " " + name(row.way));
        testdirs::Scoped tmp("full");
        const std::string mnt = tmp.path + "/mnt";
        ASSERT_EQ(mkdir(mnt.c_str(), 0700), 0);
        testdirs::SmallTmpfs small(mnt, row.size);
        if (!small.mounted)
            GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
        // The records do not fit; the page's length is set without using space.
        LocalMap map(mnt + "/store", row.capacity);
        ASSERT_TRUE(map.actionArray);
        testing::internal::CaptureStdout();
        for (int i = 0; i < row.records; ++i)
            put(map, fixture::numbered(i), row.way);
        map.flushReceived();
        std::string out = testing::internal::GetCapturedStdout();
        const int64_t stored = map.count();
        EXPECT_GT(stored, 100);
        EXPECT_LT(stored, row.records);
        EXPECT_NE(out.find("记录未保存"), std::string::npos) << out.substr(0, 200);
        // What did not fit is counted as lost.
        EXPECT_EQ(map.dropped, uint64_t(row.records - stored));
        EXPECT_EQ(map.lostCount(), uint64_t(row.records - stored));
        for (int64_t i = 0; i < stored; ++i)
            ASSERT_TRUE(sameRecord(map.line(i), fixture::numbered(i))) << i;
        // Clearing makes room again: the reserved slots are reused.
        map.clear(nullptr);
        EXPECT_EQ(map.lostCount(), 0u);
        testing::internal::CaptureStdout();
        for (int i = 0; i < int(stored); ++i)
            put(map, fixture::numbered(i + 5000), row.way);
        map.flushReceived();
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(map.count(), stored);
        for (int64_t i = 0; i < stored; ++i)
            ASSERT_TRUE(sameRecord(map.line(i), fixture::numbered(int(i) + 5000))) << i;
    }
}

// Space for the records is reserved ahead of the writes, several steps of it over a long recording: every
// record lands byte for byte and the disk holds blocks for all of them (none is a hole that a full disk could
// fail to fill).
TEST(LocalMapStore, ALongRecordingFindsItsSpaceReservedAhead) {
    testdirs::Scoped tmp("ahead");
    LocalMap map(tmp.path);
    ASSERT_TRUE(map.actionArray);
    const int n = 6000; // about 18 MiB: several steps
    for (int i = 0; i < n; ++i)
        map.append(fixture::numbered(i));
    ASSERT_EQ(map.count(), n);
    for (int i = 0; i < n; ++i)
        ASSERT_TRUE(sameRecord(map.line(i), fixture::numbered(i))) << i;
    struct stat st {};
    ASSERT_EQ(stat((tmp.path + "/0").c_str(), &st), 0);
    EXPECT_GE(int64_t(st.st_blocks) * 512, 24 + int64_t(n) * 3152);
}

// The shared store keeps its records on disk. The session's runtime folder is a small file system in RAM
// that the session's sockets and files need: records there would fill it, and be dropped once it is full.
// When the folder on disk is refused (another user made its known name first), the store falls back to the
// runtime folder rather than storing nothing.
TEST(LocalMapStore, RecordsDoNotFillTheSessionRuntimeFolder) {
    struct Row {
        const char* what;
        bool foreignDiskFolder; // /var/tmp/tarvex-<euid> was made by another user
        int records;
        bool inRuntime; // where the store lies
    };
    const Row rows[] = {
        {"a long recording", false, 5000, false}, // about 15 MiB
        {"the folder on disk taken by another user", true, 100, false}, // a private one of ours beside it
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        testdirs::Scoped tmp("runtime");
        const std::string runtime = tmp.path + "/runtime";
        ASSERT_EQ(mkdir(runtime.c_str(), 0700), 0);
        std::string skip;
        std::string folder;
        int64_t stored = -1;
        bool othersWrite = false;
        const char* oldRuntime = std::getenv("XDG_RUNTIME_DIR");
        const std::string keptRuntime = oldRuntime ? oldRuntime : "";
        const std::string keptRoot = ns::Settings::shared().tmpRoot();
        setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        ns::Settings::shared().setTmpRoot("");
        testing::internal::CaptureStdout();
        // In a mount namespace of this thread's own (gone with the thread): a 4 MiB runtime folder, and a
        // /var/tmp of its own so that the machine's is never written.
        std::thread([&] {
            if (unshare(CLONE_NEWNS) != 0 ||
                mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
                skip = std::string("no mount namespace of our own: ") + std::strerror(errno);
                return;
            }
            if (mount("tarvex-test", runtime.c_str(), "tmpfs", 0, "size=4m,mode=0700") != 0 ||
                mount("tarvex-test", "/var/tmp", "tmpfs", 0, "size=64m,mode=1777") != 0) {
                skip = std::string("cannot mount a tmpfs here: ") + std::strerror(errno);
                return;
            }
            if (row.foreignDiskFolder) {
                const std::string taken = "/var/tmp/tarvex-" + std::to_string(geteuid());
                const uid_t other = geteuid() == 65534 ? 65533 : 65534;
                if (mkdir(taken.c_str(), 0700) != 0 || chown(taken.c_str(), other, other) != 0) {
                    skip = std::string("cannot make a folder of another user: ") + std::strerror(errno);
                    return;
                }
            }
            folder = LocalMap::folder();
            {
                LocalMap store(folder);
                if (!store.actionArray)
                    return;
                for (int i = 0; i < row.records; ++i)
                    store.append(fixture::numbered(i));
                stored = store.count();
            }
            const std::string other = runtime + "/other";
            const int fd = open(other.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            const std::string block(65536, 'x');
            othersWrite = fd >= 0 && write(fd, block.data(), block.size()) == ssize_t(block.size());
            if (fd >= 0)
                close(fd);
        }).join();
        const std::string out = testing::internal::GetCapturedStdout();
        if (oldRuntime)
            setenv("XDG_RUNTIME_DIR", keptRuntime.c_str(), 1);
        else
            unsetenv("XDG_RUNTIME_DIR");
        ns::Settings::shared().setTmpRoot(keptRoot);
        if (!skip.empty())
            GTEST_SKIP() << skip;
        EXPECT_EQ(stored, row.records) << folder;
        EXPECT_EQ(folder.rfind(runtime + "/", 0) == 0, row.inRuntime) << folder;
        if (row.foreignDiskFolder) {
            EXPECT_NE(folder.rfind("/var/tmp/tarvex-" + std::to_string(geteuid()) + "/", 0), 0u) << folder;
        }
        EXPECT_EQ(out.find("记录未保存"), std::string::npos) << out.substr(0, 200);
        EXPECT_TRUE(othersWrite) << "a 64 KiB file no longer fits in the runtime folder";
    }
}

namespace {

void readersNeverSeeAHalfWrittenRecord(WayIn way) {
    testdirs::Scoped tmp("threads");
    LocalMap map(tmp.path, 64); // pages are added while the readers read
    constexpr int kRecords = 4000;
    std::atomic<bool> done{false};
    std::atomic<int64_t> checked{0};
    std::atomic<int> bad{0};
    auto listener = std::make_shared<CountingListener>();
    map.setNextUpdate(listener);
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t)
        readers.emplace_back([&, t] {
            uint64_t x = 88172645463325252ull + uint64_t(t);
            while (!done.load()) {
                const int64_t c = map.count();
                if (c == 0)
                    continue;
                for (int k = 0; k < 16; ++k) {
                    x ^= x << 13;
                    x ^= x >> 7;
                    x ^= x << 17;
                    const int64_t i = (k == 0) ? c - 1 : int64_t(x % uint64_t(c));
                    if (!sameRecord(map.line(i), fixture::numbered(i)))
                        ++bad;
                    ++checked;
                }
            }
        });
    std::thread writer([&] {
        for (int i = 0; i < kRecords; ++i)
            put(map, fixture::numbered(i), way);
        map.flushReceived();
    });
    writer.join();
    done = true;
    for (auto& r : readers)
        r.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_GT(checked.load(), 0);
    EXPECT_EQ(map.count(), kRecords);
    // Appends are told one by one; received records once a batch.
    if (way == WayIn::append)
        EXPECT_EQ(listener->calls, kRecords);
    else
        EXPECT_LE(listener->calls, kRecords);
    for (int i = 0; i < kRecords; ++i)
        ASSERT_TRUE(sameRecord(map.line(i), fixture::numbered(i))) << i;
}

} // namespace

TEST(LocalMapStore, ReadersOnOtherThreadsNeverSeeAHalfWrittenRecord) {
    for (WayIn way : {WayIn::append, WayIn::receive}) {
        SCOPED_TRACE(name(way));
        readersNeverSeeAHalfWrittenRecord(way);
    }
}

// Records from the service are gathered while the store's writer is busy and stored together, across pages,
// with one notice; an appended record goes after those received before it; a clear takes the gathered ones
// with the list, whichever of the clear and the writer comes first.
TEST(LocalMapStore, ReceivedRecordsAreStoredInBatchesInOrderOfArrival) {
    testdirs::Scoped tmp("batches");
    LocalMap map(tmp.path, 4);
    ASSERT_TRUE(map.actionArray);
    auto listener = std::make_shared<CountingListener>();
    map.setNextUpdate(listener);
    {
        // The writer waits for the lock meanwhile.
        std::lock_guard<std::mutex> lk(map.lock);
        for (int i = 0; i < 11; ++i)
            put(map, fixture::numbered(i), WayIn::receive);
        EXPECT_EQ(map.count(), 0);
    }
    map.flushReceived();
    EXPECT_EQ(map.count(), 11);
    EXPECT_EQ(listener->calls, 1);
    expectHeader(tmp.path + "/0", 3, 4, 11);
    for (int i = 0; i < 11; ++i)
        EXPECT_TRUE(sameRecord(map.line(i), fixture::numbered(i))) << i;

    {
        std::lock_guard<std::mutex> lk(map.lock);
        put(map, fixture::numbered(11), WayIn::receive);
        put(map, fixture::numbered(12), WayIn::receive);
    }
    put(map, fixture::numbered(13), WayIn::append);
    EXPECT_EQ(map.count(), 14);
    map.flushReceived();
    EXPECT_EQ(map.count(), 14);
    for (int i = 11; i < 14; ++i)
        EXPECT_TRUE(sameRecord(map.line(i), fixture::numbered(i))) << i;

    std::thread clearing;
    {
        std::lock_guard<std::mutex> lk(map.lock);
        for (int i = 0; i < 5; ++i)
            put(map, fixture::numbered(100 + i), WayIn::receive);
        clearing = std::thread([&] { map.clear(nullptr); });
    }
    clearing.join();
    map.flushReceived();
    EXPECT_EQ(map.count(), 0);
    put(map, fixture::numbered(200), WayIn::receive);
    map.flushReceived();
    EXPECT_EQ(map.count(), 1);
    EXPECT_TRUE(sameRecord(map.line(0), fixture::numbered(200)));
}

// Work queued with afterReceived() runs once every record received before it is stored and the listener told
// of it, however slow the writer; a record that comes once saving went off is neither stored nor waited for.
TEST(LocalMapStore, AfterReceivedFollowsEveryRecordReceivedBeforeIt) {
    testdirs::Scoped tmp("after");
    LocalMap map(tmp.path, 4);
    ASSERT_TRUE(map.actionArray);
    auto listener = std::make_shared<CountingListener>();
    map.setNextUpdate(listener);
    std::promise<std::pair<int64_t, int>> seen;
    {
        // The writer waits for the lock meanwhile.
        std::lock_guard<std::mutex> lk(map.lock);
        for (int i = 0; i < 11; ++i)
            put(map, fixture::numbered(i), WayIn::receive);
        map.save = false;
        put(map, fixture::numbered(99), WayIn::receive);
        map.afterReceived([&] { seen.set_value({map.count(), listener->calls.load()}); });
        EXPECT_EQ(map.count(), 0);
    }
    EXPECT_EQ(seen.get_future().get(), std::make_pair(int64_t(11), 1));
    map.flushReceived();
    EXPECT_EQ(map.count(), 11);
    EXPECT_EQ(map.lostCount(), 0u);

    // A store that never received anything runs it at once.
    LocalMap fresh(tmp.path + "/fresh", 4);
    bool ran = false;
    fresh.afterReceived([&] { ran = true; });
    EXPECT_TRUE(ran);
}

// The records missing from the list: what the service reports lost and what the store could not keep, from
// the start of recording or the last clear on. Records that come while recording is off are not missing.
TEST(LocalMapStore, RecordsThatCannotBeStoredAreCountedAsLost) {
    testdirs::Scoped tmp("lost");
    for (WayIn way : {WayIn::append, WayIn::receive}) {
        SCOPED_TRACE(name(way));
        const std::string folder = tmp.path + "/" + name(way);
        LocalMap map(folder, 2);
        for (int i = 0; i < 2; ++i)
            put(map, fixture::numbered(i), way);
        // The folder goes: records that need a new page are dropped.
        testdirs::remove(folder);
        testing::internal::CaptureStdout();
        for (int i = 2; i < 5; ++i)
            put(map, fixture::numbered(i), way);
        map.flushReceived();
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(map.count(), 2);
        EXPECT_EQ(map.dropped, 3u);
        map.save = false;
        put(map, fixture::numbered(5), way);
        map.flushReceived();
        EXPECT_EQ(map.dropped, 3u);

        // The service's total adds to it; a clear starts from what the service said by then.
        map.lost = 40;
        EXPECT_EQ(map.lostCount(), 43u);
        map.clear(nullptr);
        EXPECT_EQ(map.lostCount(), 0u);
        map.lost = 45;
        EXPECT_EQ(map.lostCount(), 5u);
        // A new recording: the service counts from 0 again.
        map.resetLost();
        EXPECT_EQ(map.lostCount(), 0u);
        map.lost = 2;
        EXPECT_EQ(map.lostCount(), 2u);
    }

    // Without a page 0 nothing can be kept: every record that comes while saving is lost.
    const std::string blocked = tmp.path + "/blocked";
    { std::ofstream(blocked) << "a file where the folder should be"; }
    testing::internal::CaptureStdout();
    LocalMap none(blocked);
    testing::internal::GetCapturedStdout();
    ASSERT_FALSE(none.actionArray);
    put(none, fixture::numbered(1), WayIn::append);
    put(none, fixture::numbered(2), WayIn::receive);
    EXPECT_EQ(none.lostCount(), 2u);
}
