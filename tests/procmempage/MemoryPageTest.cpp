// The memory page: rows of a walk and their sort, the content search on a live fixture process (its reads off
// the main thread, each region read once), the context menu and its protection gate, the dump and strings
// files, and pictures of the page in light and dark.

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QHeaderView>
#include <QPalette>
#include <QTest>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <sys/mman.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "../proc/FakeProxy.h"
#include "../uikit/DarkPalette.h"
#include "Alert.h"
#include "OCUtil.h"
#include "QXKProcInfoMemoryController.h"
#include "QXSearchFeild.h"
#include "QXTableView.h"
#include "SystemAppearance.h"
#include "Workspace.h"
#include "foundation/Paths.h"

namespace {

std::shared_ptr<QXKProcess> processOf(int32_t pid, double start = 1000) {
    auto p = std::make_shared<QXKProcess>();
    p->setPid(pid);
    p->setStartTime(start);
    return p;
}

ulumex_mmblock_info region(uint64_t address, uint32_t size, uint32_t prot, const char* path = "") {
    ulumex_mmblock_info m;
    std::memset(&m, 0, sizeof m);
    m.address = address;
    m.size = size;
    m.prot = prot;
    m.max_prot = 7;
    m.share_mode = 2;
    std::strncpy(m.path, path, sizeof m.path - 1);
    return m;
}

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The page, shown in a window of its own; the test hooks restored when it goes.
struct PageFixture {
    QXKProcInfoMemoryController page;
    std::vector<QString> alerts;
    std::vector<QString> details; // their informative texts
    std::function<void(QWidget*, std::function<void(QString)>)> panel =
        QXKProcInfoMemoryController::savePanel();
    std::function<bool()> gate = QXKProcInfoMemoryController::protectionOff();
    PageFixture() {
        Alert::setModalHandler([this](Alert& a) {
            alerts.push_back(a.messageText());
            details.push_back(a.informativeText());
            return Alert::firstButtonReturn;
        });
        page.view()->resize(1000, 360);
        page.view()->show();
    }
    ~PageFixture() {
        page.view()->hide();
        Alert::setModalHandler({});
        QXKProcInfoMemoryController::regionSource() = {};
        QXKProcInfoMemoryController::protectionOff() = gate;
        QXKProcInfoMemoryController::savePanel() = panel;
    }
    bool waitLoad(uint64_t n) {
        return QTest::qWaitFor(
            [&] { return page.loadsDone() >= n && page.passesShown() == page.passesStarted(); }, 10000);
    }
    // Types a search and waits for its rows.
    void search(const QString& type, const QString& word) {
        // The type is set with the field empty: a type changed under a word starts a pass of its own, which
        // the next word ends, and that ended pass must not be taken for the word's.
        page.searchField->setText(QString());
        EXPECT_TRUE(QTest::qWaitFor([&] { return page.passesShown() == page.passesStarted(); }, 20000));
        page.popUpBtn->setCurrentText(type);
        EXPECT_TRUE(QTest::qWaitFor([&] { return page.passesShown() == page.passesStarted(); }, 20000));
        const uint64_t passes = page.contentPassesDone();
        page.searchField->setText(word);
        if (!word.isEmpty()) {
            EXPECT_TRUE(QTest::qWaitFor([&] { return page.contentPassesDone() > passes; }, 20000));
        }
        EXPECT_TRUE(QTest::qWaitFor([&] { return page.passesShown() == page.passesStarted(); }, 20000));
    }
    std::vector<std::string> column(const char* key) const {
        std::vector<std::string> out;
        if (page.tableDatas)
            for (const auto& row : *page.tableDatas)
                out.push_back(std::any_cast<std::string>(row->at(key)));
        return out;
    }
    int shownRows() const { return page.tableView->model()->rowCount(); }
};

// The fixture process with its text page of known strings.
struct FixtureChild {
    pid_t pid = -1;
    int hold = -1;
    uint64_t text = 0, textSize = 0;
    FixtureChild() {
        int out[2], in[2];
        if (::pipe(out) != 0 || ::pipe(in) != 0)
            return;
        pid = ::fork();
        if (pid == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::close(in[1]);
            ::close(out[0]);
            ::execl(PROCMEM_FIXTURE, PROCMEM_FIXTURE, "--text-only", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        hold = in[1];
        std::string got;
        char buf[256];
        while (got.find("ready\n") == std::string::npos) {
            const ssize_t n = ::read(out[0], buf, sizeof buf);
            if (n <= 0)
                break;
            got.append(buf, size_t(n));
        }
        ::close(out[0]);
        std::istringstream lines(got);
        std::string name, address, size;
        if (lines >> name >> address >> size && name == "text") {
            text = std::strtoull(address.c_str(), nullptr, 16);
            textSize = std::strtoull(size.c_str(), nullptr, 16);
        }
    }
    ~FixtureChild() {
        if (hold >= 0)
            ::close(hold);
        if (pid > 0) {
            int status = 0;
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
        }
    }
    bool readable() const {
        char probe;
        iovec local{&probe, 1}, remote{reinterpret_cast<void*>(text), 1};
        return pid > 0 && text && ::process_vm_readv(pid, &local, 1, &remote, 1, 0) == 1;
    }
    std::string textHex() const {
        char s[17];
        std::snprintf(s, sizeof s, "%016llx", static_cast<unsigned long long>(text));
        return s;
    }
};

using testui::setAppearance;

void save(QWidget* window, const QString& name) {
    QTest::qWait(150);
    QDir().mkpath(QStringLiteral(PROCMEM_SCREENS));
    const QString path = QStringLiteral(PROCMEM_SCREENS) + "/" + name + ".png";
    EXPECT_TRUE(window->grab().save(path)) << path.toStdString();
}

} // namespace

TEST(MemoryPage, RowsOfTheWalkAndTheirSort) {
    PageFixture f;
    std::vector<uint64_t> asked;
    QXKProcInfoMemoryController::regionSource() = [&asked](int32_t, uint64_t address,
                                                           ulumex_mmblock_info* m) {
        asked.push_back(address);
        const ulumex_mmblock_info regions[] = {region(0x1000, 4096, 5, "/usr/bin/x"),
                                               region(0x7f0000000000, 512, 3), region(0x9000, 0, 1)};
        if (asked.size() > 3)
            return -1;
        *m = regions[asked.size() - 1];
        return 0;
    };
    f.page.setProc(processOf(42));
    ASSERT_TRUE(f.waitLoad(1));
    // The walk stops at the region of size 0, after three calls; the second asks where the first ended.
    EXPECT_EQ(asked, (std::vector<uint64_t>{0, 0x1000 + 4096, 0x7f0000000000 + 512}));
    ASSERT_EQ(f.shownRows(), 2);
    EXPECT_EQ(f.column("address"), (std::vector<std::string>{"0000000000001000", "00007f0000000000"}));
    EXPECT_EQ(f.column("size"), (std::vector<std::string>{"4.00k", "512byte"}));
    EXPECT_EQ(f.column("prot"),
              (std::vector<std::string>{"VM_PROT_READ|VM_PROT_EXECUTE|VM_PROT_DEFAULT|VM_PROT_EXECUTE_ONLY",
                                        "VM_PROT_READ|VM_PROT_WRITE|VM_PROT_DEFAULT"}));
    EXPECT_EQ(f.column("path"), (std::vector<std::string>{"/usr/bin/x", ""}));
    EXPECT_EQ(f.page.tableView->model()->data(f.page.tableView->model()->index(0, 0)).toString(),
              QStringLiteral("0000000000001000"));

    // Size sorts by the byte count; address by its text, which orders as the addresses do.
    const int sizeColumn = 1, addressColumn = 0;
    f.page.headerClicked(sizeColumn);
    EXPECT_EQ(f.column("size"), (std::vector<std::string>{"512byte", "4.00k"}));
    f.page.headerClicked(addressColumn);
    f.page.headerClicked(addressColumn);
    EXPECT_EQ(f.column("address"), (std::vector<std::string>{"00007f0000000000", "0000000000001000"}));

    // The same process again walks nothing; no process empties the table.
    f.page.setProc(processOf(42));
    QTest::qWait(50);
    EXPECT_EQ(asked.size(), 3u);
    f.page.setProc(nullptr);
    ASSERT_TRUE(f.waitLoad(2));
    EXPECT_EQ(f.shownRows(), 0);
}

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

TEST(MemoryPage, SearchPatterns) {
    const QString binary = QString::fromUtf8(QXKProcInfoMemoryController::kBinaryType);
    const QString text = QString::fromUtf8(QXKProcInfoMemoryController::kStringType);
    struct Case {
        QString type, word;
        std::optional<std::string> bytes;
    } cases[] = {
        {text, "abc", std::string("abc")},
        {text, "内存", std::string("\xE5\x86\x85\xE5\xAD\x98")},
        {text, "a b", std::string("a b")},
        {QString(), "ab", std::string("ab")}, // no selection: searched as text
        {binary, "41 42 0a", std::string("AB\n")},
        {binary, "0x4142", std::string("AB")},
        {binary, "4", std::nullopt},  // half a byte
        {binary, "4g", std::nullopt}, // no hexadecimal digit
        {binary, "  ", std::nullopt},
        {text, "", std::nullopt},
    };
    for (const Case& c : cases) {
        auto got = QXKProcInfoMemoryController::searchPattern(c.type, c.word);
        std::optional<std::string> asText;
        if (got)
            asText = std::string(got->begin(), got->end());
        EXPECT_EQ(asText, c.bytes) << c.type.toStdString() << " " << c.word.toStdString();
    }
}

TEST(MemoryPage, ContentSearchOnAFixtureProcess) {
    FixtureChild child;
    if (!child.readable())
        GTEST_SKIP() << "reading another process's memory is not permitted here";
    PageFixture f;
    f.page.setProc(processOf(child.pid));
    ASSERT_TRUE(f.waitLoad(1));
    ASSERT_GT(f.shownRows(), 3);
    const std::vector<std::string> text{child.textHex()};
    const QString binary = QString::fromUtf8(QXKProcInfoMemoryController::kBinaryType);
    const QString string = QString::fromUtf8(QXKProcInfoMemoryController::kStringType);

    // The reads run off the main thread: the search returns before any region was read.
    f.page.popUpBtn->setCurrentText(string);
    const uint64_t passes = f.page.contentPassesDone();
    f.page.searchField->setText(QStringLiteral("BLACK-JADE-1024"));
    EXPECT_EQ(f.page.contentPassesDone(), passes);
    ASSERT_TRUE(QTest::qWaitFor([&] { return f.page.contentPassesDone() > passes; }, 20000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return f.page.passesShown() == f.page.passesStarted(); }, 20000));
    EXPECT_EQ(f.column("address"), text);

