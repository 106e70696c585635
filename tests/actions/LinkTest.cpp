// The activity page at the app's end of a real link, with a stand-in service at the other end in this
// process: a burst of records is taken in on the connection's queue and stored while the main thread is held,
// and the table learns of it in a few updates; the number of records that the service reports lost shows on
// the page, with the records the app itself could not keep, from the start of recording or the last clear on;
// after a stop, the table and the counters follow the records still on their way into the store until all
// are in, those the store could not write counted as lost.

#include <QApplication>
#include <QTest>

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <future>
#include <thread>

#include "ActionsScenes.h"
#include "Alert.h"
#include "FakeProxy.h"
#include "Fixtures.h"
#include "LocalMap.h"
#include "NSSegmentedControl.h"
#include "QXKATableController.h"
#include "TarvexP.h"
#include "VNTActionController.h"
#include "ViewFixtures.h"
#include "XPCClient.h"
#include "foundation/NotificationCenter.h"
#include "xpc/Listener.h"

namespace {

using views::settle;
using views::waitFor;

// The stand-in service: answers the recording requests (yes), and can say something on the link just before
// its answer to a start.
struct StandIn : views::FakeService<QXKXpcPSExported> {
    std::function<void()> beforeStartAnswer;
    void recorder(bool on, std::function<void(bool, OptError)> cb) override {
        if (on && beforeStartAnswer)
            beforeStartAnswer();
        FakeService::recorder(on, std::move(cb));
    }
};

// Counts the work handed to the main thread from other threads (queued calls).
struct QueuedCalls : QObject {
    std::atomic<int> n{0};
    bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() == QEvent::MetaCall)
            ++n;
        return false;
    }
};

ns::Bytes bytesOf(const qxk_uvetra_moninfo& r) {
    const auto* b = reinterpret_cast<const uint8_t*>(&r);
    return ns::Bytes(b, b + sizeof r);
}

