// Admission and refusal: the listener's filters and caps, a peer that speaks before its Welcome or from
// another process, a call the connection's check refuses, and a listener out of descriptors.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "LinkFixture.h"

using namespace linktest;

TEST_F(Link, ARefusedPeerSeesAnInvalidationAndItsCallsFail) {
    listener->setDelegate([](const xpc::ConnectionPtr&) { return false; });
    auto c = xpc::Connection::machService("test.service");
    c->setRemoteObjectInterface(QXKXpcPS::interface());
    std::promise<void> invalid;
    c->setInvalidationHandler([&] { invalid.set_value(); });
    c->setInterruptionHandler([] { ADD_FAILURE() << "a refusal is no interruption"; });
    c->resume();
    clients.push_back(c);
    std::promise<int64_t> error;
    QXKXpcPSProxy(c->remoteObjectProxyWithErrorHandler([&](const ns::Error& e) { error.set_value(e.code); }))
        .isFilterRuning([](bool) { ADD_FAILURE() << "refused peer got a reply"; });
    auto ef = error.get_future();
    EXPECT_EQ(waitFor(ef), ns::kXPCConnectionInvalid);
    auto inf = invalid.get_future();
    EXPECT_EQ(inf.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(c->isInvalidated());
    EXPECT_EQ(service->calls.load(), 0);
}

TEST_F(Link, NoServiceMeansInvalidation) {
    auto c = xpc::Connection::machService("absent.service");
    std::promise<void> invalid;
    c->setInvalidationHandler([&] { invalid.set_value(); });
    c->resume();
    auto inf = invalid.get_future();
    EXPECT_EQ(inf.wait_for(5s), std::future_status::ready);
}

// What a client sends before the service has admitted it is not taken: the connection is refused
// with its reason. An empty packet is no end of the connection, and a packet sent by another
// process (one that was handed the socket) ends it.
TEST_F(Link, OnlyTheAdmittedPeerSpeaksAndOnlyAfterItsWelcome) {
    listener->setDelegate([this](const xpc::ConnectionPtr& c) {
        std::this_thread::sleep_for(100ms); // the early packet is there by now
        c->setExportedInterface(QXKXpcPS::interface());
        c->setExportedObject(service);
        std::lock_guard<std::mutex> lk(m);
        serverSide.push_back(c);
        c->resume();
        return true;
    });
    auto call = [](uint64_t id) { return xpc::Message{xpc::Message::Call, "cpu_usage:cb:", id, {Value(21)}}; };
    auto sendCall = [&](int fd, uint64_t id) {
        for (auto& p : xpc::packetize(call(id).encode())) ASSERT_EQ(send(fd, p.data(), p.size(), 0), ssize_t(p.size()));
    };
    auto next = [](int fd) -> std::optional<xpc::Message> {
        uint8_t buf[4096];
        pollfd p{fd, POLLIN, 0};
        ssize_t n = poll(&p, 1, 5000) == 1 ? recv(fd, buf, sizeof buf, 0) : -1;
        if (n < 2 || buf[0] != 0) return std::nullopt;
        return xpc::Message::decode(buf + 1, size_t(n - 1), {});
    };

    int early = rawClient(false);
    ASSERT_GE(early, 0);
    sendCall(early, 1);
    auto bye = next(early);
    ASSERT_TRUE(bye);
    EXPECT_EQ(bye->kind, xpc::Message::Goodbye);
    ASSERT_EQ(bye->arguments.size(), 1u);
    EXPECT_EQ(bye->arguments[0].string(), "it spoke before it was admitted");
    close(early);

    int fd = rawClient();
    ASSERT_GE(fd, 0);
    ASSERT_EQ(send(fd, "", 0, 0), 0);
    sendCall(fd, 2);
    auto reply = next(fd);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->kind, xpc::Message::Reply);
    EXPECT_EQ(reply->id, 2u);

    pid_t child = fork();
    if (child == 0) {
        auto m = call(3).encode();
        m.insert(m.begin(), uint8_t(0));
        _exit(send(fd, m.data(), m.size(), 0) == ssize_t(m.size()) ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    auto after = next(fd);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->kind, xpc::Message::Goodbye);
    EXPECT_EQ(service->calls.load(), 1);
    close(fd);
}

// The listener refuses by credentials at once, caps the connections waiting for admission, and
// lets its folder be reached by its group only.
TEST_F(Link, TheListenerRefusesEarlyAndCapsWhatWaits) {
    struct stat st {};
    ASSERT_EQ(stat((dir + "/sock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    listener->setUserFilter([](uid_t uid, std::string* why) {
        *why = "user " + std::to_string(uid) + " may not";
        return false;
    });
    int refused = rawClient(false);
    EXPECT_EQ(goodbyeReason(refused), "user " + std::to_string(geteuid()) + " may not");
    close(refused);

    listener->setUserFilter(nullptr);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    listener->setDelegate([released](const xpc::ConnectionPtr& c) {
        released.wait();
        c->resume();
        return true;
    });
    std::vector<int> waiting;
    for (int i = 0; i < xpc::Listener::kMaxPendingPerUser + 1; ++i) waiting.push_back(rawClient(false));
    EXPECT_EQ(goodbyeReason(waiting.back()), "too many connections wait for admission");
    release.set_value();
    for (int fd : waiting) close(fd);
}

// The program filter refuses as the connection is accepted, with its reason: however many come, none of
// them waits for the delegate or takes the place of one that may.
TEST_F(Link, TheProgramFilterRefusesBeforeAnythingWaits) {
    std::atomic<int> delegated{0};
    listener->setDelegate([&](const xpc::ConnectionPtr& c) {
        ++delegated;
        c->resume();
        return true;
    });
    std::atomic<bool> ours{false};
    listener->setProgramFilter([&](pid_t pid, std::string* why) {
        if (ours) return true;
        *why = "pid " + std::to_string(pid) + " runs another program";
        return false;
    });
    std::vector<int> refused;
    for (int i = 0; i < xpc::Listener::kMaxPending + 8; ++i) refused.push_back(rawClient(false));
    for (int fd : refused) {
        EXPECT_EQ(goodbyeReason(fd), "pid " + std::to_string(getpid()) + " runs another program");
        close(fd);
    }
    EXPECT_EQ(delegated.load(), 0);
    ours = true;
    int admitted = rawClient();
    EXPECT_GE(admitted, 0);
    EXPECT_EQ(delegated.load(), 1);
    close(admitted);
}

// A call that the connection's call check refuses is not run, and the connection ends; the calls before
// it were answered.
TEST_F(Link, ACallTheCheckRefusesEndsTheConnection) {
    std::atomic<int> checked{0};
    listener->setDelegate([&](const xpc::ConnectionPtr& c) {
        c->setExportedInterface(QXKXpcPS::interface());
        c->setExportedObject(service);
        c->setCallCheck([&](std::string* why) {
            if (++checked <= 2) return true;
            *why = "it runs another program";
            return false;
        });
        c->resume();
        return true;
    });
    auto app = std::make_shared<FakeApp>();
    auto c = client(app);
    auto ended = std::make_shared<std::promise<void>>();
    c->setInvalidationHandler([ended] { ended->set_value(); });
    QXKXpcPSProxy p(c->synchronousRemoteObjectProxyWithErrorHandler(nullptr));
    int answered = 0;
    for (int i = 0; i < 2; ++i) p.cpu_usage(21, [&](int32_t v) { answered += v == 42; });
    EXPECT_EQ(answered, 2);
    std::atomic<int> errors{0};
    QXKXpcPSProxy(c->synchronousRemoteObjectProxyWithErrorHandler([&](const ns::Error&) { ++errors; }))
        .cpu_usage(21, [&](int32_t) { ++answered; });
    EXPECT_EQ(errors.load(), 1);
    EXPECT_EQ(answered, 2);
    EXPECT_EQ(service->calls.load(), 2);
    auto f = ended->get_future();
    EXPECT_EQ(f.wait_for(5s), std::future_status::ready);
}

// Out of descriptors, the listener waits rather than spins, and accepts again once there are some.
TEST_F(Link, TheListenerBacksOffWhenOutOfDescriptors) {
    std::promise<void> admitted;
    std::atomic<bool> once{false};
    listener->setDelegate([&](const xpc::ConnectionPtr& c) {
        c->resume();
        if (!once.exchange(true)) admitted.set_value();
        return true;
    });
    int client = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    // The listener's own processor time: other threads of this program (a sanitizer recycling what
    // earlier tests freed) may run meanwhile. Its stat file is opened before the descriptors run out.
    // The listener of an earlier test may still be ending: its thread goes a moment after its join.
    std::vector<std::filesystem::path> listeners;
    for (int tries = 0; tries < 100; ++tries) {
        listeners.clear();
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
            std::ifstream comm(task.path() / "comm");
            std::string name;
            if (std::getline(comm, name) && name == "xpc-listener") listeners.push_back(task.path());
        }
        if (listeners.size() == 1) break;
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(listeners.size(), 1u) << "listener threads";
    const int listenerStat = open((listeners[0] / "stat").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(listenerStat, 0);
    auto cpu = [listenerStat] {
        char buf[1024] = {};
        const ssize_t n = pread(listenerStat, buf, sizeof buf - 1, 0);
        const char* rest = n > 0 ? std::strrchr(buf, ')') : nullptr;
        unsigned long utime = 0, stime = 0;
        // After the name: state and eleven more fields, then utime and stime in clock ticks.
        if (!rest || std::sscanf(rest + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2)
            return -1.0;
        return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
    };
    rlimit old{};
    getrlimit(RLIMIT_NOFILE, &old);
    rlimit low = old;
    low.rlim_cur = 256;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> filler;
    for (int d; (d = dup(0)) >= 0;) filler.push_back(d);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, xpc::Connection::socketPath("test.service").c_str());
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const double before = cpu();
    std::this_thread::sleep_for(500ms);
    const double after = cpu();
    for (int d : filler) close(d);
    setrlimit(RLIMIT_NOFILE, &old);
    close(listenerStat);
    ASSERT_GE(before, 0.0);
    EXPECT_LT(after - before, 0.2) << "s of the listener's processor time while the accept failed";
    auto af = admitted.get_future();
    EXPECT_EQ(af.wait_for(5s), std::future_status::ready);
    close(client);
}