    // The kept bytes serve the next searches: no region is read again.
    MemBlockPtr block = QXKProcInfoMemoryController::blockOf(*f.page.tableDatas->front());
    const MemBlock::Data kept = block->data();
    ASSERT_TRUE(kept);
    f.search(binary, QStringLiteral("42 4C 41 43 4B 2D 4A 41 44 45"));
    EXPECT_EQ(f.column("address"), text);
    f.search(string, QStringLiteral("内存"));
    EXPECT_TRUE(f.column("address").empty()); // the text holds 内存 as UTF-16 and GB2312, not as UTF-8
    f.search(string, QString::fromUtf8("H\0I\0D\0D\0E\0N", 11));
    EXPECT_EQ(f.column("address"), text);
    EXPECT_EQ(block->data(), kept);
    f.search(string, QStringLiteral("no such text in the fixture"));
    EXPECT_EQ(f.shownRows(), 0);

    // Clearing the search shows every region again, in the current sort.
    const size_t all = f.page.originDatas->size();
    f.page.headerClicked(1);
    f.search(string, QString());
    EXPECT_EQ(size_t(f.shownRows()), all);
    std::vector<uint32_t> sizes;
    for (const auto& row : *f.page.tableDatas)
        sizes.push_back(std::any_cast<uint32_t>(row->at("size_order")));
    EXPECT_TRUE(std::is_sorted(sizes.begin(), sizes.end()));