class PageOverTheLink : public ::testing::Test {
  protected:
    void SetUp() override {
        registerActionsScenes();
        Alert::setModalHandler([](Alert&) { return Alert::firstButtonReturn; });
        store = LocalMap::shared();
        ASSERT_TRUE(store->actionArray);
        store->clear(nullptr);
        store->save = true;
        store->resetLost();

        service = std::make_shared<StandIn>();
        std::promise<xpc::ConnectionPtr> accepted;
        listener = xpc::Listener::machService("cn.morvane.Tarvex.test.pagelink");
        listener->setDelegate([&](const xpc::ConnectionPtr& c) {
            c->setExportedInterface(QXKXpcPS::interface());
            c->setExportedObject(service);
            c->setRemoteObjectInterface(TarvexP::interface());
            c->resume();
            accepted.set_value(c);
            return true;
        });
        ASSERT_TRUE(listener->resume());
        // The app's end: the app's own callback object hands the service's calls to the store.
        client = xpc::Connection::machService("cn.morvane.Tarvex.test.pagelink");
        client->setRemoteObjectInterface(QXKXpcPS::interface());
        client->setExportedInterface(TarvexP::interface());
        client->setExportedObject(std::make_shared<XPCClient::Export>());
        client->resume();
        std::promise<void> up;
        QXKXpcPSProxy(client->remoteObjectProxy()).isFilterRuning([&](bool) { up.set_value(); });
        ASSERT_EQ(up.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
        server = accepted.get_future().get();
        app = std::make_unique<TarvexPProxy>(server->remoteObjectProxy());
        VNTActionController::setProxySource(
            [c = client] { return std::make_shared<QXKXpcPSProxy>(c->remoteObjectProxy()); });

        page = new VNTActionController();
        page->view()->resize(1000, 600);
        page->view()->show();
        settle();
        ASSERT_TRUE(page->tableController);
    }
    void TearDown() override {
        delete page.data();
        VNTActionController::setProxySource({});
        Alert::setModalHandler({});
        app.reset();
        if (client)
            client->invalidate();
        if (server)
            server->invalidate();
        if (listener)
            listener->invalidate();
        settle();
        store->flushReceived();
        store->clear(nullptr);
        store->save = true;
        store->resetLost();
    }
    void followsTheRecordsOnTheirWayIn(bool filterBusy);
    // Starts recording from the page; true once the service's yes reached it.
    bool startRecording() {
        page->monBtn->performClick(0);
        return waitFor([&] { return bool(page->timer); }, 10000);
    }
    int rows() { return page->tableController->model->rowCount(); }
    QString lostShown() { return page->lostActionCount->text(); }
    // Sends `n` records from the service, numbered from `first`.
    void send(int first, int n) {
        for (int i = first; i < first + n; ++i)
            app->monAction(bytesOf(fixture::numbered(i)));
    }
    // Stops recording from the page; true once the service's yes reached it.
    bool stopRecording() {
        page->monBtn->performClick(0);
        return waitFor([&] { return !store->save && !page->timer; }, 10000);
    }
    // Whether the table and the counters show `stored` records in the store, `shown` of them through the
    // filter, and `lost` lost.
    bool showing(int64_t stored, int64_t shown, uint64_t lost) {
        return store->count() == stored && page->tableController->tableData->count() == shown &&
               rows() == shown && page->allActionCount->text() == QString::number(stored) &&
               page->showActionCount->text() == QString::number(shown) &&
               lostShown() == QString::number(lost);
    }
    std::string shownText() {
        return "rows " + std::to_string(rows()) + ", 总数 " + page->allActionCount->text().toStdString() +
               ", 显示 " + page->showActionCount->text().toStdString() + ", 丢失 " +
               lostShown().toStdString() + "; stored " + std::to_string(store->count());
    }

    std::shared_ptr<LocalMap> store;
    std::shared_ptr<StandIn> service;
    std::shared_ptr<xpc::Listener> listener;
    xpc::ConnectionPtr client, server;
    std::unique_ptr<TarvexPProxy> app; // the service's calls to the app
    QPointer<VNTActionController> page;
};

// Holds the store's writer (as a slow disk does: it takes the store's lock to write a batch) until let go:
// the records received meanwhile wait in the batch being gathered.
class HeldWriter {
  public:
    explicit HeldWriter(LocalMap& store) {
        std::promise<void> held;
        thread_ = std::thread([&store, &held, go = go_.get_future()] {
            std::lock_guard<std::mutex> lk(store.lock);
            held.set_value();
            go.wait();
        });
        held.get_future().wait();
    }
    ~HeldWriter() { release(); }
    void release() {
        if (!thread_.joinable())
            return;
        go_.set_value();
        thread_.join();
    }

  private:
    std::promise<void> go_;
    std::thread thread_;
};

// Writes to files of this process fail beyond `bytes`, as on a full disk (with "File too large"), while it
// lasts.
class FileSizeLimit {
  public:
    explicit FileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &old_);
        oldSignal_ = std::signal(SIGXFSZ, SIG_IGN); // the write fails instead
        rlimit limit = old_;
        limit.rlim_cur = bytes;
        set_ = setrlimit(RLIMIT_FSIZE, &limit) == 0;
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &old_);
        std::signal(SIGXFSZ, oldSignal_);
    }
    bool set_ = false;

  private:
    rlimit old_{};
    void (*oldSignal_)(int) = SIG_DFL;
};

} // namespace

