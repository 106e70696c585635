// The memory page's reads through the service: the regions and bytes the app cannot read itself come from it,
// a service that does not answer is waited for once and the search says so, a search or a process that is
// no longer shown leaves the next one alone, and the bytes a page keeps stay within their budget.

#include <QMenu>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>

#include "../proc/FakeProxy.h"
#include "MemoryPageFixture.h"
#include "foundation/Paths.h"

using namespace memorypagetest;

// The service answers what the app's own walk and reads cannot: the regions of its reply are the rows, and
// the bytes of a region the app cannot read come from it, in pieces of at most 64 MiB (what one reply
// carries).
class RegionService : public proctest::FakeProxy {
  public:
    static constexpr uint32_t kMaxReply = 64u << 20;
    std::vector<ulumex_mmblock_info> regions;
    std::map<uint64_t, std::string> contents; // by start address
    std::atomic<int> lists{0}, reads{0};
    std::atomic<uint32_t> largest{0};
    void mmblkInfoForPid(int32_t, std::function<void(DataList)> cb) override {
        ++lists;
        DataList reply;
        for (const auto& r : regions) {
            const auto* p = reinterpret_cast<const uint8_t*>(&r);
            reply.emplace_back(p, p + sizeof r);
        }
        cb(reply);
    }
    void memDataForPid(int32_t, uint64_t address, uint32_t size, std::function<void(OptData)> cb) override {
        ++reads;
        largest = std::max(largest.load(), size);
        auto found = contents.upper_bound(address);
        if (size > kMaxReply || found == contents.begin())
            return cb(std::nullopt);
        --found;
        const uint64_t offset = address - found->first;
        if (offset + size > found->second.size())
            return cb(std::nullopt);
        const char* at = found->second.data() + offset;
        cb(ns::Bytes(at, at + size));
    }
};

TEST(MemoryPage, WhatTheAppCannotReadComesFromTheService) {
    proctest::FakeProxyScope scope; // puts the usual proxy back when the test ends
    auto service = std::make_shared<RegionService>();
    LocalProcManager::setProxySource([service] { return std::static_pointer_cast<QXKXpcPS>(service); });
    // Addresses no process of this machine maps, so that the app's own reads fail. The third region cannot be
    // had at all; the fourth is larger than one reply, with the searched text across the pieces' border.
    const uint32_t large = (80u << 20);
    service->regions = {region(0x100000, 16, 3, "/lib/a.so"), region(0x200000, 16, 3),
                        region(0x300000, 16, 3), region(0x10000000, large, 3)};
    service->contents = {{0x100000, std::string("....needle......")}, {0x200000, std::string(16, '.')}};
    std::string& big = service->contents[0x10000000];
    big.assign(large, 'x');
    big.replace(RegionService::kMaxReply - 3, 6, "needle");
    PageFixture f;
    int ownCalls = 0;
    QXKProcInfoMemoryController::regionSource() = [&ownCalls](int32_t, uint64_t, ulumex_mmblock_info*) {
        ++ownCalls;
        return -1;
    };
    f.page.setProc(processOf(int32_t(::getpid())));
    ASSERT_TRUE(f.waitLoad(1));
    EXPECT_EQ(ownCalls, 1);
    EXPECT_EQ(service->lists.load(), 1);
    EXPECT_EQ(f.column("address"), (std::vector<std::string>{"0000000000100000", "0000000000200000",
                                                             "0000000000300000", "0000000010000000"}));
    EXPECT_EQ(f.column("path"), (std::vector<std::string>{"/lib/a.so", "", "", ""}));

    const QString string = QString::fromUtf8(QXKProcInfoMemoryController::kStringType);
    f.search(string, QStringLiteral("needle"));
    EXPECT_EQ(f.column("address"), (std::vector<std::string>{"0000000000100000", "0000000010000000"}));
    const int asked = service->reads.load();
    EXPECT_EQ(asked, 5); // one request per small region, the large one in two pieces
    EXPECT_LE(service->largest.load(), RegionService::kMaxReply);
    f.search(string, QStringLiteral("...."));
    EXPECT_EQ(f.column("address"), (std::vector<std::string>{"0000000000100000", "0000000000200000"}));
    EXPECT_EQ(service->reads.load(), asked + 1); // only the region that had no bytes is asked again
}

// A service that drops its next `silent` requests for bytes unanswered, as a link that lost them would.
class SilentService : public RegionService {
  public:
    std::atomic<int> silent{0};
    void memDataForPid(int32_t pid, uint64_t address, uint32_t size,
                       std::function<void(OptData)> cb) override {
        if (silent > 0) {
            --silent;
            ++reads;
            return;
        }
        RegionService::memDataForPid(pid, address, size, cb);
    }
};

