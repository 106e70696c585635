#pragma once
// Helpers of the process tab's tests: records, a table on a registry of its own, waiting for rebuilds, the
// outline as text, and the fixture child and the service of the end-to-end tests.

#include <QApplication>
#include <QTest>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <any>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "LocalProcManager.h"
#include "ProcNode.h"
#include "ProcTreeController.h"
#include "QXOutlineView.h"
#include "VNTProcTableController.h"
#include "XPCClient.h"
#include "foundation/NotificationCenter.h"
#include "foundation/Settings.h"

#include "../xpc/E2EService.h"

namespace proctest {

inline std::shared_ptr<QXKProcess> proc(int32_t pid, int32_t ppid, const std::string& name,
                                        const std::string& user = "root", double start = 0) {
    auto p = std::make_shared<QXKProcess>();
    p->setPid(pid);
    p->setPpid(ppid);
    p->setShowName(name);
    p->setPath("/usr/bin/" + name);
    p->setUname(user);
    p->setStartTime(start ? start : 1000 + pid);
    p->setThreadnum(1);
    return p;
}

// Waits for the last rebuild started to be shown.
inline bool waitApplied(VNTProcTableController& table, int ms = 30000) {
    return QTest::qWaitFor([&] { return table.appliedGeneration() >= table.generation(); }, ms);
}

// Rebuilds from the registry now and waits for the rows.
inline void rebuildNow(VNTProcTableController& table) {
    table.needUpdate = true;
    table.tick();
    ASSERT_TRUE(waitApplied(table));
}

// The outline's rows as text, "pid(child child)" depth first, in model order.
inline std::string shape(const QAbstractItemModel* model, const QModelIndex& parent = QModelIndex()) {
    std::string out;
    for (int r = 0; r < model->rowCount(parent); ++r) {
        const QModelIndex i = model->index(r, 0, parent);
        if (!out.empty())
            out += ' ';
        out += std::to_string(ProcTreeController::nodeOf(i)->pid());
        if (model->rowCount(i))
            out += "(" + shape(model, i) + ")";
    }
    return out;
}

// A table on a registry of its own, loaded and shown.
struct TableFixture {
    std::shared_ptr<LocalProcManager> registry = LocalProcManager::make();
    VNTProcTableController table;
    explicit TableFixture(std::initializer_list<std::shared_ptr<QXKProcess>> records = {}) {
        for (const auto& r : records)
            registry->update(r);
        table.registry = registry;
        table.view()->resize(900, 500);
        table.view()->show();
    }
    ~TableFixture() { table.view()->hide(); }
    QXOutlineView* outline() const { return table.outlineView; }
    ProcTreeController* model() const { return table.treeController; }
    std::string rows() const { return shape(model()); }
    void setTree(bool tree) {
        table.headerClicked(ProcTreeController::columnOf(tree ? "ppid" : "pid"));
        ASSERT_TRUE(waitApplied(table));
    }
};

// The real service of an end-to-end test, in this run's folder (the parent of the socket folder), with the
// app's client connected to it; a failure carries the service's log.
inline std::string serviceRunDir() {
    const std::string sockets = ns::Settings::shared().socketDir();
    return sockets.substr(0, sockets.rfind('/'));
}
inline ::testing::AssertionResult startAndConnect(e2e::Service& service) {
    if (!service.start())
        return ::testing::AssertionFailure() << service.log();
    auto client = XPCClient::shared();
    if (!QTest::qWaitFor([&] { return client->connected(); }, 30000))
        return ::testing::AssertionFailure() << service.log();
    return ::testing::AssertionSuccess();
}

// Records the objects of "VNTProcTableController.seletedChanged".
struct SelectionRecorder {
    std::vector<ProcNode::Ptr> posts; // nullptr for a post without object
    ns::NotificationCenter::Token token;
    SelectionRecorder() {
        token = ns::NotificationCenter::defaultCenter().addObserver(
            VNTProcTableController::kSeletedChanged, nullptr, [this](const ns::Notification& n) {
                const auto* node = std::any_cast<ProcNode::Ptr>(&n.object);
                posts.push_back(node ? *node : nullptr);
            });
    }
    ~SelectionRecorder() { ns::NotificationCenter::defaultCenter().removeObserver(token); }
};

// The watched process of the end-to-end tests: three more threads and 64 MiB of touched memory, until killed.
inline int fixtureChild() {
    constexpr size_t kBytes = 64u << 20;
    void* memory = mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory != MAP_FAILED)
        std::memset(memory, 0x5a, kBytes);
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i)
        threads.emplace_back([] {
            for (;;)
                std::this_thread::sleep_for(std::chrono::seconds(60));
        });
    for (auto& t : threads)
        t.join();
    return 0;
}

// A child of the test, killed and reaped when it goes.
struct Reap {
    pid_t pid;
    ~Reap() { stop(); }
    void stop() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        pid = -1;
    }
};

// The watched process of the detail pages' end-to-end test: two named threads ("tv-reader", "tv-writer")
// and, open in `dir`, a file "held.txt", the folder itself, a FIFO "pipe", and a TCP socket (never
// connected), until killed.
inline int detailChild(const char* dir) {
    const std::string folder = dir;
    const int file = open((folder + "/held.txt").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    const int directory = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    mkfifo((folder + "/pipe").c_str(), 0600);
    const int fifo = open((folder + "/pipe").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    const int tcp = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (file < 0 || directory < 0 || fifo < 0 || tcp < 0)
        return 2;
    std::vector<std::thread> threads;
    for (const char* name : {"tv-reader", "tv-writer"})
        threads.emplace_back([name] {
            pthread_setname_np(pthread_self(), name);
            for (;;)
                std::this_thread::sleep_for(std::chrono::seconds(60));
        });
    for (auto& t : threads)
        t.join();
    return 0;
}

} // namespace proctest
