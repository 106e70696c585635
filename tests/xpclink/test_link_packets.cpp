// How messages cross the link: their coding, framing, batching and zero-run packing, and the outbox's
// order and bounds towards a peer that is slow or reads nothing.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>

#include "LinkFixture.h"
#include "foundation/KeyedArchive.h"

using namespace linktest;

// A stream of activity records crosses the link packed and is restored exactly: every record arrives
// byte for byte and in order, file records that are mostly zeros among some with no zero run at all,
// and a file record takes under a quarter of its 3152 bytes on the way.
TEST_F(Link, AStreamOfRecordsArrivesByteForByteInAQuarterOfItsSize) {
    struct Keeper : FakeApp {
        std::vector<ns::Bytes> got;
        void monAction(const ns::Bytes& d) override {
            std::lock_guard<std::mutex> lk(m);
            got.push_back(d);
            cv.notify_all();
        }
    };
    auto app = std::make_shared<Keeper>();
    auto c = client(app);
    auto s = serverSideOf(c);
    ASSERT_TRUE(s);
    TarvexPProxy tp(s->remoteObjectProxy());
    const uint64_t before = c->bytesReceived();
    constexpr int kRecords = 20000;
    std::vector<ns::Bytes> sent;
    for (int i = 0; i < kRecords; ++i) {
        // A file record: class, type, time and pid in its header, its path at 80, its program's path at 2128.
        ns::Bytes r(3152, 0);
        const uint32_t head[] = {1, 2, uint32_t(1700000000 + i), 0, uint32_t(i * 7919)};
        std::memcpy(r.data(), head, sizeof head);
        const int32_t pid = 4000 + i % 13;
        std::memcpy(r.data() + 40, &pid, sizeof pid);
        const std::string path = "/home/user/project/build/" + std::string(size_t(i % 50), 'o') + std::to_string(i);
        std::memcpy(r.data() + 80, path.data(), path.size());
        std::memcpy(r.data() + 2128, "/usr/bin/opener", 15);
        if (i % 1000 == 999)
            for (size_t k = 0; k < r.size(); ++k) r[k] = uint8_t(k * 13 + i) | 1;
        sent.push_back(std::move(r));
        tp.monAction(sent.back());
    }
    {
        std::unique_lock<std::mutex> lk(app->m);
        ASSERT_TRUE(app->cv.wait_for(lk, 60s, [&] { return app->got.size() == size_t(kRecords); }))
            << app->got.size();
        for (int i = 0; i < kRecords; ++i) ASSERT_EQ(app->got[size_t(i)], sent[size_t(i)]) << "record " << i;
    }
    const double perRecord = double(c->bytesReceived() - before) / kRecords;
    EXPECT_LT(perRecord, 3152.0 / 4);
    std::printf("%.0f bytes a record over the link\n", perRecord);
}

TEST(BatchFraming, SplitsWhatItJoinedAndRefusesBadFraming) {
    std::vector<ns::Bytes> messages{{1}, ns::Bytes(300, 2), {3, 4, 5}};
    auto packet = xpc::batchPacket(messages);
    ASSERT_EQ(packet.at(0), xpc::kPacketBatch);
    auto parts = xpc::splitBatch(packet.data() + 1, packet.size() - 1);
    ASSERT_TRUE(parts);
    ASSERT_EQ(parts->size(), messages.size());
    for (size_t i = 0; i < messages.size(); ++i)
        EXPECT_EQ(ns::Bytes(parts->at(i).data, parts->at(i).data + parts->at(i).size), messages[i]);

    const std::vector<ns::Bytes> bad{
        {},                          // nothing in it
        {1, 0, 0},                   // a length cut short
        {0, 0, 0, 0},                // an empty message
        {5, 0, 0, 0, 1, 2},          // a message past the end
        {1, 0, 0, 0, 7, 0xff},       // a good one, then a cut length
        {0xff, 0xff, 0xff, 0xff, 1}, // a length far past the end
    };
    for (const auto& b : bad) EXPECT_FALSE(xpc::splitBatch(b.data(), b.size())) << b.size() << " bytes";
}