// Restores the page's wait for the service when a test ends.
struct ShortServiceWait {
    std::chrono::milliseconds was = QXKProcInfoMemoryController::serviceWait();
    ShortServiceWait() { QXKProcInfoMemoryController::serviceWait() = std::chrono::milliseconds(200); }
    ~ShortServiceWait() { QXKProcInfoMemoryController::serviceWait() = was; }
};

TEST(MemoryPage, AServiceThatDoesNotAnswerIsWaitedForOnceAndTheSearchSaysSo) {
    proctest::FakeProxyScope scope;
    ShortServiceWait shortWait;
    auto service = std::make_shared<SilentService>();
    service->silent = 1000;
    LocalProcManager::setProxySource([service] { return std::static_pointer_cast<QXKXpcPS>(service); });
    // Four regions at addresses no process of this machine maps: only the service could read them.
    service->regions = {region(0x100000, 16, 3), region(0x200000, 16, 3), region(0x300000, 16, 3),
                        region(0x400000, 16, 3)};
    PageFixture f;
    QXKProcInfoMemoryController::regionSource() = [](int32_t, uint64_t, ulumex_mmblock_info*) { return -1; };
    f.page.setProc(processOf(int32_t(::getpid())));
    ASSERT_TRUE(f.waitLoad(1));
    ASSERT_EQ(f.shownRows(), 4);
    const QString string = QString::fromUtf8(QXKProcInfoMemoryController::kStringType);
    const QString four = QXKProcInfoMemoryController::serviceNoteText(4);
    EXPECT_EQ(four, QStringLiteral("服务不可用，4 个内存区域未被搜索"));

    // The first region waits for the service once; the other three do not ask it. The page says so.
    f.search(string, QStringLiteral("needle"));
    EXPECT_EQ(service->reads.load(), 1);
    EXPECT_EQ(f.shownRows(), 0);
    EXPECT_TRUE(f.page.serviceNote->isVisible());
    EXPECT_EQ(f.page.serviceNote->text(), four);
    // The give-up lasts for its search only: the next one asks again, waits once and says so again; without a
    // search the note goes.
    f.search(string, QStringLiteral("needles"));
    EXPECT_EQ(service->reads.load(), 2);
    EXPECT_EQ(f.page.serviceNote->text(), four);
    f.search(string, QString());
    EXPECT_FALSE(f.page.serviceNote->isVisible());

    // The service answers again. A region's dump asks it, whatever the searches found of it.
    service->silent = 0;
    service->contents = {{0x100000, std::string("....needle......")},
                         {0x200000, std::string("0123456789abcdef")}};
    QXKProcInfoMemoryController::protectionOff() = [] { return true; };
    const std::string folder = ns::temporaryDirectory();
    ASSERT_FALSE(folder.empty());
    const std::string dumpPath = folder + "/service-region.bin";
    QXKProcInfoMemoryController::savePanel() = [&](QWidget*, std::function<void(QString)> done) {
        done(QString::fromStdString(dumpPath));
    };
    const uint64_t actions = f.page.actionsDone();
    f.page.dumpRegion(QXKProcInfoMemoryController::blockOf(*(*f.page.originDatas)[1]));
    ASSERT_TRUE(QTest::qWaitFor([&] { return f.page.actionsDone() > actions; }, 10000));
    EXPECT_TRUE(f.alerts.empty());
    EXPECT_EQ(readAll(dumpPath), "0123456789abcdef");
    ::unlink(dumpPath.c_str());
    EXPECT_EQ(service->reads.load(), 3);
    // And the next search asks it for every region without bytes, and finds what it holds.
    f.search(string, QStringLiteral("needle"));
    EXPECT_EQ(service->reads.load(), 6);
    EXPECT_EQ(f.column("address"), std::vector<std::string>{"0000000000100000"});
    EXPECT_FALSE(f.page.serviceNote->isVisible());

    // No connection at all: nothing is waited for, and the page says the same. (The first two regions'
    // bytes are kept: only the two others needed the service.)
    LocalProcManager::setProxySource([] { return std::shared_ptr<QXKXpcPS>(); });
    f.search(string, QStringLiteral("needle."));
    EXPECT_EQ(service->reads.load(), 6);
    EXPECT_EQ(f.page.serviceNote->text(), QXKProcInfoMemoryController::serviceNoteText(2));
    EXPECT_TRUE(f.page.serviceNote->isVisible());
    for (bool dark : {false, true}) {
        setAppearance(dark);
        save(f.page.view(), dark ? "memory-service-gone-dark" : "memory-service-gone-light");
    }
    setAppearance(false);
}

