/*
 * Checks that a record's property table drives its coded set, dictionary form, keyed coding and
 * copying. Two small classes supply type codes and an inheritance clash that QXKProcess, the real
 * record, does not need to have. Values leave an object through the getters in its table, become a
 * dictionary or an encoded object, in one test pass through archive bytes, and are set on a new
 * object. Most round trips then compare both objects property by property, because isEqual looks
 * at far less.
 */
#include "QXKProcess.h"
#include "RTSCObject.h"

#include "foundation/KeyedArchive.h"

#include <cmath>
#include <gtest/gtest.h>

namespace {

// A record with one property of each kind that the coded-set rules tell apart.
class TestRecord : public RTSCObject {
  public:
    int32_t count = 0;
    std::optional<std::string> title;
    // Held by base type, so tests must cast it to reach the members of QXKProcess.
    std::shared_ptr<RTSCObject> proc;
    ns::Value anything;

    static const ClassInfo& staticClassInfo() {
        // A function-local static is built once and keeps its address. The registrar below takes a
        // reference to it, so it has to come second.
        static const ClassInfo info{
            "TestRecord", "RTSCObject", table(),
            [] { return std::static_pointer_cast<RTSCObject>(std::make_shared<TestRecord>()); }};
        static const RTSCClassRegistrar reg(info);
        return info;
    }
    // Lets code that holds only an RTSCObject reference reach this class's table.
    const ClassInfo& classInfo() const override { return staticClassInfo(); }

  private:
    // Makes a property whose getter yields an empty value and whose setter does nothing. It serves
    // the coded-set rules, which look at the code, backing field and flags; in dictionary form it
    // is null and drops out.
    static Property plain(const char* name, const char* code, std::optional<std::string> ivar,
                          bool dyn = false, bool ro = false) {
        return Property{name,
                        code,
                        std::move(ivar),
                        dyn,
                        ro,
                        [](const RTSCObject&) { return CodedValue{}; },
                        [](RTSCObject&, const CodedValue&) {}};
    }
    static std::vector<Property> table() {
        std::vector<Property> t;
        t.push_back(
            Property{"count", "i", std::string("_count"), false, false,
                     [](const RTSCObject& o) {
                         // The cast is unchecked, so this table may only be used on a TestRecord
                         // or a subclass. A CodedValue carries either a plain value, as here, or
                         // an object, as for proc; the other half stays empty.
                         return CodedValue{ns::Value(static_cast<const TestRecord&>(o).count), nullptr};
                     },
                     [](RTSCObject& o, const CodedValue& v) {
                         static_cast<TestRecord&>(o).count = int32_t(v.value.toInt());
                     }});
        // Its backing field has no leading underscore and it is read-only, yet it is coded: a
        // matching field is enough.
        t.push_back(Property{"title", "@\"NSString\"", std::string("title"), false, true,
                             [](const RTSCObject& o) {
                                 auto& t = static_cast<const TestRecord&>(o).title;
                                 // An unset title becomes a null value, which the dictionary form
                                 // leaves out; the setter turns null back into an unset title.
                                 return CodedValue{t ? ns::Value(*t) : ns::Value(), nullptr};
                             },
                             [](RTSCObject& o, const CodedValue& v) {
                                 auto& t = static_cast<TestRecord&>(o).title;
                                 if (v.value.isNull())
                                     t.reset();
                                 else
                                     t = v.value.string();
                             }});
        // The protocol list in angle brackets is not part of the class name, so the coded set
        // holds plain QXKProcess.
        t.push_back(Property{
            "proc", "@\"QXKProcess<NSCopying>\"", std::string("_proc"), false, false,
            [](const RTSCObject& o) {
                return CodedValue{{}, static_cast<const TestRecord&>(o).proc};
            },
            [](RTSCObject& o, const CodedValue& v) { static_cast<TestRecord&>(o).proc = v.object; }});
        // The class name does not resolve, and the coded set falls back to NSObject.
        t.push_back(Property{
            "anything", "@\"Unknown<P>\"", std::string("_anything"), false, false,
            [](const RTSCObject& o) {
                return CodedValue{static_cast<const TestRecord&>(o).anything, {}};
            },
            [](RTSCObject& o, const CodedValue& v) { static_cast<TestRecord&>(o).anything = v.value; }});
        // A struct code is coded as NSValue, whatever its members.
        t.push_back(plain("frame", "{CGRect={CGPoint=dd}{CGSize=dd}}", std::string("_frame")));
        t.push_back(plain("empty", "@\"\"", std::string("_empty")));
        t.push_back(plain("renamed", "i", std::string("_other")));  // backing field of another name
        t.push_back(plain("computed", "i", std::nullopt));          // no backing field, not dynamic
        t.push_back(plain("dyn", "q", std::nullopt, true, false));  // dynamic, writable
        t.push_back(plain("dynRO", "q", std::nullopt, true, true)); // dynamic, read-only
        t.push_back(plain("object", "@", std::string("_object")));  // no class name
        // From here on the backing fields match, but blocks, pointers, C strings, selectors and
        // long doubles have no class to be coded as and stay out of the set.
        t.push_back(plain("block", "@?", std::string("_block")));
        t.push_back(plain("pointer", "^i", std::string("_pointer")));
        t.push_back(plain("cstring", "*", std::string("_cstring")));
        t.push_back(plain("sel", ":", std::string("_sel")));
        t.push_back(plain("ldouble", "D", std::string("_ldouble")));
        return t;
    }
};

// A subclass declaring a property that its superclass declares too.
class TestChild : public TestRecord {
  public:
    // Redeclares count with another class to clash with the superclass. The getters and setters
    // are left empty, so this type is for asking about coded sets, not for reading or writing
    // values.
    static const ClassInfo& staticClassInfo() {
        static const ClassInfo info{
            "TestChild",
            "TestRecord",
            {Property{"count", "@\"NSString\"", std::string("_count"), false, false, {}, {}},
             Property{"extra", "d", std::string("_extra"), false, false, {}, {}}},
            [] { return std::static_pointer_cast<RTSCObject>(std::make_shared<TestChild>()); }};
        static const RTSCClassRegistrar reg(info);
        return info;
    }
    const ClassInfo& classInfo() const override { return staticClassInfo(); }
};

// Picks values that a careless conversion would spoil: 2^40 does not fit in 32 bits, -3 needs a
// sign, .125 is exact in binary and the user name is not ASCII. The bundle stays unset, so round
// trips also cover a null text.
std::shared_ptr<QXKProcess> sample() {
    auto p = std::make_shared<QXKProcess>();
    p->setPid(4242);
    p->setPpid(1);
    p->setUid(501);
    p->setMem_phys(1ull << 40);
    p->setThreadnum(-3);
    p->setSandBox(true);
    p->setStartTime(1700000000.125);
    p->setPath(std::string("/usr/bin/top"));
    p->setCmdln(std::string("top -o cpu"));
    p->setUname(std::string("用户"));
    return p;
}

} // namespace