namespace {
std::optional<ns::Bytes> unpack(const ns::Bytes& coded, size_t capacity = xpc::kMaxUnpackedPayload) {
    ns::Bytes out(capacity);
    auto n = xpc::unpackZeroRuns(coded.data(), coded.size(), out.data(), out.size());
    if (!n) return std::nullopt;
    out.resize(*n);
    return out;
}
} // namespace

// Zero-run coding restores exactly what it packed: runs shorter than, at and past the shortest
// coded run, at either end, between single bytes, longer than one coded token, and at random.
TEST(ZeroRuns, RestoreExactlyWhatTheyPacked) {
    std::vector<ns::Bytes> samples{{}, {0}, {1}, ns::Bytes(7, 0), ns::Bytes(8, 0), ns::Bytes(300, 0),
                                   ns::Bytes(70000, 0), ns::Bytes(129, 5), ns::Bytes(257, 0xff)};
    for (size_t run : {7u, 8u, 9u, 15u, 16u, 17u, 134u, 135u, 136u, 263u, 16500u}) {
        for (size_t at : {0u, 1u, 3u, 8u}) {
            ns::Bytes b(at, 0x41);
            b.insert(b.end(), run, 0);
            b.push_back(0x42);
            samples.push_back(b);
            b.pop_back(); // the run at the end
            samples.push_back(b);
        }
    }
    uint32_t seed = 12345;
    auto next = [&] { return seed = seed * 1103515245 + 12345, seed >> 16; };
    for (int i = 0; i < 300; ++i) {
        ns::Bytes b;
        while (b.size() < 4000) {
            const size_t n = next() % 300;
            if (next() % 2)
                b.insert(b.end(), n, 0);
            else
                for (size_t k = 0; k < n; ++k) b.push_back(uint8_t(next() % 3)); // zeros among the rest
        }
        samples.push_back(b);
    }
    for (const auto& b : samples) {
        ns::Bytes coded{0xAA}; // appended after what is there
        xpc::packZeroRuns(b.data(), b.size(), coded);
        ASSERT_EQ(coded.at(0), 0xAA);
        coded.erase(coded.begin());
        EXPECT_LE(coded.size(), b.size() + b.size() / 128 + 2);
        auto back = unpack(coded);
        ASSERT_TRUE(back) << b.size() << " bytes";
        EXPECT_EQ(*back, b) << b.size() << " bytes";
    }
    // A long run costs a few bytes.
    ns::Bytes coded;
    xpc::packZeroRuns(samples[6].data(), samples[6].size(), coded);
    EXPECT_LE(coded.size(), 4u);
}

// Coded input that is cut short, malformed, or restores to more than the room given is refused,
// whatever it claims: a small packet never makes its reader hold more than one payload.
TEST(ZeroRuns, RefuseWhatIsCutMalformedOrTooLong) {
    const std::vector<ns::Bytes> bad{
        {0x05, 1, 2},                         // fewer bytes than the token says
        {0xFF},                               // a long run without its number
        {0xFF, 0x80, 0x80},                   // its number cut short
        {0xFF, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}, // a number longer than any payload
        {0xFF, 0xFF, 0xFF, 0x7F},             // a run past the room (some 2 MB)
    };
    for (const auto& b : bad) EXPECT_FALSE(unpack(b)) << b.size() << " bytes";
    // Exactly the room restores; one byte past it does not.
    ns::Bytes full(1000, 0), coded;
    xpc::packZeroRuns(full.data(), full.size(), coded);
    EXPECT_TRUE(unpack(coded, 1000));
    EXPECT_FALSE(unpack(coded, 999));
    // A packed batch restores as its messages, and one that restores past a payload is no batch.
    std::vector<ns::Bytes> messages{ns::Bytes(3152, 0), {1, 2, 3}, ns::Bytes(100000, 0)};
    messages[0][40] = 9;
    auto packet = xpc::batchPacket(messages, true);
    EXPECT_EQ(packet.at(0), xpc::kPacketBatch | xpc::kPacketPacked);
    EXPECT_LT(packet.size(), 100u);
    std::vector<uint8_t> unpacked;
    auto parts = xpc::splitBatchPacket(packet.data(), packet.size(), unpacked);
    ASSERT_TRUE(parts);
    ASSERT_EQ(parts->size(), messages.size());
    for (size_t i = 0; i < messages.size(); ++i)
        EXPECT_EQ(ns::Bytes(parts->at(i).data, parts->at(i).data + parts->at(i).size), messages[i]);
    auto tooLong = xpc::batchPacket({ns::Bytes(xpc::kMaxUnpackedPayload, 0)}, true);
    EXPECT_LT(tooLong.size(), 16u);
    EXPECT_FALSE(xpc::splitBatchPacket(tooLong.data(), tooLong.size(), unpacked));
    EXPECT_LE(unpacked.size(), xpc::kMaxUnpackedPayload);
}

