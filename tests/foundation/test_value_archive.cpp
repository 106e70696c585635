#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "foundation/Error.h"
#include "foundation/KeyedArchive.h"

using ns::KeyedArchive;
using ns::Value;

namespace {

Value sample() {
    return Value(Value::Dict{
        {"null", Value()},
        {"yes", true},
        {"neg", int64_t(-5)},
        {"big", uint64_t(0xFFFFFFFFFFFFFFF0ull)},
        {"pi", 3.25},
        {"text", "进程 \xF0\x9F\x98\x80"},
        {"data", Value::data("\0\1\2", 3)},
        {"when", Value::date(1700000000.5)},
        {"list", Value::Array{1, "two", Value::Array{}}},
        {"$reserved", "kept"},
        {"nested", Value::Dict{{"$class", "not an object"}}},
        {"proc", Value::object("QXKProcess", {{"pid", 42}, {"path", "/bin/true"}})},
    });
}

} // namespace

TEST(KeyedArchive, RoundTripsEveryKindOfValue) {
    Value v = sample();
    auto bytes = KeyedArchive::archive(v);
    ASSERT_GT(bytes.size(), 8u);
    EXPECT_EQ(0, memcmp(bytes.data(), "bplist00", 8));
    auto back = KeyedArchive::unarchive(bytes, {"QXKProcess"});
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, v);
    EXPECT_EQ((*back)["big"].type(), Value::Type::UInt);
    EXPECT_EQ((*back)["neg"].toInt(), -5);
    EXPECT_TRUE((*back)["null"].isNull());
    EXPECT_EQ((*back)["nested"]["$class"].string(), "not an object");

    // Written after other bytes, the archive is the same and reads back alone.
    ns::Bytes out{'x', 'y', 'z'};
    KeyedArchive::archive(v, out);
    ASSERT_EQ(out.size(), 3 + bytes.size());
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), out.begin() + 3));
    auto again = KeyedArchive::unarchive(out.data() + 3, out.size() - 3, {"QXKProcess"});
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, v);
}

TEST(KeyedArchive, RefusesClassesThatAreNotAllowed) {
    auto bytes = KeyedArchive::archive(sample());
    std::string why;
    EXPECT_FALSE(KeyedArchive::unarchive(bytes, {}, &why));
    EXPECT_NE(why.find("QXKProcess"), std::string::npos);
    EXPECT_FALSE(KeyedArchive::unarchive(bytes, {"OtherClass"}));
    // A plain value tree needs no class at all.
    auto plain = KeyedArchive::archive(Value(Value::Array{1, 2}));
    EXPECT_TRUE(KeyedArchive::unarchive(plain, {}));
}

TEST(KeyedArchive, RefusesGarbageAndDeepNesting) {
    EXPECT_FALSE(KeyedArchive::unarchive(ns::Bytes{}, {}));
    EXPECT_FALSE(KeyedArchive::unarchive(ns::Bytes(100, 'x'), {}));
    ns::Bytes truncated = KeyedArchive::archive(sample());
    truncated.resize(truncated.size() / 2);
    EXPECT_FALSE(KeyedArchive::unarchive(truncated, {"QXKProcess"}));

    Value deep = 1;
    for (int i = 0; i < KeyedArchive::kMaxDepth + 5; ++i) deep = Value(Value::Array{deep});
    EXPECT_FALSE(KeyedArchive::unarchive(KeyedArchive::archive(deep), {}));
}

TEST(Value, NumbersCompareAndConvertLikeNumbers) {
    EXPECT_EQ(Value(1), Value(1.0));
    EXPECT_EQ(Value(true), Value(1));
    EXPECT_NE(Value(int64_t(-1)), Value(uint64_t(UINT64_MAX)));
    EXPECT_EQ(Value(2.9).toInt(), 2);
    EXPECT_EQ(Value("x").toInt(), 0);
    EXPECT_EQ(Value().string(), "");
    EXPECT_TRUE(Value(Value::Dict{})["missing"].isNull());
}

TEST(Error, TravelsAsAnObjectAndRefusesOtherShapes) {
    ns::Error e{"uvetra", -14, {{"message", "失败"}, {"function", "uvetra_init"}}};
    auto bytes = KeyedArchive::archive(e.toValue());
    auto back = KeyedArchive::unarchive(bytes, {"NSError"});
    ASSERT_TRUE(back);
    ns::Error out;
    ASSERT_TRUE(ns::Error::fromValue(*back, out));
    EXPECT_EQ(out, e);
    EXPECT_FALSE(ns::Error::fromValue(Value::object("NSError", {{"domain", 3}}), out));
}

