// Writes a few valid inputs for each fuzz target into the given corpus folders.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "foundation/Error.h"
#include "foundation/KeyedArchive.h"
#include "xpc/Message.h"

using ns::Value;

// Builds sample values and messages with the program's own encoders and writes each result as a
// numbered seed file. Archive seeds are bare archives, while message seeds are packets that each
// follow a 2-byte length, low byte first, as the message fuzz target reads them. Both folders must
// already exist, since the stream does not create them and a failed write is not reported.
static void write(const std::string& path, const ns::Bytes& b) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: fuzz_seeds ARCHIVE_CORPUS MESSAGE_CORPUS\n");
        return 2;
    }
    std::string a = argv[1], m = argv[2];
    // Values at the edges of the format: text outside ASCII, null, 1 << 63 (one above the largest
    // signed 64-bit number), an empty array, and a key starting with $ as an archive's own keys
    // do.
    Value samples[] = {
        Value(Value::Dict{{"pid", 1}, {"name", "进程"}, {"null", Value()}, {"u", uint64_t(1) << 63}}),
        Value::object("QXKProcess", {{"pid", 7}, {"startTime", Value::date(12.5)}, {"data", Value::data("ab", 2)}}),
        Value(Value::Array{1.5, true, Value::Array{}, Value::Dict{{"$x", 1}}}),
        ns::Error{"uvetra", -14, {{"message", "m"}}}.toValue(),
    };
    int i = 0;
    for (auto& v : samples) write(a + "/seed" + std::to_string(i++), ns::KeyedArchive::archive(v));
    // The selectors and argument types follow the interface declared in the message fuzz target,
    // so these calls get past its lookup and reach the argument check.
    xpc::Message msgs[] = {
        {xpc::Message::Call, "a:cb:", 3, {Value(5)}},
        {xpc::Message::Call, "b:", 0, {Value::object("QXKProcess", {{"pid", 1}}), Value()}},
        {xpc::Message::Reply, {}, 3, {Value(Value::Array{Value::data("x", 1)})}},
        {xpc::Message::Call, "c:d:", 0, {Value(uint64_t(1)), Value(2u)}},
        {xpc::Message::Call, "e:cb:", 4, {Value("/etc/systemd/system/x.service")}},
        {xpc::Message::Reply, {}, 4,
         {Value(false), ns::Error{"cn.morvane.Tarvex.TarvexEx.startup", 5, {{"subject", "systemd"}}}.toValue()}},
        {xpc::Message::Goodbye, {}, 0, {}},
    };
    i = 0;
    for (auto& msg : msgs) {
        ns::Bytes framed;
        for (auto& p : xpc::packetize(msg.encode())) {
            // The length goes low byte first: a packet of 300 bytes (0x012C) starts with 2C 01.
            framed.push_back(uint8_t(p.size()));
            framed.push_back(uint8_t(p.size() >> 8));
            framed.insert(framed.end(), p.begin(), p.end());
        }
        write(m + "/seed" + std::to_string(i++), framed);
    }
    // The messages together in one batch packet.
    std::vector<ns::Bytes> encoded;
    // i is not reset after the loop: the seven messages took seed0 to seed6, so the batch becomes
    // seed7 and the packed one seed8.
    for (auto& msg : msgs) encoded.push_back(msg.encode());
    ns::Bytes batch = xpc::batchPacket(encoded), framed;
    framed.push_back(uint8_t(batch.size()));
    framed.push_back(uint8_t(batch.size() >> 8));
    framed.insert(framed.end(), batch.begin(), batch.end());
    write(m + "/seed" + std::to_string(i++), framed);
    // Packed, with a record that is mostly zeros among them.
    ns::Bytes record(3152, 0);
    // The 13 characters fill bytes 80 to 92, leaving zero runs of 80 and 3059 bytes around them
    // for the packing to shorten.
    std::memcpy(record.data() + 80, "/etc/hostname", 13);
    // Joins the seven messages already encoded, so the packed batch holds eight.
    encoded.push_back(xpc::Message{xpc::Message::Call, "c:d:", 0, {Value(record)}}.encode());
    ns::Bytes packed = xpc::batchPacket(encoded, true);
    // The buffer still holds the unpacked batch, which would otherwise come first in this seed.
    framed.clear();
    framed.push_back(uint8_t(packed.size()));
    framed.push_back(uint8_t(packed.size() >> 8));
    framed.insert(framed.end(), packed.begin(), packed.end());
    write(m + "/seed" + std::to_string(i++), framed);
    return 0;
}