// What a bare socket receives from a peer of ours, message by message: packet() waits for one packet and gives
// the messages it completes (none while a long one is still coming, in several packets).
struct PacketReader {
    int fd;
    uint32_t batches = 0;
    std::vector<uint8_t> buf = std::vector<uint8_t>(xpc::kMaxPacketPayload + 1), unpacked;
    xpc::Reassembler ras;
    ns::Bytes whole;
    std::vector<xpc::Span> parts;

    void packet() {
        parts.clear();
        pollfd p{fd, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 10000), 1) << "nothing came";
        const ssize_t got = recv(fd, buf.data(), buf.size(), 0);
        ASSERT_GT(got, 1);
        if (xpc::isBatch(buf[0])) {
            // Whole messages only: a batch never comes between the packets of a long one.
            ASSERT_TRUE(ras.empty());
            auto split = xpc::splitBatchPacket(buf.data(), size_t(got), unpacked);
            ASSERT_TRUE(split);
            parts = *split;
            ++batches;
            return;
        }
        auto r = ras.add(buf.data(), size_t(got));
        ASSERT_NE(r, xpc::Reassembler::Result::Error);
        if (r == xpc::Reassembler::Result::NeedMore) return;
        whole = ras.take();
        parts.push_back({whole.data(), whole.size()});
    }
};

// A burst from the service to a peer that is not reading yet: the first message,
// too long for the socket to take at once, is finished before anything else
// goes, and the short ones after it travel several to a packet; every message
// whole and in order. After a pause, a long message alone still goes out whole.
TEST_F(Link, ABurstToABusyPeerIsBatchedInOrder) {
    int fd = rawClient();
    ASSERT_GE(fd, 0);
    auto server = waitServerSide();
    ASSERT_TRUE(server);
    TarvexPProxy toApp(server->remoteObjectProxy());
    auto sizeOf = [](uint32_t i) -> size_t { return i == 0 || i == 200 ? 2000000 : 1000; };
    auto send = [&](uint32_t from, uint32_t to) {
        for (uint32_t i = from; i < to; ++i) {
            ns::Bytes d(sizeOf(i), uint8_t(i));
            std::memcpy(d.data(), &i, sizeof i);
            toApp.monAction(d);
        }
    };
    uint32_t next = 0;
    PacketReader reader{fd};
    auto readUpTo = [&](uint32_t n) {
        while (next < n) {
            ASSERT_NO_FATAL_FAILURE(reader.packet()) << "stalled after " << next << " messages";
            for (auto& part : reader.parts) {
                auto m = xpc::Message::decode(part.data, part.size, {});
                ASSERT_TRUE(m);
                ASSERT_EQ(m->selector, "monAction:");
                const ns::Bytes& d = m->arguments.at(0).bytes();
                ASSERT_EQ(d.size(), sizeOf(next));
                uint32_t i = 0;
                std::memcpy(&i, d.data(), sizeof i);
                ASSERT_EQ(i, next);
                ASSERT_EQ(d.back(), uint8_t(i));
                ++next;
            }
        }
    };
    send(0, 200);
    readUpTo(200);
    EXPECT_GT(reader.batches, 0u);
    std::this_thread::sleep_for(50ms); // the stream is over
    send(200, 201);
    readUpTo(201);
    close(fd);
}

