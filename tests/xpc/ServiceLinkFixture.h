/*
 * Gives each test its own folder and a freshly started service, and tears both down afterwards.
 * Clients made through client() are kept in a list, so TearDown can invalidate their connections
 * before it stops the service and deletes the folder.
 */
#pragma once
// What the end-to-end link tests share: the real service binary on a private socket folder, and the app's
// client of it.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "E2EService.h"
#include "NullApp.h"
#include "QXKXpcPS.h"
#include "TarvexP.h"
#include "XPCClientBase.h"
#include "foundation/Settings.h"

namespace servicelink {

// Also the socket's file name: with the folder at D, the socket is D/sock/ followed by this name.
inline constexpr const char* kService = "ZK81VW36TQ.group.cn.morvane.group.TarvexEx";

class TestClient : public XPCClientBase {
public:
    // Connects last, once name, type and interfaces are set, and returns without waiting for
    // registration; callers poll connected() or status().
    static std::shared_ptr<TestClient> make(QXClientType type = QXClientType::mainApp) {
        auto c = std::make_shared<TestClient>();
        c->setServerName(kService);
        c->setType(type);
        c->setRemoteObjectInterface(QXKXpcPS::interface());
        c->setExportedInterface(TarvexP::interface());
        c->setExportedObject(std::make_shared<NullApp>());
        c->connect();
        return c;
    }
    void shutdown() {
        // Tests end a client by dropping it; its connection goes with it.
        if (auto c = connection()) c->invalidate();
    }
};

class ServiceLink : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0 || !e2e::runningFromBundle())
            GTEST_SKIP() << "needs root: the service's peer check admits only root-owned programs";
        dir = e2e::makeTempDir("e2e");
        // Must match the "sock" folder that Service keeps inside `dir`, and be set before a client
        // connects.
        ns::Settings::shared().setSocketDir(dir + "/sock");
        service = std::make_unique<e2e::Service>(dir);
        ASSERT_TRUE(service->start()) << service->log();
    }
    // Runs after a skipped SetUp too, when `service` is null and `dir` empty.
    void TearDown() override {
        for (auto& c : clients) c->shutdown();
        clients.clear();
        if (service) {
            service->stop();
            // The log lies in `dir`, so print it before the removal below.
            if (HasFailure()) std::cout << "---- service log\n" << service->log();
        }
        if (!dir.empty()) {
            std::string cmd = "rm -rf '" + dir + "'";
            (void)!system(cmd.c_str());
        }
    }
    std::shared_ptr<TestClient> client(QXClientType t = QXClientType::mainApp) {
        auto c = TestClient::make(t);
        clients.push_back(c);
        return c;
    }
    std::string dir;
    std::unique_ptr<e2e::Service> service;
    std::vector<std::shared_ptr<TestClient>> clients;
};

} // namespace servicelink
