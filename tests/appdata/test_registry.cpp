// The process registry's merge rules and look-ups, the client's reply decoders and the
// callback object, without a service.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <thread>

#include "Fixtures.h"
#include "LocalMap.h"
#include "LocalProcManager.h"
#include "OCUtil.h"
#include "TestDirs.h"
#include "XPCClient.h"
#include "dispatch/Queue.h"
#include "foundation/NotificationCenter.h"
#include "foundation/Settings.h"

using Proc = LocalProcManager::ProcPtr;

namespace {

Proc proc(int32_t pid, double start, double end = 0, const char* path = "/bin/x") {
    auto p = std::make_shared<QXKProcess>();
    p->setPid(pid);
    p->setStartTime(start);
    p->setEndTime(end);
    p->setPath(std::string(path));
    return p;
}

// Counts posts of a notification on the posting thread.
struct PostCounter {
    std::atomic<int> n{0};
    std::any last;
    std::mutex m;
    ns::NotificationCenter::Token token;
    explicit PostCounter(const std::string& name) {
        token = ns::NotificationCenter::defaultCenter().addObserver(name, nullptr,
                                                                    [this](const ns::Notification& note) {
                                                                        std::lock_guard<std::mutex> lk(m);
                                                                        last = note.object;
                                                                        ++n;
                                                                    });
    }
    ~PostCounter() { ns::NotificationCenter::defaultCenter().removeObserver(token); }
};

size_t historySize(LocalProcManager& m, int32_t pid) {
    std::lock_guard<std::mutex> lk(m.lock);
    auto it = m.allProcsDic.find(pid);
    return it == m.allProcsDic.end() ? 0 : it->second.size();
}

Proc live(LocalProcManager& m, int32_t pid) {
    std::lock_guard<std::mutex> lk(m.lock);
    auto it = m.procDic.find(pid);
    return it == m.procDic.end() ? nullptr : it->second;
}

} // namespace

TEST(ProcessRegistry, MergesKeepOneHistoryEntryPerStartAndUpdateTheLiveRecordInPlace) {
    auto m = LocalProcManager::make();
    auto first = proc(10, 100);
    m->update(first);
    EXPECT_EQ(live(*m, 10), first);
    EXPECT_EQ(m->allProcsDic[10].front(), first); // the same object in both tables

    // Same start, other values: the history does not grow, the live record takes the values.
    m->update(proc(10, 100, 0, "/bin/renamed"));
    EXPECT_EQ(historySize(*m, 10), 1u);
    EXPECT_EQ(live(*m, 10), first);
    EXPECT_EQ(first->path(), "/bin/renamed");

    // An ended record for a pid that is not live goes to the history only.
    m->update(proc(20, 50, 60));
    EXPECT_EQ(live(*m, 20), nullptr);
    EXPECT_EQ(historySize(*m, 20), 1u);

    // The end of the live process: it leaves the live table; its history entry was live and
    // stays as it was.
    m->update(proc(10, 100, 130));
    EXPECT_EQ(live(*m, 10), nullptr);
    EXPECT_EQ(historySize(*m, 10), 1u);
    EXPECT_EQ(first->endTime(), 0);

    // A NaN end counts as ended.
    m->update(proc(30, 10));
    m->update(proc(30, 10, std::nan("")));
    EXPECT_EQ(live(*m, 30), nullptr);
}

TEST(ProcessRegistry, AReusedPidEndsAndKeepsTheEarlierProcess) {
    auto m = LocalProcManager::make();
    auto a = proc(10, 100, 0, "/bin/first");
    m->update(a);
    auto b = proc(10, 200, 0, "/bin/second");
    m->update(b);
    ASSERT_EQ(historySize(*m, 10), 2u);
    EXPECT_EQ(live(*m, 10), b);
    EXPECT_EQ(a->path(), "/bin/first");
    EXPECT_EQ(a->startTime(), 100);
    EXPECT_EQ(a->endTime(), 200); // ended no later than the new one started
    EXPECT_EQ(m->find(10, 150, 0, false), a);
    EXPECT_EQ(m->find(10, 250, 0, false), b);
    EXPECT_EQ(m->find(10, 0, 0, true), b);

    // Late news of the earlier process changes nothing of the new one.
    m->update(proc(10, 100, 0, "/bin/stale"));
    EXPECT_EQ(live(*m, 10), b);
    EXPECT_EQ(b->path(), "/bin/second");
    m->update(proc(10, 100, 190));
    EXPECT_EQ(live(*m, 10), b);
    EXPECT_EQ(historySize(*m, 10), 2u);

    // A pid reused after the old process left the table by removePid keeps both too.
    m->update(proc(11, 100, 0, "/bin/one"));
    m->removePid(11);
    m->update(proc(11, 300, 0, "/bin/two"));
    ASSERT_EQ(historySize(*m, 11), 2u);
    EXPECT_EQ(m->allProcsDic[11][0]->path(), "/bin/one");
    EXPECT_EQ(live(*m, 11)->path(), "/bin/two");

    // Only the end of a later process is heard of: the live one ended before it began.
    auto c = proc(12, 100, 0, "/bin/c");
    m->update(c);
    m->update(proc(12, 400, 450, "/bin/d"));
    EXPECT_EQ(live(*m, 12), nullptr);
    ASSERT_EQ(historySize(*m, 12), 2u);
    EXPECT_EQ(c->endTime(), 400);
    EXPECT_EQ(c->path(), "/bin/c");
    EXPECT_EQ(m->find(12, 420, 0, false)->path(), "/bin/d");
    dispatch::drainMain(0);
}