// A search pass that is still waiting for a silent service when the search changes ends without a word: it
// neither shows its rows and note for a search no longer typed, nor refuses the service to the pass after it.
TEST(MemoryPage, ASearchThatEndsLateLeavesTheNextOneAlone) {
    proctest::FakeProxyScope scope;
    ShortServiceWait shortWait;
    auto service = std::make_shared<SilentService>();
    LocalProcManager::setProxySource([service] { return std::static_pointer_cast<QXKXpcPS>(service); });
    service->regions = {region(0x100000, 16, 3), region(0x200000, 16, 3), region(0x300000, 16, 3),
                        region(0x400000, 16, 3)};
    service->contents = {{0x100000, std::string("....needle......")}};
    PageFixture f;
    QXKProcInfoMemoryController::regionSource() = [](int32_t, uint64_t, ulumex_mmblock_info*) { return -1; };
    f.page.setProc(processOf(int32_t(::getpid())));
    ASSERT_TRUE(f.waitLoad(1));
    auto settled = [&](uint64_t passes) {
        return QTest::qWaitFor(
            [&] {
                return f.page.contentPassesDone() >= passes && f.page.passesShown() == f.page.passesStarted();
            },
            10000);
    };

    f.page.popUpBtn->setCurrentText(QString::fromUtf8(QXKProcInfoMemoryController::kStringType));
    auto asked = [&](int reads) {
        return QTest::qWaitFor([&] { return service->reads.load() >= reads; }, 10000);
    };

    // A word typed and cleared while the service does not answer: the whole table, and no note.
    service->silent = 1;
    uint64_t passes = f.page.contentPassesDone();
    f.page.searchField->setText(QStringLiteral("needle"));
    ASSERT_TRUE(asked(1));
    f.page.searchField->setText(QString());
    ASSERT_TRUE(settled(passes + 1));
    EXPECT_EQ(service->reads.load(), 1);
    EXPECT_EQ(f.shownRows(), 4);
    EXPECT_FALSE(f.page.serviceNote->isVisible());

    // Another process shown while a search for the first one waits: the service is asked for the new one's
    // regions after the old pass gave up, and answers.
    service->silent = 1;
    passes = f.page.contentPassesDone();
    f.page.searchField->setText(QStringLiteral("needle"));
    ASSERT_TRUE(asked(2));
    f.page.setProc(processOf(int32_t(::getppid())));
    ASSERT_TRUE(f.waitLoad(2));
    ASSERT_TRUE(settled(passes + 2));
    EXPECT_EQ(service->reads.load(), 1 + 1 + 4);
    EXPECT_EQ(f.column("address"), std::vector<std::string>{"0000000000100000"});
    EXPECT_FALSE(f.page.serviceNote->isVisible());
}

// A service that holds back the region list of one pid and never answers the bytes of one region.
class HoldingService : public RegionService {
  public:
    std::atomic<int32_t> heldPid{-1};
    std::atomic<uint64_t> silentAt{0};
    void mmblkInfoForPid(int32_t pid, std::function<void(DataList)> cb) override {
        if (pid != heldPid)
            RegionService::mmblkInfoForPid(pid, std::move(cb));
    }
    void memDataForPid(int32_t pid, uint64_t address, uint32_t size,
                       std::function<void(OptData)> cb) override {
        if (address == silentAt) {
            ++reads;
            return;
        }
        RegionService::memDataForPid(pid, address, size, std::move(cb));
    }
};