// A stop whose answer the page takes while records that came before it are still on their way into the store
// (its writer is slow) or through the filter (its queue is busy): the table and the counters follow them
// until all are in, within the 5 s, with no tick of the refresh timer left to do it.
void PageOverTheLink::followsTheRecordsOnTheirWayIn(bool filterBusy) {
    const std::shared_ptr<Filter> filter = page->tableController->tableData;
    if (filterBusy) {
        // An active configuration that lets the burst's records through: all kinds but one.
        auto config = std::make_shared<FilterCongure>();
        config->actions.erase("FILE_rename");
        ASSERT_TRUE(config->isActive());
        filter->setConfigure(config);
        filter->refilter(nullptr, nullptr);
        filter->setEnable(true);
        filter->queue->sync([] {});
    }
    auto burst = [&](int n) {
        for (int i = 0; i < n; ++i)
            app->monAction(bytesOf(views::execRecord()));
    };
    ASSERT_TRUE(startRecording());
    constexpr int kShown = 20000, kOnTheirWay = 1000; // fewer than a batch: the link is not held up
    burst(kShown);
    ASSERT_TRUE(waitFor([&] { return showing(kShown, kShown, 0); }, 30000)) << shownText();

    std::promise<void> go;
    std::unique_ptr<HeldWriter> writer;
    if (filterBusy)
        filter->queue->async([done = go.get_future().share()] { done.wait(); });
    else
        writer = std::make_unique<HeldWriter>(*store);
    burst(kOnTheirWay);
    ASSERT_TRUE(stopRecording());
    // The page took the stop's answer; the records are not all in yet.
    settle(100);
    EXPECT_FALSE(showing(kShown + kOnTheirWay, kShown + kOnTheirWay, 0)) << shownText();
    if (writer)
        writer->release();
    else
        go.set_value();
    ASSERT_TRUE(waitFor([&] { return showing(kShown + kOnTheirWay, kShown + kOnTheirWay, 0); }, 5000))
        << shownText();
    EXPECT_EQ(page->monState->text(), "停止");
    EXPECT_FALSE(page->timer);
}

TEST_F(PageOverTheLink, AfterAStopTheTableAndCountersFollowTheRecordsTheStoreStillWrites) {
    followsTheRecordsOnTheirWayIn(false);
}

TEST_F(PageOverTheLink, AfterAStopTheTableAndCountersFollowTheRecordsTheFilterStillExamines) {
    followsTheRecordsOnTheirWayIn(true);
}

// With the store's disk full, the records the store could not write count as lost, with those the service
// lost; the count is final once the last record on its way at the stop is in.
TEST_F(PageOverTheLink, AfterAStopWithAFullDiskTheLostCountEndsWithEveryRecordNotStored) {
    ASSERT_TRUE(startRecording());
    app->lostActions(40);
    ASSERT_TRUE(waitFor([&] { return lostShown() == "40"; }, 5000)) << lostShown().toStdString();
    constexpr int kSent = 1000, kFit = 300;
    HeldWriter writer(*store);
    send(0, kSent);
    ASSERT_TRUE(stopRecording());
    settle(100);
    {
        // Room for 300 records and part of the next one.
        FileSizeLimit full(rlim_t(sizeof(MapArrayFile::Header) + kFit * MapArrayFile::kStride + 100));
        ASSERT_TRUE(full.set_);
        writer.release();
        store->flushReceived();
    }
    ASSERT_TRUE(waitFor([&] { return showing(kFit, kFit, 40 + kSent - kFit); }, 5000)) << shownText();
    EXPECT_EQ(store->dropped, uint64_t(kSent - kFit));
    for (int i = 0; i < kFit; ++i) {
        const auto want = fixture::numbered(i);
        ASSERT_EQ(std::memcmp(store->line(i), &want, sizeof want), 0) << i;
    }
}

TEST_F(PageOverTheLink, ABurstIsStoredWhileTheMainThreadIsHeldAndTheTableLearnsOfItInAFewUpdates) {
    ASSERT_TRUE(startRecording());
    // The table's updates: rows added, or all rows again (while the rows shown do not fill the view).
    int updates = 0;
    QObject::connect(page->tableController->model, &QAbstractItemModel::rowsInserted, [&] { ++updates; });
    QObject::connect(page->tableController->model, &QAbstractItemModel::modelReset, [&] { ++updates; });
    QueuedCalls queued;
    qApp->installEventFilter(&queued);

    constexpr int kRecords = 20000;
    std::thread sender([&] {
        for (int i = 0; i < kRecords; ++i)
            app->monAction(bytesOf(fixture::numbered(i)));
    });
    // The main thread takes no part: held here, it runs no event, no timer and no queued work.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (store->count() < kRecords && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    sender.join();
    ASSERT_EQ(store->count(), kRecords);
    EXPECT_EQ(rows(), 0);

    // Let go, the table learns of all of them at its next refresh, in one update or very few.
    ASSERT_TRUE(waitFor([&] { return rows() == kRecords; }, 10000)) << rows();
    qApp->removeEventFilter(&queued);
    EXPECT_GE(updates, 1);
    EXPECT_LE(updates, 3);
    // Nothing was handed to the main thread per record.
    EXPECT_LT(queued.n.load(), 200);
    std::printf("table updates: %d; calls queued to the main thread: %d\n", updates, queued.n.load());
    EXPECT_EQ(page->allActionCount->text(), QString::number(kRecords));
    EXPECT_EQ(lostShown(), "0");
    for (int i = 0; i < kRecords; ++i) {
        const auto want = fixture::numbered(i);
        ASSERT_EQ(std::memcmp(store->line(i), &want, sizeof want), 0) << i;
    }
}