// The calls of one batch packet are run one after another, their replies held and sent together: every
// call is answered once and in order, for a batch of small replies, for one whose replies pass what may be
// held (4 KB replies, half a megabyte in all), and for a call alone after them.
TEST_F(Link, TheCallsOfABatchAreAllAnsweredInOrder) {
    int fd = rawClient();
    ASSERT_GE(fd, 0);
    constexpr uint32_t kBlock = 4000;
    // Odd ids from 100 on ask for a block of memory, the others for a figure.
    auto call = [](uint64_t id) {
        const bool block = id > 100 && id % 2;
        xpc::Arguments args =
            block ? xpc::Arguments{Value(int32_t(id)), Value(uint64_t(0xFFFFFFFFFFFF0000ull)), Value(kBlock)}
                  : xpc::Arguments{Value(int32_t(id))};
        return xpc::Message{xpc::Message::Call, block ? "memDataForPid:address:size:cb:" : "cpu_usage:cb:", id,
                            std::move(args)}
            .encode();
    };
    uint64_t next = 1;
    PacketReader reader{fd};
    // Sends the calls from `next` to `last` (in one batch packet when `batch`) and reads their replies.
    auto exchange = [&](uint64_t last, bool batch) {
        std::vector<ns::Bytes> calls;
        for (uint64_t id = next; id <= last; ++id) calls.push_back(call(id));
        const ns::Bytes packet = batch ? xpc::batchPacket(calls, true) : xpc::packetize(calls.at(0)).at(0);
        ASSERT_LE(packet.size(), 1 + xpc::kMaxPacketPayload);
        ASSERT_EQ(send(fd, packet.data(), packet.size(), 0), ssize_t(packet.size()));
        while (next <= last) {
            ASSERT_NO_FATAL_FAILURE(reader.packet()) << "no reply after " << next - 1;
            for (auto& part : reader.parts) {
                auto reply = xpc::Message::decode(part.data, part.size, {});
                ASSERT_TRUE(reply);
                ASSERT_EQ(reply->kind, xpc::Message::Reply);
                ASSERT_EQ(reply->id, next);
                ASSERT_EQ(reply->arguments.size(), 1u);
                if (next > 100 && next % 2)
                    EXPECT_EQ(reply->arguments[0].bytes(), ns::Bytes(kBlock, 9));
                else
                    EXPECT_EQ(reply->arguments[0].toInt(), int64_t(2 * next));
                ++next;
            }
        }
    };
    exchange(20, true);
    exchange(340, true);
    exchange(341, false);
    EXPECT_EQ(service->calls.load(), 341);
    close(fd);
}

// Everything the service sent before it invalidated reaches the app, in order,
// the long messages (several packets each) among the short ones; then the app's
// connection is invalidated.
TEST_F(Link, WhatWasSentBeforeAnInvalidationArrivesInOrder) {
    struct Ordered : TarvexPExported {
        std::mutex m;
        std::condition_variable cv;
        std::vector<uint32_t> seen;
        bool slow = true;
        void monAction(const ns::Bytes& d) override {
            bool wait;
            {
                std::lock_guard<std::mutex> lk(m);
                wait = std::exchange(slow, false);
            }
            if (wait) std::this_thread::sleep_for(100ms); // the socket fills meanwhile
            uint32_t i = UINT32_MAX;
            if (d.size() >= 8 && d.back() == uint8_t(d.size())) std::memcpy(&i, d.data(), sizeof i);
            std::lock_guard<std::mutex> lk(m);
            seen.push_back(i);
            cv.notify_all();
        }
        void sendMessage(const std::string&) override {}
        void onFilterStateChanged(QXKFilterState, int64_t) override {}
        void loadFinish() override {}
        void updated() override {}
        void createNewProc(const Value&) override {}
        void destroyProc(const Value&) override {}
        void destroyPid(int32_t) override {}
    };
    auto app = std::make_shared<Ordered>();
    auto c = xpc::Connection::machService("test.service");
    c->setRemoteObjectInterface(QXKXpcPS::interface());
    c->setExportedInterface(TarvexP::interface());
    c->setExportedObject(app);
    std::promise<void> invalid;
    c->setInvalidationHandler([&] { invalid.set_value(); });
    c->resume();
    clients.push_back(c);
    std::promise<void> up;
    QXKXpcPSProxy(c->remoteObjectProxy()).isFilterRuning([&](bool) { up.set_value(); });
    auto uf = up.get_future();
    waitFor(uf);
    auto server = waitServerSide();
    ASSERT_TRUE(server);
    TarvexPProxy toApp(server->remoteObjectProxy());
    const uint32_t n = 3000;
    for (uint32_t i = 0; i < n; ++i) {
        const size_t size = i % 500 == 7 ? 200001 : 3152 + i % 3; // some span several packets
        ns::Bytes d(size, 0);
        std::memcpy(d.data(), &i, sizeof i);
        d.back() = uint8_t(size);
        toApp.monAction(d);
    }
    server->invalidate();
    auto inf = invalid.get_future();
    // Generous: under the thread sanitizer on a loaded machine the app takes a few hundred messages a second.
    EXPECT_EQ(inf.wait_for(60s), std::future_status::ready);
    std::unique_lock<std::mutex> lk(app->m);
    ASSERT_EQ(app->seen.size(), n);
    for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(app->seen[i], i);
}

