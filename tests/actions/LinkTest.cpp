// The activity page at the app's end of a real link, with a stand-in service at the other end in this
// process: a burst of records is taken in on the connection's queue and stored while the main thread is held,
// and the table learns of it in a few updates; the number of records that the service reports lost shows on
// the page, with the records the app itself could not keep, from the start of recording or the last clear on.

#include <QApplication>
#include <QTest>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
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
    // Starts recording from the page; true once the service's yes reached it.
    bool startRecording() {
        page->monBtn->performClick(0);
        return waitFor([&] { return bool(page->timer); }, 10000);
    }
    int rows() { return page->tableController->model->rowCount(); }
    QString lostShown() { return page->lostActionCount->text(); }

    std::shared_ptr<LocalMap> store;
    std::shared_ptr<StandIn> service;
    std::shared_ptr<xpc::Listener> listener;
    xpc::ConnectionPtr client, server;
    std::unique_ptr<TarvexPProxy> app; // the service's calls to the app
    QPointer<VNTActionController> page;
};

} // namespace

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
