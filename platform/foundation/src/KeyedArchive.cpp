/*
 * Turns a value tree into property list bytes and back, refusing input that breaks the
 * conventions. For writing, the tree is first walked to count objects and bytes for the bplist
 * writer; DirectWriter then adds children before the parent that refers to them, inside the
 * wrapper made by writeArchive. For reading, readArchive checks size, nesting and wrapper and
 * hands the body to Decoder, which admits coded objects only of the classes the caller lists. The
 * entry functions do the same for a top dictionary given or wanted in separate pieces.
 */
#include "foundation/KeyedArchive.h"

#include "BinaryPlist.h"

namespace ns {

namespace {

using bplist::Node;

constexpr const char* kArchiver = "TarvexKeyedArchive";

// Values that a property list cannot say directly travel as one-key
// dictionaries with a reserved key: {"$null"}, {"$u": n}, {"$date": t},
// {"$dict": {...}} for a dictionary with keys of its own that start with "$",
// and {"$class": name, "$fields": {...}} for a coded object.

struct Decoder {
    // The caller's set, which must outlive the decoder. An empty set refuses every coded object.
    const std::set<std::string>& allowed;
    std::string why;

    bool fail(std::string w) {
        if (why.empty()) why = std::move(w);
        return false;
    }

    // Pairs keys[k] with items[k]; a key given twice keeps its last value. On failure out holds
    // the entries read so far, so callers pass a local dictionary and drop it.
    bool decodeItems(Node& n, Value::Dict& out) {
        for (size_t k = 0; k < n.keys.size(); ++k) {
            Value v;
            if (!decode(n.items[k], v)) return false;
            out[n.keys[k]] = std::move(v);
        }
        return true;
    }

    // Null unless key is the dictionary's one and only key. With a second key beside "$null" the
    // special form is not recognised, and decodeDict ends at its reserved key check.
    Node* only(Node& n, const char* key) {
        return n.keys.size() == 1 && n.keys[0] == key ? &n.items[0] : nullptr;
    }

    // Sets out only on success. Byte data is moved out of the node, so a tree can be decoded only
    // once.
    bool decode(Node& n, Value& out) {
        switch (n.kind) {
        case Node::Bool: out = Value(n.b); return true;
        case Node::Int: out = Value(int64_t(n.i)); return true;
        case Node::BigUInt: out = Value(n.i); return true;
        case Node::Real: out = Value(n.r); return true;
        case Node::String: out = Value(n.s); return true;
        case Node::Data: out = Value(std::move(n.bytes)); return true;
        case Node::Array: {
            Value::Array a;
            a.reserve(n.items.size());
            for (auto& e : n.items) {
                Value v;
                if (!decode(e, v)) return false;
                a.push_back(std::move(v));
            }
            out = Value(std::move(a));
            return true;
        }
        case Node::Dict: return decodeDict(n, out);
        }
        return fail("unknown node");
    }