// A child seen by a listing between its fork and its exec, then the exec's record: one process,
// so one history entry, the live record updated in place with the program's values.
TEST(ProcessRegistry, AnExecAfterTheForkWasListedUpdatesTheOneEntry) {
    auto m = LocalProcManager::make();
    auto forked = proc(60, 1700000000.25, 0, "/opt/tests/parent");
    m->update(forked);
    auto exec = proc(60, 1700000000.25, 0, "/usr/bin/sleep");
    exec->setCmdln(std::string("sleep 60"));
    m->procCreated(exec);
    ASSERT_EQ(historySize(*m, 60), 1u);
    EXPECT_EQ(m->allProcsDic[60].front(), forked);
    EXPECT_EQ(live(*m, 60), forked);
    EXPECT_EQ(forked->path(), "/usr/bin/sleep");
    EXPECT_EQ(forked->cmdln(), "sleep 60");
    EXPECT_EQ(forked->endTime(), 0);
    EXPECT_EQ(m->find(60, 1700000001, 0, false), forked);
    dispatch::drainMain(0);
}

TEST(ProcessRegistry, FindMatchesByStartAndEndTime) {
    auto m = LocalProcManager::make();
    m->update(proc(5, 100, 0));
    m->update(proc(5, 100, 150)); // leaves the live table; the history entry keeps end 0
    m->update(proc(6, 100, 200));
    m->update(proc(7, 100, 90)); // an end not after the start counts as running
    struct Case {
        int32_t pid;
        int64_t sec, nsec;
        bool latest;
        double wantStart; // NAN: nothing
    };
    const Case cases[] = {
        {6, 100, 0, false, 100},        {6, 200, 0, false, 100}, {6, 199, 999999999, false, 100},
        {6, 99, 999999999, false, NAN}, {6, 200, 1, false, NAN}, {5, 99, 0, false, NAN},
        {5, 1000, 0, false, 100},       {7, 100, 0, false, 100}, {7, 95, 0, false, NAN},
        {8, 100, 0, false, NAN},        {8, 100, 0, true, NAN},  {6, 0, 0, true, 100},
    };
    for (const auto& c : cases) {
        auto p = m->find(c.pid, c.sec, c.nsec, c.latest);
        if (std::isnan(c.wantStart)) {
            EXPECT_EQ(p, nullptr) << c.pid << " at " << c.sec << "." << c.nsec;
        } else {
            ASSERT_NE(p, nullptr) << c.pid << " at " << c.sec << "." << c.nsec;
            EXPECT_EQ(p->startTime(), c.wantStart);
        }
    }
}

TEST(Registry, FindWhileRecordsAreMerged) {
    // The live record is also the history entry that find() compares: merges rewrite its times in place
    // while another thread looks the process up.
    auto m = LocalProcManager::make();
    m->update(proc(70, 100));
    std::atomic<bool> done{false};
    std::thread merger([&] {
        for (int i = 0; i < 20000; ++i)
            m->update(proc(70, 100, 0, i % 2 ? "/bin/a" : "/bin/b"));
        done = true;
    });
    int looks = 0, found = 0, wrong = 0;
    for (; looks < 20000 || !done; ++looks) {
        const Proc p = m->find(70, 150, 0, false);
        if (p) {
            ++found;
            std::lock_guard<std::mutex> lk(m->lock);
            wrong += p->pid() != 70 || p->startTime() != 100;
        }
    }
    merger.join();
    EXPECT_EQ(found, looks);
    EXPECT_EQ(wrong, 0);
}