// Another process selected: the regions of the one before go at once, while the new one's list is held back
// or when the link loses its request, so that none of them is shown or offered to dump under the new one;
// a search still reading them ends and shows nothing.
TEST(MemoryPage, AnotherProcessNeverShowsTheRegionsOfTheOneBefore) {
    proctest::FakeProxyScope scope;
    ShortServiceWait shortWait;
    auto service = std::make_shared<HoldingService>();
    LocalProcManager::setProxySource([service] { return std::static_pointer_cast<QXKXpcPS>(service); });
    service->regions = {region(0x100000, 16, 3), region(0x200000, 16, 3)};
    service->contents = {{0x100000, std::string("....needle......")}};
    PageFixture f;
    QXKProcInfoMemoryController::regionSource() = [](int32_t, uint64_t, ulumex_mmblock_info*) { return -1; };
    const int32_t a = int32_t(::getpid()), b = int32_t(::getppid());
    auto nothingOfA = [&] {
        EXPECT_EQ(f.shownRows(), 0);
        QMenu menu;
        f.page.menuNeedsUpdate(&menu, 0, 0);
        EXPECT_TRUE(menu.isEmpty());
    };
    f.page.setProc(processOf(a));
    ASSERT_TRUE(f.waitLoad(1));
    ASSERT_EQ(f.shownRows(), 2);

    // A search over A waits for the second region when B is selected, and B's list is held back.
    service->silentAt = 0x200000;
    service->heldPid = b;
    f.page.popUpBtn->setCurrentText(QString::fromUtf8(QXKProcInfoMemoryController::kStringType));
    const uint64_t passes = f.page.contentPassesDone();
    f.page.searchField->setText(QStringLiteral("needle"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return service->reads.load() >= 2; }, 10000));
    f.page.setProc(processOf(b));
    nothingOfA();
    ASSERT_TRUE(QTest::qWaitFor([&] { return f.page.contentPassesDone() > passes; }, 10000));
    QTest::qWait(50);
    nothingOfA();
    EXPECT_FALSE(f.page.serviceNote->isVisible());
    for (bool dark : {false, true}) {
        setAppearance(dark);
        save(f.page.view(), dark ? "memory-another-process-dark" : "memory-another-process-light");
    }
    setAppearance(false);

    // Back to A, then B over a link that loses the request: the load ends, with no rows.
    f.page.searchField->setText(QString());
    service->heldPid = -1;
    f.page.setProc(processOf(a));
    ASSERT_TRUE(f.waitLoad(3));
    ASSERT_EQ(f.shownRows(), 2);
    proctest::LossyLink::install(service, {b});
    f.page.setProc(processOf(b));
    nothingOfA();
    ASSERT_TRUE(f.waitLoad(4));
    nothingOfA();
}

TEST(MemoryPage, EachPageReadsThroughTheServiceOnItsOwn) {
    proctest::FakeProxyScope scope;
    ShortServiceWait shortWait;
    auto service = std::make_shared<SilentService>();
    LocalProcManager::setProxySource([service] { return std::static_pointer_cast<QXKXpcPS>(service); });
    service->regions = {region(0x100000, 16, 3)};
    service->contents = {{0x100000, std::string("....needle......")}};
    PageFixture a, b;
    QXKProcInfoMemoryController::regionSource() = [](int32_t, uint64_t, ulumex_mmblock_info*) { return -1; };
    a.page.setProc(processOf(int32_t(::getpid())));
    b.page.setProc(processOf(int32_t(::getpid())));
    ASSERT_TRUE(a.waitLoad(1));
    ASSERT_TRUE(b.waitLoad(1));

    // A region made elsewhere reads only what the app can read: pages being there changes nothing.
    MemBlock elsewhere(region(0x100000, 16, 3), int32_t(::getpid()));
    EXPECT_FALSE(elsewhere.readKept());
    EXPECT_EQ(service->reads.load(), 0);

    // One page gives up on a service that went silent; the other still asks it, and finds its answer.
    const QString string = QString::fromUtf8(QXKProcInfoMemoryController::kStringType);
    service->silent = 1;
    b.search(string, QStringLiteral("needle"));
    EXPECT_EQ(b.shownRows(), 0);
    EXPECT_TRUE(b.page.serviceNote->isVisible());
    a.search(string, QStringLiteral("needle"));
    EXPECT_EQ(a.column("address"), std::vector<std::string>{"0000000000100000"});
    EXPECT_FALSE(a.page.serviceNote->isVisible());
    EXPECT_EQ(service->reads.load(), 2);
}

// A service that holds its first answer until the test lets it go, then answers zeros at once.
class HeldFirstRead : public proctest::FakeProxy {
  public:
    std::atomic<int> reads{0};
    std::atomic<bool> released{false};
    void memDataForPid(int32_t, uint64_t, uint32_t size, std::function<void(OptData)> cb) override {
        if (++reads == 1)
            while (!released)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        cb(ns::Bytes(size, 0));
    }
};