TEST_F(PageOverTheLink, TheRecordsTheServiceReportsLostShowNextToTheCounts) {
    ASSERT_TRUE(startRecording());
    EXPECT_EQ(lostShown(), "0");
    for (int i = 0; i < 3; ++i)
        app->monAction(bytesOf(fixture::numbered(i)));
    // A queue of the service overflowed: it tells its running total.
    app->lostActions(1200);
    app->lostActions(1234);
    ASSERT_TRUE(waitFor([&] { return lostShown() == "1234"; }, 5000)) << lostShown().toStdString();
    EXPECT_EQ(page->allActionCount->text(), "3");

    // What reaches the app but is not a whole record is lost too.
    app->monAction(ns::Bytes(100, 0));
    ASSERT_TRUE(waitFor([&] { return lostShown() == "1235"; }, 5000)) << lostShown().toStdString();

    // A cleared list misses nothing; what the service loses afterwards counts from there.
    page->confirmClear();
    ASSERT_TRUE(waitFor([&] { return lostShown() == "0" && store->count() == 0; }, 5000))
        << lostShown().toStdString();
    app->lostActions(1300);
    ASSERT_TRUE(waitFor([&] { return lostShown() == "66"; }, 5000)) << lostShown().toStdString();

    // A new recording starts from nothing lost, though the last one's total was still on its way at the
    // start.
    page->monBtn->performClick(0);
    ASSERT_TRUE(waitFor([&] { return !page->timer; }, 10000));
    EXPECT_EQ(lostShown(), "66");
    std::atomic<bool> staleSent{false};
    service->beforeStartAnswer = [&] {
        app->lostActions(1400);
        staleSent = true;
    };
    ASSERT_TRUE(startRecording());
    ASSERT_TRUE(staleSent);
    settle(300);
    EXPECT_EQ(lostShown(), "0");
    app->lostActions(5);
    ASSERT_TRUE(waitFor([&] { return lostShown() == "5"; }, 5000)) << lostShown().toStdString();
}

// The service tells a later connection what the last recording missed in all (its connection ended with
// records still waiting): the page, its recording stopped, shows that total as lost.
TEST_F(PageOverTheLink, WhatTheLastRecordingMissedIsShownWhenALaterConnectionIsToldIt) {
    ASSERT_TRUE(startRecording());
    for (int i = 0; i < 3; ++i)
        app->monAction(bytesOf(fixture::numbered(i)));
    app->lostActions(10);
    ASSERT_TRUE(waitFor([&] { return lostShown() == "10"; }, 5000)) << lostShown().toStdString();
    // The connection ended: the page stops recording, and nothing refreshes the counts any more.
    ns::NotificationCenter::defaultCenter().post(XPCClientBase::ConnectionChanged());
    ASSERT_TRUE(waitFor([&] { return !page->timer; }, 10000));
    app->droppedActions(25);
    ASSERT_TRUE(waitFor([&] { return lostShown() == "25"; }, 5000)) << lostShown().toStdString();
    EXPECT_EQ(page->monState->text(), QStringLiteral("停止"));
    EXPECT_EQ(page->allActionCount->text(), "3");
}