TEST(ProcessRegistry, RemovalsAndEndStampsPostOnTheMainQueue) {
    auto m = LocalProcManager::make();
    PostCounter updated(LocalProcManager::kUpdated);
    m->update(proc(40, 100));
    m->removePid(40);
    m->removePid(41); // not held: still posted
    EXPECT_EQ(live(*m, 40), nullptr);
    EXPECT_EQ(m->allProcsDic[40].front()->endTime(), 0);
    EXPECT_EQ(updated.n, 0); // asynchronously, on the main queue
    dispatch::drainMain(0.05);
    EXPECT_EQ(updated.n, 2);

    m->procCreated(proc(42, 100));
    m->procDestroyed(proc(42, 100, 120));
    dispatch::drainMain(0.05);
    EXPECT_EQ(updated.n, 4);
    EXPECT_EQ(live(*m, 42), nullptr);

    // The info panel's quit: the live record is stamped with the time and leaves.
    m->update(proc(43, 100));
    const double before =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    ns::NotificationCenter::defaultCenter().post(LocalProcManager::kDeleteUpdate, int32_t(43));
    ns::NotificationCenter::defaultCenter().post(LocalProcManager::kDeleteUpdate, int32_t(44)); // not live
    ns::NotificationCenter::defaultCenter().post(LocalProcManager::kDeleteUpdate, std::string("43"));
    dispatch::drainMain(0.05);
    EXPECT_EQ(live(*m, 43), nullptr);
    ASSERT_EQ(historySize(*m, 43), 1u);
    EXPECT_GE(m->allProcsDic[43].front()->endTime(), before);
    EXPECT_EQ(historySize(*m, 44), 0u);
    EXPECT_EQ(updated.n, 4); // the stamp posts nothing
}

TEST(ProcessRegistry, WithoutAConnectionReloadsCompleteAtOnce) {
    auto m = LocalProcManager::make();
    PostCounter updated(LocalProcManager::kUpdated);
    EXPECT_EQ(XPCClient::shared()->proxy(), nullptr);
    int completions = 0;
    m->reloadAll([&] { ++completions; });
    EXPECT_EQ(completions, 1);
    EXPECT_EQ(updated.n, 1); // on the calling thread
    m->reload(proc(1, 1), [&] { ++completions; });
    EXPECT_EQ(completions, 1); // nothing sent, no completion
    m->syncPids();
    EXPECT_TRUE(dispatch::drainMain(0.5) >= 1);
    EXPECT_EQ(updated.n, 2);
}

TEST(ReplyDecoders, RecordsOfTheWrongLengthAreSkippedAndTheCallbackRunsOnce) {
    ulumex_thrd_info t{};
    t.addr = 0x1000;
    std::strcpy(t.name, "worker");
    auto good = OCUtil::dataWithUlumex_thrd_info(&t);
    ns::Bytes short79(good.begin(), good.end() - 1);
    int calls = 0;
    XPCClient::decodeThreads({short79, good}, [&](std::vector<ulumex_thrd_info> list) {
        ++calls;
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list[0].addr, 0x1000u);
        EXPECT_STREQ(list[0].name, "worker");
    });
    ulumex_mmblock_info mb{};
    mb.address = 0x2000;
    auto mbd = OCUtil::dataWithUlumex_mmblock_info(&mb);
    ns::Bytes long1049 = mbd;
    long1049.push_back(0);
    XPCClient::decodeMmblocks({mbd, long1049, mbd}, [&](std::vector<ulumex_mmblock_info> list) {
        ++calls;
        ASSERT_EQ(list.size(), 2u);
        EXPECT_EQ(list[1].address, 0x2000u);
    });
    ulumex_fd_info fd{};
    fd.fd = 7;
    XPCClient::decodeFds({OCUtil::dataWithUlumex_fd_info(&fd), ns::Bytes{}},
                         [&](std::vector<ulumex_fd_info> list) {
                             ++calls;
                             ASSERT_EQ(list.size(), 1u);
                             EXPECT_EQ(list[0].fd, 7);
                         });
    XPCClient::decodeFds({}, [&](std::vector<ulumex_fd_info> list) {
        ++calls;
        EXPECT_TRUE(list.empty());
    });
    auto a = proc(3, 30, 0, "/bin/a"), b = proc(4, 40, 0, "/bin/b");
    XPCClient::decodeProcs(
        {ns::Value(a->dictionaryRepresentation()), ns::Value(b->dictionaryRepresentation())},
        [&](XPCClient::ProcList list) {
            ++calls;
            ASSERT_EQ(list.size(), 2u);
            EXPECT_EQ(list[0]->pid(), 3);
            EXPECT_EQ(list[1]->path(), "/bin/b");
            EXPECT_EQ(list[1]->startTime(), 40);
        });
    XPCClient::decodeProcs({}, [&](XPCClient::ProcList list) {
        ++calls;
        EXPECT_TRUE(list.empty());
    });
    EXPECT_EQ(calls, 6);
}