// A region too large to keep, searched window by window through the service: a search that a newer word
// ended reads no further window, while it runs and after.
TEST(MemoryPage, AnEndedSearchReadsNoFurther) {
    proctest::FakeProxyScope scope;
    auto service = std::make_shared<HeldFirstRead>();
    LocalProcManager::setProxySource([service] { return std::static_pointer_cast<QXKXpcPS>(service); });
    // Memory of this process that it cannot read itself: every window goes to the service.
    constexpr size_t size = size_t(512) << 20;
    void* at = ::mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(at, MAP_FAILED);
    struct Unmap {
        void* at;
        ~Unmap() { ::munmap(at, size); }
    } unmap{at};
    PageFixture f;
    struct Release { // before the page goes, which waits for its passes
        HeldFirstRead& service;
        ~Release() { service.released = true; }
    } release{*service};
    const uint64_t address = reinterpret_cast<uint64_t>(at);
    QXKProcInfoMemoryController::regionSource() = [address](int32_t, uint64_t from, ulumex_mmblock_info* m) {
        if (from > address)
            return -1;
        *m = region(address, uint32_t(size), 3);
        return 0;
    };
    f.page.setProc(processOf(int32_t(::getpid())));
    ASSERT_TRUE(f.waitLoad(1));
    ASSERT_EQ(f.shownRows(), 1);

    // "41" is looked for in the first window; one more digit is no byte at all, and ends that search.
    const uint64_t passes = f.page.contentPassesDone();
    f.page.searchField->setText(QStringLiteral("41"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return service->reads.load() == 1; }, 10000));
    f.page.searchField->setText(QStringLiteral("414"));
    service->released = true;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return f.page.contentPassesDone() >= passes + 2 && f.page.passesShown() == f.page.passesStarted(); },
        10000));
    EXPECT_EQ(f.shownRows(), 0);
    // A pass that read on would ask again at once.
    EXPECT_FALSE(QTest::qWaitFor([&] { return service->reads.load() > 1; }, 300));
    EXPECT_EQ(service->reads.load(), 1);
}

// The bytes a page keeps stay within its budget: regions past it are searched window by window and found
// all the same. A word that gives no bytes to look for reads nothing at all.
TEST(MemoryPage, KeptRegionBytesStayWithinTheBudget) {
    const uint64_t budget = QXKProcInfoMemoryController::keptBudget();
    struct Restore {
        uint64_t was;
        ~Restore() { QXKProcInfoMemoryController::keptBudget() = was; }
    } restore{budget};
    QXKProcInfoMemoryController::keptBudget() = uint64_t(8) << 20;
    // Four regions of 4 MiB of this process; the last one holds the word.
    constexpr size_t kRegion = size_t(4) << 20;
    std::vector<uint8_t> memory(4 * kRegion + 4096, '.');
    const uint64_t first = (reinterpret_cast<uint64_t>(memory.data()) + 4095) / 4096 * 4096;
    const std::string word = "BUDGET-WORD";
    std::memcpy(reinterpret_cast<void*>(first + 3 * kRegion + kRegion / 2), word.data(), word.size());
    {
        PageFixture f;
        QXKProcInfoMemoryController::regionSource() = [first](int32_t, uint64_t from, ulumex_mmblock_info* m) {
            const uint64_t at = std::max(from, first);
            if (at >= first + 4 * kRegion)
                return -1;
            *m = region(at, uint32_t(kRegion), 3);
            return 0;
        };
        f.page.setProc(processOf(int32_t(::getpid())));
        ASSERT_TRUE(f.waitLoad(1));
        ASSERT_EQ(f.shownRows(), 4);
        const uint64_t made = KeptBytes::made();
        f.search(QString::fromUtf8(QXKProcInfoMemoryController::kStringType), QString::fromStdString(word));
        EXPECT_LE(KeptBytes::made() - made, 2u);
        char last[17];
        std::snprintf(last, sizeof last, "%016llx", static_cast<unsigned long long>(first + 3 * kRegion));
        EXPECT_EQ(f.column("address"), std::vector<std::string>{last});
    }

    // Half a byte of hexadecimal: the service is never asked for the region the app cannot read.
    proctest::FakeProxyScope scope;
    auto service = std::make_shared<RegionService>();
    LocalProcManager::setProxySource([service] { return std::static_pointer_cast<QXKXpcPS>(service); });
    service->regions = {region(0x100000, 16, 3)};
    service->contents = {{0x100000, std::string("....needle......")}};
    PageFixture f;
    QXKProcInfoMemoryController::regionSource() = [](int32_t, uint64_t, ulumex_mmblock_info*) { return -1; };
    f.page.setProc(processOf(int32_t(::getpid())));
    ASSERT_TRUE(f.waitLoad(1));
    f.search(QString::fromUtf8(QXKProcInfoMemoryController::kBinaryType), QStringLiteral("4"));
    EXPECT_EQ(f.shownRows(), 0);
    EXPECT_EQ(service->reads.load(), 0);
}