TEST(RTSCObject, OwnCodedSetFollowsTypeCodesAndBackingFields) {
    // Seven of the sixteen properties qualify. A property needs a type code that maps to a class,
    // and either a backing field called name or _name, or to be dynamic and writable. So renamed,
    // computed and dynRO fall out although their codes are plain integers.
    RTSCObject::CodedSet set = RTSCObject::codableProperties(TestRecord::staticClassInfo());
    RTSCObject::CodedSet expected{{"count", "NSNumber"},    {"title", "NSString"}, {"proc", "QXKProcess"},
                                  {"anything", "NSObject"}, {"frame", "NSValue"},  {"empty", "NSObject"},
                                  {"dyn", "NSNumber"}};
    EXPECT_EQ(set, expected);
}

TEST(RTSCObject, FullSetMergesSuperclassesWhichWin) {
    TestChild child;
    const auto& full = child.codableProperties();
    EXPECT_EQ(full.at("count"), "NSNumber"); // the superclass's entry replaces the child's
    EXPECT_EQ(full.at("extra"), "NSNumber");
    // Seven from TestRecord plus extra; count is in both and is held once.
    EXPECT_EQ(full.size(), 8u);
    // The temporary object is gone after this statement, but the set belongs to the class, so the
    // reference stays valid.
    EXPECT_EQ(&full, &TestChild().codableProperties()); // cached per class
    // The static form gives only the class's own entries, so the child's NSString shows here.
    EXPECT_EQ(RTSCObject::codableProperties(TestChild::staticClassInfo()).at("count"), "NSString");
}

TEST(RTSCObject, DictionaryFormRecursesIntoObjects) {
    TestRecord r;
    r.count = 7;
    r.proc = sample();
    ns::Value::Dict d = r.dictionaryRepresentation();
    EXPECT_EQ(d.size(), 2u); // title and anything are null
    EXPECT_EQ(d.at("count").toInt(), 7);
    ASSERT_EQ(d.at("proc").type(), ns::Value::Type::Dict);
    EXPECT_EQ(d.at("proc").dict().at("pid").toInt(), 4242);

    TestRecord back;
    // Set beforehand to show that initwithDic clears a property whose key is absent, whereas
    // initWithCoder below leaves such a property alone.
    back.title = "will be cleared";
    back.initwithDic(d);
    EXPECT_EQ(back.count, 7);
    EXPECT_FALSE(back.title.has_value());
    // The nested dictionary does not say what it was; the class in proc's type code decides which
    // object is made.
    auto proc = std::dynamic_pointer_cast<QXKProcess>(back.proc);
    ASSERT_TRUE(proc);
    EXPECT_TRUE(proc->isEqual(r.proc.get()));
    // isEqual would pass without this text, so it is checked on its own.
    EXPECT_EQ(proc->cmdln(), std::optional<std::string>("top -o cpu"));
}

