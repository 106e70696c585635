#include <gtest/gtest.h>

#include <algorithm>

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