// One-way calls to a peer that reads nothing: a sender that must not wait drops them when the
// outbox is full, counts them and goes on at once; after the stall limit (set shorter here than its
// minute) of nothing read the connection goes.
TEST_F(Link, APeerThatReadsNothingLosesCallsAndThenItsConnection) {
    StallLimit limit(4s);
    int fd = rawClient();
    ASSERT_GE(fd, 0);
    auto server = waitServerSide();
    ASSERT_TRUE(server);
    std::promise<void> gone;
    server->setInvalidationHandler([&] { gone.set_value(); });
    TarvexPProxy toApp(server->remoteObjectProxy().withoutWaiting());
    const ns::Bytes record(3152, 7);
    // Twice what the outbox and the socket hold together (the kernel counts twice what it was asked).
    const int n = 2 * int((xpc::Connection::kMaxQueuedBytes + 2 * size_t(xpc::Connection::kSendBuffer)) / record.size());
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) toApp.monAction(record);
    EXPECT_LT(std::chrono::steady_clock::now() - start, xpc::Connection::stallLimit()) << "the sender waited";
    EXPECT_GT(server->droppedMessages(), uint64_t(n / 3));
    EXPECT_LT(server->droppedMessages(), uint64_t(n));
    auto gf = gone.get_future();
    EXPECT_EQ(gf.wait_for(xpc::Connection::stallLimit() + 3s), std::future_status::ready);
    EXPECT_GE(std::chrono::steady_clock::now() - start, xpc::Connection::stallLimit());
    close(fd);
}

// A stream of records to a peer that stops reading, through a proxy that waits for room and counts what
// it could not send: when the connection ends (the stall limit), every record either lies in the peer's
// socket, whole, or is counted as not sent, also those sent after the end. The sender waited meanwhile,
// and the peer was told it was stalled.
TEST_F(Link, EveryCountedCallAPeerDidNotGetIsCounted) {
    StallLimit limit(2s);
    int fd = rawClient();
    ASSERT_GE(fd, 0);
    auto server = waitServerSide();
    ASSERT_TRUE(server);
    std::promise<void> gone;
    server->setInvalidationHandler([&] { gone.set_value(); });
    const auto unsent = server->unsentCalls();
    TarvexPProxy toApp(server->remoteObjectProxy().leavingRoom().countingUnsent());
    // Twice what the socket and half the outbox hold, of records that do not pack.
    const int n = int(2 * (xpc::Connection::kMaxQueuedBytes + 2 * size_t(xpc::Connection::kSendBuffer)) / 3152);
    std::atomic<bool> stalledSeen{false};
    std::thread watch([&] {
        for (int i = 0; i < 400 && !stalledSeen; ++i) {
            stalledSeen = server->peerStalledFor() >= 500ms;
            std::this_thread::sleep_for(10ms);
        }
    });
    for (int i = 0; i < n; ++i) {
        ns::Bytes record(3152);
        for (size_t k = 0; k < record.size(); ++k) record[k] = uint8_t(k * 31 + size_t(i)) | 1;
        std::memcpy(record.data(), &i, sizeof i);
        toApp.monAction(std::move(record));
    }
    auto gf = gone.get_future();
    ASSERT_EQ(gf.wait_for(30s), std::future_status::ready);
    watch.join();
    EXPECT_TRUE(stalledSeen.load());
    // What the peer's socket holds: packed batches of whole records, in order.
    std::vector<uint8_t> packet(xpc::kMaxPacketPayload + 1), unpacked;
    int received = 0;
    for (;;) {
        const ssize_t got = recv(fd, packet.data(), packet.size(), MSG_DONTWAIT);
        if (got <= 0)
            break;
        // A batch, or one message alone (the first of the stream went straight).
        auto spans = xpc::splitBatchPacket(packet.data(), size_t(got), unpacked);
        if (!spans && packet[0] == 0)
            spans = std::vector<xpc::Span>{{packet.data() + 1, size_t(got) - 1}};
        ASSERT_TRUE(spans);
        for (auto& s : *spans) {
            auto m = xpc::Message::decode(s.data, s.size, {});
            ASSERT_TRUE(m);
            if (m->kind == xpc::Message::Goodbye)
                continue;
            ASSERT_EQ(m->selector, "monAction:");
            int number = -1;
            std::memcpy(&number, m->arguments[0].bytes().data(), sizeof number);
            ASSERT_EQ(number, received) << "out of order";
            ++received;
        }
    }
    close(fd);
    EXPECT_GT(received, 0);
    EXPECT_GT(unsent->load(), 0u);
    EXPECT_EQ(uint64_t(received) + unsent->load(), uint64_t(n));
}