TEST(RTSCObject, BaseDecodingSkipsNullMarkerAndRefusedKeys) {
    // Gives a usable number, a null wrapped as an NSNull object and a bare null; the last two must
    // leave the old values in place.
    ns::Value::Dict fields{
        {"count", ns::Value(5)}, {"title", ns::Value::object("NSNull", {})}, {"anything", ns::Value()}};
    TestRecord r;
    r.title = "kept";
    r.anything = ns::Value("kept");
    // The second argument turns on secure decoding, in which the coder itself checks a value's
    // class.
    KeyedCoder secure(fields, true);
    r.initWithCoder(secure);
    EXPECT_EQ(r.count, 5);
    EXPECT_EQ(r.title, std::optional<std::string>("kept")); // the marker counts as null
    EXPECT_EQ(r.anything, ns::Value("kept"));

    // Secure decoding: a value of the wrong class is refused by the coder and skipped.
    TestRecord s;
    KeyedCoder wrong(ns::Value::Dict{{"count", ns::Value("x")}, {"title", ns::Value("t")}}, true);
    s.initWithCoder(wrong);
    // The refused count keeps its initial 0, and decoding still goes on to title.
    EXPECT_EQ(s.count, 0);
    EXPECT_EQ(s.title, std::optional<std::string>("t"));

    // Unchecked decoding: the base's own check raises.
    TestRecord u;
    KeyedCoder loose(ns::Value::Dict{{"count", ns::Value("x")}}, false);
    try {
        u.initWithCoder(loose);
        FAIL() << "no exception";
    } catch (const CoderException& e) {
        EXPECT_EQ(e.name(), "SerialixException");
        // The message names the key, the expected class and the class found, so a change of
        // wording breaks this test.
        EXPECT_STREQ(e.what(), "Expected 'count' to be a NSNumber, but was actually a NSString");
    }
}

TEST(QXKProcess, PropertiesAndFields) {
    const auto& props = QXKProcess::properties();
    EXPECT_EQ(props.size(), 41u);
    int numbers = 0, texts = 0;
    // The conditional picks which counter to raise. Anything but NSNumber counts as text, so a
    // third class would upset the total of 10.
    for (const auto& [k, c] : props)
        (c == "NSNumber" ? numbers : texts) += 1;
    EXPECT_EQ(numbers, 31);
    EXPECT_EQ(texts, 10);
    EXPECT_EQ(props.at("testMessage"), "NSString");
    EXPECT_EQ(&props, &QXKProcess::properties());

    const char* keys[] = {"path", "showName", "bundle", "pid",  "ppid",  "uid",   "uname",
                          "gid",  "gname",    "ruid",   "rgid", "svuid", "svgid", "cmdln"};
    // The second round shows that repeated calls give the same fourteen entries in the same order,
    // without adding to a list built earlier.
    for (int round = 0; round < 2; ++round) {
        ns::Value::Array f = QXKProcess::fields();
        ASSERT_EQ(f.size(), 14u);
        for (size_t i = 0; i < 14; ++i)
            EXPECT_EQ(f[i]["key"].string(), keys[i]);
        EXPECT_EQ(f[0]["name"].string(), "路径");
        EXPECT_EQ(f[8]["name"].string(), "用户组名");
        EXPECT_EQ(f[13]["name"].string(), "命令");
    }
}

TEST(QXKProcess, Identity) {
    auto a = sample(), b = sample();
    // Equality rests on pid and start time, and the steps below change one at a time.
    EXPECT_TRUE(a->isEqual(b.get()));
    EXPECT_TRUE(a->isEqual(a.get()));
    b->setStartTime(a->startTime() + 1);
    EXPECT_FALSE(a->isEqual(b.get()));
    // Put back first, so that the next check fails on the pid alone.
    b->setStartTime(a->startTime());
    b->setPid(1);
    EXPECT_FALSE(a->isEqual(b.get()));
    TestRecord other;
    EXPECT_FALSE(a->isEqual(&other));
    EXPECT_FALSE(a->isEqual(nullptr));
    // NaN is unequal even to itself, so an exact copy no longer matches. The object still equals
    // itself, which means identity is tested before the fields.
    a->setStartTime(std::nan(""));
    b = std::make_shared<QXKProcess>(*a);
    EXPECT_FALSE(a->isEqual(b.get()));
    EXPECT_TRUE(a->isEqual(a.get()));
}

