#pragma once
// For the end-to-end tests of the service's requests: the real service on a private socket, with its own
// preferences and temporary folder, and an app (the real client classes) registered with it, for each test;
// and one request asked and its reply waited for. Needs root: the service admits only programs of a
// root-owned bundle (the test program runs from one, see E2EService.h).

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>

#include "../xpc/E2EService.h"
#include "../xpc/NullApp.h"
#include "QXKProcess.h"
#include "QXKXpcPS.h"
#include "TarvexP.h"
#include "XPCClientBase.h"
#include "foundation/Settings.h"

// The app's client, with `Exported` as the object that takes the service's callbacks.
template <typename Exported> class ServiceClient : public XPCClientBase {
  public:
    std::shared_ptr<Exported> exported = std::make_shared<Exported>();
    static std::shared_ptr<ServiceClient> make() {
        auto c = std::make_shared<ServiceClient>();
        c->setServerName("ZK81VW36TQ.group.cn.morvane.group.TarvexEx");
        c->setType(QXClientType::mainApp);
        c->setRemoteObjectInterface(QXKXpcPS::interface());
        c->setExportedInterface(TarvexP::interface());
        c->setExportedObject(c->exported);
        c->connect();
        return c;
    }
};

// Calls one request and waits for its reply.
template <typename R, typename Call> R ask(XPCClientBase& app, Call call) {
    auto promise = std::make_shared<std::promise<R>>();
    QXKXpcPSProxy p(app.connection()->remoteObjectProxyWithErrorHandler([](const ns::Error&) {}));
    call(p, [promise](R r) { promise->set_value(std::move(r)); });
    auto f = promise->get_future();
    if (f.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
        throw std::runtime_error("no reply");
    return f.get();
}

// A test with the service running and the app registered with it. `extraEnv` ("NAME=value") goes to the
// service.
template <typename Exported> class ServiceSessionOf : public ::testing::Test {
  protected:
    explicit ServiceSessionOf(std::string extraEnv = "") : extraEnv_(std::move(extraEnv)) {}
    void SetUp() override {
        if (geteuid() != 0 || !e2e::runningFromBundle())
            GTEST_SKIP() << "needs root: the service's peer check admits only root-owned programs";
        dir = e2e::makeTempDir("service-e2e");
        chmod(dir.c_str(), 0755);
        ns::Settings::shared().setSocketDir(dir + "/sock");
        service = std::make_unique<e2e::Service>(dir);
        ASSERT_TRUE(service->start(extraEnv())) << service->log();
        app = ServiceClient<Exported>::make();
        ASSERT_TRUE(e2e::waitUntil([&] { return app->connected(); }, 30));
    }
    void TearDown() override {
        if (app)
            if (auto c = app->connection())
                c->invalidate();
        app.reset();
        if (service) {
            service->stop();
            if (HasFailure())
                std::cout << "---- service log\n" << service->log();
        }
        if (!dir.empty())
            std::filesystem::remove_all(dir);
    }
    virtual std::string extraEnv() const { return extraEnv_; }

    // Every process's record, as a full listing gives it.
    ns::Value::Array listing() {
        return ask<ns::Value::Array>(*app, [](QXKXpcPSProxy& p, auto cb) { p.getAllProcs(cb); });
    }
    // One process's record, as the details ask for it; null without one.
    std::shared_ptr<QXKProcess> details(int32_t pid) {
        return QXKProcess::fromEncoded(
            ask<ns::Value>(*app, [&](QXKXpcPSProxy& p, auto cb) { p.reload(pid, cb); }));
    }

    std::string dir;
    std::unique_ptr<e2e::Service> service;
    std::shared_ptr<ServiceClient<Exported>> app;

  private:
    std::string extraEnv_;
};

using ServiceSession = ServiceSessionOf<NullApp>;