TEST(KeyedArchive, LargeTreesKeepEveryReference) {
    // Past 255 and 65,535 objects the references widen; every one must still point right.
    for (size_t n : {300u, 70000u}) {
        Value::Array a;
        for (size_t i = 0; i < n; ++i)
            a.push_back(i % 3 == 0 ? Value(int64_t(i)) : i % 3 == 1 ? Value("s" + std::to_string(i)) : Value());
        Value v(Value::Dict{{"list", a}, {"$odd", Value::object("QXKProcess", {{"n", int64_t(n)}})}});
        auto back = KeyedArchive::unarchive(KeyedArchive::archive(v), {"QXKProcess"});
        ASSERT_TRUE(back) << n;
        EXPECT_EQ(*back, v) << n;
    }
}

namespace {

// A keyed archive written by hand whose top array refers `refs` times to one data
// object of `dataSize` bytes: small to send, huge when every reference is built.
// (An array may not hold more references than the list has objects: filler
// objects make up the count.)
ns::Bytes sharedReferences(size_t dataSize, size_t refs) {
    ns::Bytes b{'b', 'p', 'l', 'i', 's', 't', '0', '0'};
    std::vector<uint64_t> offsets;
    auto be = [&](uint64_t v, int n) {
        for (int k = n - 1; k >= 0; --k) b.push_back(uint8_t(v >> (8 * k)));
    };
    auto header = [&](uint8_t type, size_t n) {
        offsets.push_back(b.size());
        if (n < 15) {
            b.push_back(uint8_t(type << 4 | n));
        } else {
            b.push_back(uint8_t(type << 4 | 0xF));
            b.push_back(0x12);
            be(n, 4);
        }
    };
    auto ascii = [&](const std::string& s) {
        header(0x5, s.size());
        b.insert(b.end(), s.begin(), s.end());
    };
    ascii("$archiver");          // 0
    ascii("$version");           // 1
    ascii("$top");               // 2
    ascii("TarvexKeyedArchive"); // 3
    offsets.push_back(b.size()); // 4: the integer 1
    b.push_back(0x10);
    b.push_back(1);
    header(0x4, dataSize); // 5: the shared data
    b.insert(b.end(), dataSize, 0x5a);
    header(0xA, refs); // 6: the array, every element object 5
    for (size_t i = 0; i < refs; ++i) be(5, 4);
    header(0xD, 3); // 7: the wrapper
    for (uint32_t r : {0, 1, 2, 3, 4, 6}) be(r, 4);
    for (size_t i = 0; i < refs; ++i) { // fillers
        offsets.push_back(b.size());
        b.push_back(0x09);
    }
    const uint64_t table = b.size();
    for (auto o : offsets) be(o, 4);
    for (int k = 0; k < 6; ++k) b.push_back(0);
    b.push_back(4); // offset size
    b.push_back(4); // reference size
    be(offsets.size(), 8);
    be(7, 8);
    be(table, 8);
    return b;
}

} // namespace

// Shared references would build far more than was sent: what reading builds is
// counted against the input's size, so a small message cannot take the memory.
TEST(KeyedArchive, RefusesWhatWouldGrowFarBeyondItsSize) {
    // About 400 KB that would build 400 MB.
    const ns::Bytes hostile = sharedReferences(8192, 45000);
    ASSERT_LT(hostile.size(), 500000u);
    std::string why;
    EXPECT_FALSE(KeyedArchive::unarchive(hostile, {}, &why));
    EXPECT_EQ(why, "too large when read");
    // The same shape with few references is a plain value.
    auto few = KeyedArchive::unarchive(sharedReferences(8192, 3), {});
    ASSERT_TRUE(few);
    EXPECT_EQ(few->array().size(), 3u);
    EXPECT_EQ(few->array()[2].bytes().size(), 8192u);
    // Large values built as written still read: a big data object, many small ones.
    Value big(Value::Array{Value(ns::Bytes(16u << 20, 1)), Value(Value::Array(50000, Value(true)))});
    auto back = KeyedArchive::unarchive(KeyedArchive::archive(big), {});
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, big);

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // And the refusal comes before the memory is taken: with 128 MB of room a reader
    // that built the references would fail to allocate.
    pid_t child = fork();
    if (child == 0) {
        rlimit room{};
        std::ifstream status("/proc/self/status");
        std::string line;
        uint64_t vmKb = 0;
        while (std::getline(status, line))
            if (line.rfind("VmSize:", 0) == 0) vmKb = std::stoull(line.substr(7));
        room.rlim_cur = room.rlim_max = rlim_t((vmKb << 10) + (128u << 20));
        if (setrlimit(RLIMIT_AS, &room) != 0) _exit(3);
        try {
            _exit(KeyedArchive::unarchive(hostile, {}) ? 1 : 0);
        } catch (...) {
            _exit(2);
        }
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the reader died";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: read, 2: out of memory";
#endif
}