TEST(CallbackObject, HandsEachCallToTheRegistryOrTheStore) {
    XPCClient::Export exp;
    auto store = LocalMap::shared();
    ASSERT_TRUE(store->actionArray) << LocalMap::folder();
    const int64_t before = store->count();
    const uint64_t lostBefore = store->lostCount();
    auto rec = fixture::numbered(77);
    ns::Bytes data(reinterpret_cast<const uint8_t*>(&rec),
                   reinterpret_cast<const uint8_t*>(&rec) + sizeof rec);
    // Data that is not one whole record is not stored, and counts as a lost record.
    exp.monAction(ns::Bytes(data.begin(), data.end() - 1));
    ns::Bytes longer = data;
    longer.push_back(1);
    exp.monAction(longer);
    store->flushReceived();
    EXPECT_EQ(store->count(), before);
    EXPECT_EQ(store->lostCount(), lostBefore + 2);
    exp.monAction(data);
    store->flushReceived();
    ASSERT_EQ(store->count(), before + 1);
    EXPECT_EQ(std::memcmp(store->line(before), &rec, sizeof rec), 0);
    // The service's total since recording started adds to what the store could not keep.
    const uint64_t told = store->lost;
    exp.lostActions(told + 7);
    EXPECT_EQ(store->lostCount(), lostBefore + 2 + 7);
    exp.lostActions(told);

    PostCounter updated(LocalProcManager::kUpdated);
    auto registry = LocalProcManager::shared();
    exp.createNewProc(proc(900001, 5, 0, "/bin/born")->encodedObject());
    EXPECT_EQ(live(*registry, 900001)->path(), "/bin/born");
    exp.destroyProc(proc(900001, 5, 9)->encodedObject());
    EXPECT_EQ(live(*registry, 900001), nullptr);
    exp.createNewProc(ns::Value("not a process"));
    exp.destroyPid(900002); // unknown: nothing changes, still announced
    dispatch::drainMain(0.05);
    EXPECT_EQ(updated.n, 3);

    // Without a connection the reloads end at once.
    exp.loadFinish();
    exp.updated();
    EXPECT_EQ(updated.n, 5);

    PostCounter changed(XPCClientBase::ConnectionChanged());
    exp.onFilterStateChanged(QXKFilterState(2), 7);
    ASSERT_EQ(changed.n, 1);
    auto* pair = std::any_cast<XPCClient::FilterStateChange>(&changed.last);
    ASSERT_NE(pair, nullptr);
    EXPECT_EQ(uint64_t(pair->first), 2u);
    EXPECT_EQ(pair->second, 7);

    testing::internal::CaptureStdout();
    exp.sendMessage("来自服务的消息");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "来自服务的消息\n");
}

TEST(ServiceSocketCheck, OnlyARootSocketInAClosedRootFolderIsTrusted) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to own the socket as root";
    testdirs::Scoped tmp("sock");
    const std::string saved = ns::Settings::shared().socketDir();
    const std::string dir = tmp.path + "/sock";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    ns::Settings::shared().setSocketDir(dir);
    const char* name = "check.service";
    const std::string path = dir + "/" + name;
    EXPECT_FALSE(XPCClient::serviceSocketTrusted(name)); // none there
    int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_TRUE(XPCClient::serviceSocketTrusted(name));
    ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
    EXPECT_FALSE(XPCClient::serviceSocketTrusted(name));
    ASSERT_EQ(chown(path.c_str(), 0, 0), 0);
    ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
    EXPECT_FALSE(XPCClient::serviceSocketTrusted(name));
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    ASSERT_EQ(chown(dir.c_str(), 65534, 0), 0);
    EXPECT_FALSE(XPCClient::serviceSocketTrusted(name));
    close(fd);
    unlink(path.c_str());
    { std::ofstream(path) << "x"; }
    ASSERT_EQ(chown(dir.c_str(), 0, 0), 0);
    EXPECT_FALSE(XPCClient::serviceSocketTrusted(name)); // a plain file
    ns::Settings::shared().setSocketDir(saved);
}