    bool decodeDict(Node& n, Value& out) {
        // The order counts: with "$fields" first, the same dictionary is refused as "reserved key
        // $fields".
        if (n.keys.size() == 2 && n.keys[0] == "$class" && n.keys[1] == "$fields") {
            Node& cls = n.items[0];
            Node& fields = n.items[1];
            if (cls.kind != Node::String || fields.kind != Node::Dict) return fail("bad object");
            // Checked before the fields are decoded, so nothing inside a refused object is built.
            if (!allowed.count(cls.s)) return fail("class not allowed: " + cls.s);
            Value::Dict f;
            if (!decodeItems(fields, f)) return false;
            out = Value::object(cls.s, std::move(f));
            return true;
        }
        if (Node* v = only(n, "$null")) {
            if (v->kind != Node::Bool) return fail("bad null");
            out = Value();
            return true;
        }
        // Both integer kinds will do, as the key alone says that the number is unsigned; a bare
        // Int 5 would come back signed.
        if (Node* v = only(n, "$u")) {
            if (v->kind != Node::Int && v->kind != Node::BigUInt) return fail("bad unsigned");
            out = Value(v->i);
            return true;
        }
        if (Node* v = only(n, "$date")) {
            if (v->kind != Node::Real) return fail("bad date");
            out = Value::date(v->r);
            return true;
        }
        // The inner keys skip the check for reserved ones. A dictionary that is itself {"$null":
        // true} is written as {"$dict": {"$null": true}} and so comes back as a dictionary, not as
        // null.
        if (Node* v = only(n, "$dict")) {
            if (v->kind != Node::Dict) return fail("bad dictionary");
            Value::Dict d;
            if (!decodeItems(*v, d)) return false;
            out = Value(std::move(d));
            return true;
        }
        // A key with "$" that matched no form above is refused, so a malformed special form cannot
        // pass for a plain dictionary.
        for (auto& k : n.keys)
            if (!k.empty() && k[0] == '$') return fail("reserved key " + k);
        Value::Dict d;
        if (!decodeItems(n, d)) return false;
        out = Value(std::move(d));
        return true;
    }
};

} // namespace

namespace {

// Writes a value tree straight into a property list, with the conventions
// above, without building nodes first.
struct DirectWriter {
    // Must agree with the test in decodeDict, where an empty key is not reserved either; otherwise
    // a written archive would not read back.
    static bool reservedKeys(const Value::Dict& d) {
        for (auto& kv : d)
            if (!kv.first.empty() && kv.first[0] == '$') return true;
        return false;
    }
    // One for the dictionary, one for each key, and what each value takes: {"a": null} gives 1 + 1
    // + 3 = 5.
    static size_t countDict(const Value::Dict& d) {
        size_t c = 1 + d.size();
        for (auto& kv : d) c += count(kv.second);
        return c;
    }
    // The number of writer calls that write() makes for the value, so the two must change
    // together. The one-key forms take 3: dictionary, key and value.
    static size_t count(const Value& v) {
        switch (v.type()) {
        case Value::Type::Null:
        case Value::Type::UInt:
        case Value::Type::Date: return 3;
        case Value::Type::Array: {
            size_t c = 1;
            for (auto& e : v.array()) c += count(e);
            return c;
        }
        // The 2 are the outer dictionary and its "$dict" key: {"$x": 1} gives 3 + 2 = 5.
        case Value::Type::Dict: return countDict(v.dict()) + (reservedKeys(v.dict()) ? 2 : 0);
        // The 4 are the outer dictionary, its two keys and the class name; the fields count as a
        // dictionary of their own.
        case Value::Type::Object: return 4 + countDict(v.object().fields);
        default: return 1;
        }
    }
    // Adds up data and strings, also those in nested arrays. Dictionaries and objects count 0 and
    // keys are left out, so the sum can be lower than what is written.
    static size_t dataSize(const Value& v) {
        switch (v.type()) {
        case Value::Type::Data: return v.bytes().size();
        case Value::Type::String: return v.string().size();
        case Value::Type::Array: {
            size_t c = 0;
            for (auto& e : v.array()) c += dataSize(e);
            return c;
        }
        default: return 0;
        }
    }

    // Must outlive this struct. What its calls return is the reference by which a parent names a
    // child.
    bplist::Writer& w;