    for (bool dark : {false, true}) {
        setAppearance(dark);
        f.search(string, QStringLiteral("BLACK-JADE"));
        save(f.page.view(), dark ? "memory-search-dark" : "memory-search-light");
        f.search(string, QString());
        save(f.page.view(), dark ? "memory-dark" : "memory-light");
    }
    setAppearance(false);
}

TEST(MemoryPage, MenuGateAndFiles) {
    FixtureChild child;
    if (!child.readable())
        GTEST_SKIP() << "reading another process's memory is not permitted here";
    PageFixture f;
    f.page.setProc(processOf(child.pid));
    ASSERT_TRUE(f.waitLoad(1));
    int textRow = -1;
    for (int i = 0; i < f.shownRows(); ++i)
        if (f.column("address")[size_t(i)] == child.textHex())
            textRow = i;
    ASSERT_GE(textRow, 0);
    MemBlockPtr block = QXKProcInfoMemoryController::blockOf(*(*f.page.tableDatas)[size_t(textRow)]);

    // Outside the rows the menu is empty; on a region it offers the dump, then the strings.
    QMenu menu;
    f.page.menuNeedsUpdate(&menu, f.shownRows(), 0);
    EXPECT_TRUE(menu.isEmpty());
    f.page.menuNeedsUpdate(&menu, textRow, 9);
    EXPECT_TRUE(menu.isEmpty());
    f.page.menuNeedsUpdate(&menu, textRow, 0);
    ASSERT_EQ(menu.actions().size(), 2);
    EXPECT_EQ(menu.actions()[0]->text(), QStringLiteral("内存转存"));
    EXPECT_EQ(menu.actions()[1]->text(), QStringLiteral("提取字符串"));

    // With protection on, both show the alert and read nothing.
    QXKProcInfoMemoryController::protectionOff() = [] { return false; };
    menu.actions()[0]->trigger();
    menu.actions()[1]->trigger();
    ASSERT_TRUE(QTest::qWaitFor([&] { return f.alerts.size() == 2; }, 30000));
    EXPECT_EQ(f.alerts[0], QStringLiteral("使用此功能需关闭系统完整性保护(SIP)"));
    EXPECT_EQ(f.alerts[1], f.alerts[0]);
    EXPECT_FALSE(block->data());
    f.alerts.clear();

    // With protection off: the dump replaces a larger file with exactly the region's bytes.
    QXKProcInfoMemoryController::protectionOff() = [] { return true; };
    const std::string folder = ns::temporaryDirectory();
    ASSERT_FALSE(folder.empty());
    const std::string dumpPath = folder + "/region.bin";
    std::ofstream(dumpPath) << std::string(3 * child.textSize, 'z');
    QXKProcInfoMemoryController::savePanel() = [&](QWidget*, std::function<void(QString)> done) {
        done(QString::fromStdString(dumpPath));
    };
    f.page.menuNeedsUpdate(&menu, textRow, 0);
    uint64_t actions = f.page.actionsDone();
    menu.actions()[0]->trigger();
    ASSERT_TRUE(QTest::qWaitFor([&] { return f.page.actionsDone() > actions; }, 10000));
    std::string reference(child.textSize, '\0');
    iovec local{reference.data(), reference.size()},
        remote{reinterpret_cast<void*>(child.text), reference.size()};
    ASSERT_EQ(::process_vm_readv(child.pid, &local, 1, &remote, 1, 0), ssize_t(reference.size()));
    EXPECT_EQ(readAll(dumpPath), reference);
    ASSERT_TRUE(block->data()); // read once and kept

    // The strings file lies in the private temporary folder, named by the address, and opens once written.
    std::vector<QUrl> opened;
    Workspace::setOpener([&opened](const QUrl& url) {
        opened.push_back(url);
        return true;
    });
    actions = f.page.actionsDone();
    menu.actions()[1]->trigger();
    ASSERT_TRUE(QTest::qWaitFor([&] { return f.page.actionsDone() > actions; }, 10000));
    Workspace::setOpener({});
    const std::string stringsPath =
        folder + (folder.back() == '/' ? "" : "/") + std::to_string(child.text) + ".txt";
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].toLocalFile().toStdString(), stringsPath);
    const std::string lines = readAll(stringsPath);
    EXPECT_EQ(lines.rfind("[ASCII] 0X0000000000000010: BLACK-JADE-1024\n", 0), 0u) << lines;
    EXPECT_NE(lines.find("[UNICODE] 0X0000000000000100: 内存字符串\n"), std::string::npos) << lines;
    EXPECT_TRUE(f.alerts.empty());

    // With no program to open text files the user is told so, and where the strings are.
    Workspace::setOpener([](const QUrl&) { return false; });
    menu.actions()[1]->trigger();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !f.alerts.empty(); }, 10000));
    Workspace::setOpener({});
    EXPECT_EQ(f.alerts, std::vector<QString>{QStringLiteral("无法打开字符串文件")});
    EXPECT_TRUE(f.details.back().contains(QString::fromStdString(stringsPath)))
        << f.details.back().toStdString();
    f.alerts.clear();

    // A region that cannot be read: the alert, and no file.
    auto unreadable = std::make_shared<MemBlock>(region(0x1000, 4096, 0), child.pid);
    QXKProcInfoMemoryController::savePanel() = [&](QWidget*, std::function<void(QString)>) {
        ADD_FAILURE() << "the save panel opened for an unreadable region";
    };
    actions = f.page.actionsDone();
    f.page.dumpRegion(unreadable);
    f.page.extractStrings(unreadable);
    ASSERT_TRUE(QTest::qWaitFor([&] { return f.page.actionsDone() >= actions + 2; }, 10000));
    EXPECT_EQ(f.alerts,
              (std::vector<QString>{QStringLiteral("内存读取失败"), QStringLiteral("内存读取失败")}));
    EXPECT_FALSE(QFile::exists(QString::fromStdString(folder + "/4096.txt")));
    ::unlink(dumpPath.c_str());
    ::unlink(stringsPath.c_str());
}
