#pragma once
// A link between a service and an app end in one process, for the benchmarks
// that stream records over it, and the bare socket stream they are measured
// against.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../../tests/xpc/NullApp.h"
#include "QXKXpcPS.h"
#include "TarvexP.h"
#include "foundation/Settings.h"
#include "xpc/Listener.h"

// The service end: answers every request with nothing.
struct NullService : QXKXpcPSExported {
    void tryNewEsClient(std::function<void(int32_t)> cb) override { cb(0); }
    void isFilterRuning(std::function<void(bool)> cb) override { cb(false); }
    void getAllProcs(std::function<void(ns::Value::Array)> cb) override { cb({}); }
    void allPids(std::function<void(ns::Bytes)> cb) override { cb({}); }
    void procInfo(int32_t, std::function<void(OptData)> cb) override { cb({}); }
    void procTaskInfo(int32_t, std::function<void(ns::Bytes)> cb) override { cb({}); }
    void threadsForPid(int32_t, std::function<void(DataList)> cb) override { cb({}); }
    void cpu_usage(int32_t, std::function<void(int32_t)> cb) override { cb(0); }
    void cpu_time(int32_t, std::function<void(double)> cb) override { cb(0); }
    void mmblkInfoForPid(int32_t, std::function<void(DataList)> cb) override { cb({}); }
    void fdsInfo(int32_t, std::function<void(DataList)> cb) override { cb({}); }
    void sockfdInfo(int32_t, std::function<void(DataList)> cb) override { cb({}); }
    void netList(std::function<void(ns::Value::Array)> cb) override { cb({}); }
    void proc_terminate(int32_t, std::function<void(int32_t)> cb) override { cb(0); }
    void proc_kill(int32_t, int32_t, std::function<void(bool)> cb) override { cb(false); }
    void reload(int32_t, std::function<void(ns::Value)> cb) override { cb({}); }
    void memDataForPid(int32_t, uint64_t, uint32_t, std::function<void(OptData)> cb) override { cb({}); }
    void daemons(std::string, std::function<void(OptData, OptError)> cb) override { cb({}, {}); }
    void agents(std::string, std::function<void(OptData, OptError)> cb) override { cb({}, {}); }
    void plist(std::string, bool, std::function<void(bool, OptError)> cb) override {
        cb(false, std::nullopt);
    }
    void deletePlist(std::string, std::function<void(bool, OptError)> cb) override {
        cb(false, std::nullopt);
    }
    void recorder(bool, std::function<void(bool, OptError)> cb) override { cb(false, {}); }
};

// The app end: counts the records it receives. A waiter is woken once its count
// is reached, not for every record, as the app's store tells its view only now
// and then.
struct RecordApp : NullApp {
    void monAction(const ns::Bytes& record) override {
        keep(record);
        std::lock_guard<std::mutex> lk(m_);
        if (++received_ >= wanted_)
            cv_.notify_all();
    }
    // What the app does with a record; the default keeps nothing.
    virtual void keep(const ns::Bytes&) {}

    bool waitFor(uint64_t n, std::chrono::seconds timeout = std::chrono::seconds(60)) {
        std::unique_lock<std::mutex> lk(m_);
        wanted_ = n;
        const bool reached = cv_.wait_for(lk, timeout, [&] { return received_ >= n; });
        wanted_ = UINT64_MAX;
        return reached;
    }
    uint64_t count() {
        std::lock_guard<std::mutex> lk(m_);
        return received_;
    }

  private:
    std::mutex m_;
    std::condition_variable cv_;
    uint64_t received_ = 0;
    uint64_t wanted_ = UINT64_MAX;
};

// A listener on a private socket folder, one app connected to it, and the
// service's end of that connection.
struct BenchLink {
    std::shared_ptr<xpc::Listener> listener;
    xpc::ConnectionPtr client, server;
    std::shared_ptr<RecordApp> app;

    // The service end answers with `requests` (nothing at all by default).
    BenchLink(const std::string& service, std::shared_ptr<RecordApp> theApp,
              std::shared_ptr<QXKXpcPSExported> requests = std::make_shared<NullService>())
        : app(std::move(theApp)) {
        char tmpl[] = "/tmp/tarvex-bench-XXXXXX";
        std::string dir = mkdtemp(tmpl);
        ns::Settings::shared().setSocketDir(dir + "/sock");
        std::promise<xpc::ConnectionPtr> accepted;
        listener = xpc::Listener::machService(service);
        listener->setDelegate([&](const xpc::ConnectionPtr& c) {
            c->setExportedInterface(QXKXpcPS::interface());
            c->setExportedObject(requests);
            c->setRemoteObjectInterface(TarvexP::interface());
            c->resume();
            accepted.set_value(c);
            return true;
        });
        listener->resume();
        client = xpc::Connection::machService(service);
        client->setRemoteObjectInterface(QXKXpcPS::interface());
        client->setExportedInterface(TarvexP::interface());
        client->setExportedObject(app);
        client->resume();
        // The listener accepts on the first message.
        std::promise<void> up;
        QXKXpcPSProxy(client->remoteObjectProxy()).isFilterRuning([&](bool) { up.set_value(); });
        up.get_future().wait();
        server = accepted.get_future().get();
        // Both ends are connected: the socket's name is not needed any more. Its folder goes now rather
        // than at the end, since most links live until the program exits and some programs end without
        // running destructors.
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

// The baseline of a record stream: frames of `frameSize` bytes over a bare
// SOCK_SEQPACKET socket pair, 1000 per iteration, with a reader counting them.
inline void bareRecordStream(benchmark::State& state, size_t frameSize) {
    int sv[2];
    socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv);
    std::atomic<uint64_t> got{0};
    std::thread reader([&, fd = sv[1]] {
        std::vector<char> buf(frameSize + 64);
        for (;;) {
            ssize_t n = recv(fd, buf.data(), buf.size(), 0);
            if (n <= 0)
                return;
            got.fetch_add(1, std::memory_order_release);
        }
    });
    std::vector<char> frame(frameSize, 0x5a);
    const int batch = 1000;
    uint64_t sent = 0;
    for (auto _ : state) {
        for (int i = 0; i < batch; ++i)
            send(sv[0], frame.data(), frame.size(), 0);
        sent += batch;
        while (got.load(std::memory_order_acquire) < sent)
            std::this_thread::yield();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * batch);
    shutdown(sv[0], SHUT_RDWR);
    reader.join();
    close(sv[0]);
    close(sv[1]);
}