TEST(QXKProcess, DictionaryForm) {
    QXKProcess fresh;
    ns::Value::Dict d = fresh.dictionaryRepresentation();
    // All 31 numbers are present even at zero, while the 10 unset texts are left out. Setting one
    // text below makes it 32.
    EXPECT_EQ(d.size(), 31u);
    for (const auto& [k, v] : d) {
        EXPECT_TRUE(v.isNumber()) << k;
        EXPECT_EQ(v.toDouble(), 0.0) << k;
    }
    fresh.setPath(std::string("/bin/ls"));
    EXPECT_EQ(fresh.dictionaryRepresentation().size(), 32u);
    EXPECT_EQ(fresh.dictionaryRepresentation().at("path").string(), "/bin/ls");

    auto s = sample();
    ns::Value::Dict sd = s->dictionaryRepresentation();
    // Signed and unsigned numbers keep their own types, and a bool is stored as a number.
    EXPECT_EQ(sd.at("pid").type(), ns::Value::Type::Int);
    EXPECT_EQ(sd.at("uid").type(), ns::Value::Type::UInt);
    EXPECT_EQ(sd.at("sandBox").toInt(), 1);
    EXPECT_EQ(sd.at("threadnum").toInt(), -3);
    auto back = QXKProcess::fromDictionary(sd);
    // Walks the property table rather than a fixed list, so a property added later is covered too.
    for (const auto& [key, cls] : QXKProcess::properties())
        EXPECT_EQ(back->valueForKey(key).value, s->valueForKey(key).value) << key;
    EXPECT_FALSE(back->bundle().has_value());
}

TEST(QXKProcess, SecureCodingRoundTrip) {
    QXKProcess empty;
    ns::Value coded = empty.encodedObject();
    ASSERT_EQ(coded.type(), ns::Value::Type::Object);
    EXPECT_EQ(coded.object().className, "QXKProcess");
    // As in the dictionary form, only the numbers of an empty record are stored.
    EXPECT_EQ(coded.object().fields.size(), 31u);
    auto e2 = QXKProcess::fromEncoded(coded);
    ASSERT_TRUE(e2);
    EXPECT_TRUE(e2->isEqual(&empty));

    auto s = sample();
    ns::Bytes bytes = ns::KeyedArchive::archive(s->encodedObject());
    // Takes the class names it may accept, and the result is still a generic value that
    // fromEncoded turns into a record.
    auto value = ns::KeyedArchive::unarchive(bytes, {"QXKProcess"});
    ASSERT_TRUE(value);
    auto back = QXKProcess::fromEncoded(*value);
    ASSERT_TRUE(back);
    for (const auto& [key, cls] : QXKProcess::properties())
        EXPECT_EQ(back->valueForKey(key).value, s->valueForKey(key).value) << key;
}

TEST(QXKProcess, DecodingRefusesWrongClassesAndOtherObjects) {
    ns::Value::Dict fields = sample()->encodedObject().object().fields;
    // One bad field makes the whole decoding fail, unlike the base class's secure decoding, which
    // skips it and carries on.
    fields["pid"] = ns::Value("4242");
    EXPECT_FALSE(QXKProcess::fromEncoded(ns::Value::object("QXKProcess", fields)));
    // Starts again from good fields, so the failure below comes from path alone.
    fields = sample()->encodedObject().object().fields;
    fields["path"] = ns::Value(12);
    EXPECT_FALSE(QXKProcess::fromEncoded(ns::Value::object("QXKProcess", fields)));
    EXPECT_FALSE(QXKProcess::fromEncoded(ns::Value::object("TestRecord", {})));
    // A string that merely spells the class name is not an encoded object.
    EXPECT_FALSE(QXKProcess::fromEncoded(ns::Value("QXKProcess")));
    // An absent key leaves the property at its initial value.
    auto partial = QXKProcess::fromEncoded(ns::Value::object("QXKProcess", {{"pid", ns::Value(9)}}));
    ASSERT_TRUE(partial);
    EXPECT_EQ(partial->pid(), 9);
    EXPECT_EQ(partial->ppid(), 0);
}

TEST(QXKProcess, UpdateFromAnotherCopiesEverythingIncludingNulls) {
    auto a = sample();
    // Set here but not in b, so the copy has to clear it rather than keep the old text.
    a->setBundle(std::string("/Applications/X.app"));
    QXKProcess b;
    b.setPid(7);
    b.setStartTime(3.5);
    b.setPath(std::string("/new"));
    a->updateFromAnother(b);
    EXPECT_EQ(a->pid(), 7);
    EXPECT_EQ(a->startTime(), 3.5);
    EXPECT_EQ(a->path(), std::optional<std::string>("/new"));
    EXPECT_FALSE(a->bundle().has_value());
    EXPECT_FALSE(a->uname().has_value());
    // The sample's 2^40 must give way to b's zero; a zero counts as a value to copy, not as
    // missing.
    EXPECT_EQ(a->mem_phys(), 0u);
    EXPECT_TRUE(a->isEqual(&b));
}