    uint64_t one(const char* key, uint64_t value) {
        uint64_t k = w.string(key);
        return w.dict({k}, {value});
    }
    // Two passes over the same unchanged dictionary run in the same order, so keys[k] belongs to
    // values[k].
    uint64_t dict(const Value::Dict& d) {
        std::vector<uint64_t> keys, values;
        keys.reserve(d.size());
        values.reserve(d.size());
        for (auto& kv : d) keys.push_back(w.string(kv.first));
        for (auto& kv : d) values.push_back(write(kv.second));
        return w.dict(keys, values);
    }
    uint64_t write(const Value& v) {
        switch (v.type()) {
        case Value::Type::Null: return one("$null", w.boolean(true));
        case Value::Type::Bool: return w.boolean(v.toBool());
        case Value::Type::Int: return w.signedInt(v.toInt());
        case Value::Type::UInt: return one("$u", w.unsignedInt(v.toUInt()));
        case Value::Type::Real: return w.real(v.toDouble());
        case Value::Type::String: return w.string(v.string());
        case Value::Type::Data: return w.data(v.bytes().data(), v.bytes().size());
        case Value::Type::Date: return one("$date", w.real(v.dateSeconds()));
        case Value::Type::Array: {
            std::vector<uint64_t> refs;
            refs.reserve(v.array().size());
            for (auto& e : v.array()) refs.push_back(write(e));
            return w.array(refs);
        }
        case Value::Type::Dict: {
            if (reservedKeys(v.dict())) return one("$dict", dict(v.dict()));
            return dict(v.dict());
        }
        case Value::Type::Object: {
            uint64_t k1 = w.string("$class"), k2 = w.string("$fields");
            uint64_t cls = w.string(v.object().className);
            uint64_t fields = dict(v.object().fields);
            return w.dict({k1, k2}, {cls, fields});
        }
        }
        return w.boolean(false);
    }
};

} // namespace

namespace {
// The wrapper: {"$archiver", "$version", "$top"} with their keys and values.
template <class Body>
Bytes writeArchive(bplist::Writer& w, Body writeBody) {
    // The body is written before the wrapper's dictionary, which needs its reference. writeBody
    // must use this same writer and return that reference.
    uint64_t k1 = w.string("$archiver"), k2 = w.string("$version"), k3 = w.string("$top");
    uint64_t archiver = w.string(kArchiver);
    uint64_t version = w.signedInt(1);
    uint64_t body = writeBody();
    uint64_t top = w.dict({k1, k2, k3}, {archiver, version, body});
    return w.finish(top);
}
} // namespace

Bytes KeyedArchive::archive(const Value& root) {
    // The wrapper adds six objects (three keys, two values and its dictionary), which the 7
    // covers.
    bplist::Writer w(7 + DirectWriter::count(root), DirectWriter::dataSize(root));
    return writeArchive(w, [&] { return DirectWriter{w}.write(root); });
}

void KeyedArchive::archive(const Value& root, Bytes& out) {
    bplist::Writer w(7 + DirectWriter::count(root), DirectWriter::dataSize(root), out);
    writeArchive(w, [&] { return DirectWriter{w}.write(root); });
}

// Writes one dictionary without first building a Value for it. Where an entry's value is null, its
// elements must not be, and they are written as an array. Keys must not start with "$", since no
// "$dict" is put around them here.
void KeyedArchive::archiveEntries(std::span<const Entry> entries, Bytes& out) {
    // What DirectWriter counts for the dictionary {entries}.
    size_t count = 1 + entries.size(), data = 0;
    // An entry "a" with the elements null and 5 adds 1 + 3 + 1 = 5 to the 2 for the dictionary and
    // the key.
    for (const Entry& e : entries) {
        if (e.value) {
            count += DirectWriter::count(*e.value);
            data += DirectWriter::dataSize(*e.value);
        } else {
            count += 1;
            for (const Value& v : *e.elements) {
                count += DirectWriter::count(v);
                data += DirectWriter::dataSize(v);
            }
        }
    }
    bplist::Writer w(7 + count, data, out);
    writeArchive(w, [&] {
        DirectWriter dw{w};
        std::vector<uint64_t> keys, values, refs;
        keys.reserve(entries.size());
        values.reserve(entries.size());
        for (const Entry& e : entries) keys.push_back(w.string(e.key));
        for (const Entry& e : entries) {
            if (e.value) {
                values.push_back(dw.write(*e.value));
                continue;
            }
            refs.clear();
            for (const Value& v : *e.elements) refs.push_back(dw.write(v));
            values.push_back(w.array(refs));
        }
        return w.dict(keys, values);
    });
}

std::optional<Value> KeyedArchive::unarchive(const Bytes& data, const std::set<std::string>& allowedClasses,
                                             std::string* why) {
    return unarchive(data.data(), data.size(), allowedClasses, why);
}

namespace {
// The body of an archive of ours, read; nothing (with the reason) when it is none.
std::optional<Node> readArchive(const uint8_t* data, size_t len, std::string& why) {
    if (len > KeyedArchive::kMaxInputSize) {
        why = "archive too large";
        return std::nullopt;
    }
    // The archive's own wrapper adds one level of nesting.
    auto top = bplist::read(data, len, KeyedArchive::kMaxDepth + 1, &why);
    if (!top) return std::nullopt;
    if (top->kind != Node::Dict) {
        why = "not an archive";
        return std::nullopt;
    }
    // Found by name, in any order; of a key given twice the last counts. Other keys, "$version"
    // among them, are passed over.
    const Node* archiver = nullptr;
    Node* body = nullptr;
    for (size_t k = 0; k < top->keys.size(); ++k) {
        if (top->keys[k] == "$archiver") archiver = &top->items[k];
        if (top->keys[k] == "$top") body = &top->items[k];
    }
    if (!archiver || archiver->kind != Node::String || archiver->s != kArchiver || !body) {
        why = "not an archive of ours";
        return std::nullopt;
    }
    return std::move(*body);
}
} // namespace

std::optional<Value> KeyedArchive::unarchive(const uint8_t* data, size_t len,
                                             const std::set<std::string>& allowedClasses, std::string* why) {
    std::string reason;
    auto body = readArchive(data, len, reason);
    Decoder dec{allowedClasses, {}};
    Value out;
    if (body && dec.decode(*body, out)) return out;
    // Written only on failure: readArchive's reason when there is no body, else the decoder's.
    if (why) *why = body ? dec.why : reason;
    return std::nullopt;
}

// Reads the top dictionary entry by entry and returns the array under elementsOf as loose
// elements, not as one Value. Any other key given twice makes two pairs in values, where
// unarchive() keeps the last. One bad entry refuses the whole archive.
std::optional<KeyedArchive::Entries> KeyedArchive::unarchiveEntries(const uint8_t* data, size_t len,
                                                                    const std::set<std::string>& allowedClasses,
                                                                    const char* elementsOf, std::string* why) {
    std::string reason;
    auto body = readArchive(data, len, reason);
    Decoder dec{allowedClasses, {}};
    auto refuse = [&](std::string w) -> std::optional<Entries> {
        if (why) *why = std::move(w);
        return std::nullopt;
    };
    if (!body) return refuse(reason);
    // Anything but a plain dictionary is read whole, so that it is checked as unarchive() would.
    bool plain = body->kind == Node::Dict;
    if (plain)
        for (auto& k : body->keys)
            if (!k.empty() && k[0] == '$') plain = false;
    // Decoded only to find the reason. Even a sound body, such as an array or {"$dict": ...}, ends
    // in a refusal.
    if (!plain) {
        Value v;
        if (!dec.decode(*body, v)) return refuse(dec.why);
        return refuse("not a dictionary");
    }
    Entries out;
    out.values.reserve(body->keys.size());
    for (size_t k = 0; k < body->keys.size(); ++k) {
        Node& n = body->items[k];
        // A value under this key that is not an array goes to values like the others.
        if (elementsOf && body->keys[k] == elementsOf && n.kind == Node::Array) {
            out.elements.clear(); // a key given twice: the last one holds, as in unarchive()
            out.elements.reserve(n.items.size());
            for (auto& e : n.items) {
                Value v;
                if (!dec.decode(e, v)) return refuse(dec.why);
                out.elements.push_back(std::move(v));
            }
            out.hasElements = true;
            continue;
        }
        Value v;
        if (!dec.decode(n, v)) return refuse(dec.why);
        out.values.emplace_back(std::move(body->keys[k]), std::move(v));
    }
    return out;
}

} // namespace ns