// A message is written straight from its fields: byte for byte the archive of the dictionary it
// stands for (so that the object count, and with it the reference size, is right, also past 255
// objects), and read back to the same fields.
TEST(MessageCoding, WritesTheArchiveOfItsDictionaryAndReadsItBack) {
    Value::Array many;
    for (int i = 0; i < 300; ++i) many.push_back(Value(i % 2 ? Value(uint64_t(i) << 40) : Value("s" + std::to_string(i))));
    const Value object = Value::object("QXKProcess", {{"pid", 7}, {"$odd", Value()}, {"path", "/bin/sh"}});
    const std::vector<xpc::Message> table = {
        {xpc::Message::Call, "isFilterRuning:", 3, {}},
        {xpc::Message::Call, "procInfo:cb:", 0, {Value(int64_t(-5)), Value(ns::Bytes(70000, 1)), object}},
        {xpc::Message::Call, "a:", 1ull << 63, {Value(Value::Dict{{"$k", Value()}, {"x", Value::date(2.5)}}), Value(1.25)}},
        {xpc::Message::Reply, {}, 9, many},
        {xpc::Message::Reply, {}, 0, {Value(), Value(true), Value(std::numeric_limits<uint64_t>::max())}},
        {xpc::Message::Goodbye, {}, 0, {Value("就这样")}},
        {xpc::Message::Welcome, {}, 0, {}},
    };
    for (const auto& m : table) {
        SCOPED_TRACE(m.selector + " kind " + std::to_string(int(m.kind)) + " args " + std::to_string(m.arguments.size()));
        Value::Dict d{{"t", int64_t(m.kind)}, {"i", m.id}, {"a", Value::Array(m.arguments)}};
        if (m.kind == xpc::Message::Call) d["s"] = m.selector;
        const ns::Bytes bytes = m.encode();
        EXPECT_EQ(bytes, ns::KeyedArchive::archive(Value(d)));
        ns::Bytes behind{1, 2, 3};
        m.encode(behind);
        EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), behind.begin() + 3));
        auto back = xpc::Message::decode(bytes.data(), bytes.size(), {"QXKProcess"});
        ASSERT_TRUE(back);
        EXPECT_EQ(back->kind, m.kind);
        EXPECT_EQ(back->selector, m.selector);
        EXPECT_EQ(back->id, m.id);
        EXPECT_EQ(Value(back->arguments), Value(m.arguments));
    }
    // A dictionary that is no message, and one whose keys are escaped, are refused.
    std::string why;
    const ns::Bytes notMessage = ns::KeyedArchive::archive(Value(Value::Dict{{"$t", 1}, {"a", Value::Array{}}}));
    EXPECT_FALSE(xpc::Message::decode(notMessage.data(), notMessage.size(), {}, &why));
    const ns::Bytes list = ns::KeyedArchive::archive(Value(Value::Array{Value(1)}));
    EXPECT_FALSE(xpc::Message::decode(list.data(), list.size(), {}, &why));
    EXPECT_EQ(why, "message is not a dictionary");
}
