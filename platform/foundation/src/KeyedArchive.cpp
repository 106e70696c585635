#include "foundation/KeyedArchive.h"

#include "BinaryPlist.h"

namespace ns {

namespace {

using bplist::Node;

constexpr const char* kArchiver = "TarvexKeyedArchive";

Node leaf(Node::Kind k) {
    Node n;
    n.kind = k;
    return n;
}
Node str(std::string s) {
    Node n = leaf(Node::String);
    n.s = std::move(s);
    return n;
}
Node integer(int64_t v) {
    Node n = leaf(Node::Int);
    n.i = uint64_t(v);
    return n;
}
Node dict1(const char* key, Node value) {
    Node n = leaf(Node::Dict);
    n.keys.push_back(key);
    n.items.push_back(std::move(value));
    return n;
}

Node encode(const Value& v);

Node encodeDict(const Value::Dict& d) {
    Node n = leaf(Node::Dict);
    n.keys.reserve(d.size());
    n.items.reserve(d.size());
    for (auto& [k, val] : d) {
        n.keys.push_back(k);
        n.items.push_back(encode(val));
    }
    return n;
}

// Values that a property list cannot say directly travel as one-key
// dictionaries with a reserved key: {"$null"}, {"$u": n}, {"$date": t},
// {"$dict": {...}} for a dictionary with keys of its own that start with "$",
// and {"$class": name, "$fields": {...}} for a coded object.
Node encode(const Value& v) {
    switch (v.type()) {
    case Value::Type::Null: {
        Node b = leaf(Node::Bool);
        b.b = true;
        return dict1("$null", std::move(b));
    }
    case Value::Type::Bool: {
        Node b = leaf(Node::Bool);
        b.b = v.toBool();
        return b;
    }
    case Value::Type::Int: return integer(v.toInt());
    case Value::Type::UInt: {
        Node u = leaf(Node::BigUInt);
        u.i = v.toUInt();
        return dict1("$u", std::move(u));
    }
    case Value::Type::Real: {
        Node r = leaf(Node::Real);
        r.r = v.toDouble();
        return r;
    }
    case Value::Type::String: return str(v.string());
    case Value::Type::Data: {
        Node d = leaf(Node::Data);
        d.s.assign(v.bytes().begin(), v.bytes().end());
        return d;
    }
    case Value::Type::Date: {
        Node r = leaf(Node::Real);
        r.r = v.dateSeconds();
        return dict1("$date", std::move(r));
    }
    case Value::Type::Array: {
        Node a = leaf(Node::Array);
        a.items.reserve(v.array().size());
        for (auto& e : v.array()) a.items.push_back(encode(e));
        return a;
    }
    case Value::Type::Dict: {
        for (auto& kv : v.dict())
            if (!kv.first.empty() && kv.first[0] == '$') return dict1("$dict", encodeDict(v.dict()));
        return encodeDict(v.dict());
    }
    case Value::Type::Object: {
        Node o = leaf(Node::Dict);
        o.keys = {"$class", "$fields"};
        o.items.push_back(str(v.object().className));
        o.items.push_back(encodeDict(v.object().fields));
        return o;
    }
    }
    return leaf(Node::Dict);
}

struct Decoder {
    const std::set<std::string>& allowed;
    std::string why;

    bool fail(std::string w) {
        if (why.empty()) why = std::move(w);
        return false;
    }

    bool decodeItems(const Node& n, Value::Dict& out) {
        for (size_t k = 0; k < n.keys.size(); ++k) {
            Value v;
            if (!decode(n.items[k], v)) return false;
            out[n.keys[k]] = std::move(v);
        }
        return true;
    }

    const Node* only(const Node& n, const char* key) {
        return n.keys.size() == 1 && n.keys[0] == key ? &n.items[0] : nullptr;
    }

    bool decode(const Node& n, Value& out) {
        switch (n.kind) {
        case Node::Bool: out = Value(n.b); return true;
        case Node::Int: out = Value(int64_t(n.i)); return true;
        case Node::BigUInt: out = Value(n.i); return true;
        case Node::Real: out = Value(n.r); return true;
        case Node::String: out = Value(n.s); return true;
        case Node::Data: out = Value::data(n.s.data(), n.s.size()); return true;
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

    bool decodeDict(const Node& n, Value& out) {
        if (n.keys.size() == 2 && n.keys[0] == "$class" && n.keys[1] == "$fields") {
            const Node& cls = n.items[0];
            const Node& fields = n.items[1];
            if (cls.kind != Node::String || fields.kind != Node::Dict) return fail("bad object");
            if (!allowed.count(cls.s)) return fail("class not allowed: " + cls.s);
            Value::Dict f;
            if (!decodeItems(fields, f)) return false;
            out = Value::object(cls.s, std::move(f));
            return true;
        }
        if (const Node* v = only(n, "$null")) {
            if (v->kind != Node::Bool) return fail("bad null");
            out = Value();
            return true;
        }
        if (const Node* v = only(n, "$u")) {
            if (v->kind != Node::Int && v->kind != Node::BigUInt) return fail("bad unsigned");
            out = Value(v->i);
            return true;
        }
        if (const Node* v = only(n, "$date")) {
            if (v->kind != Node::Real) return fail("bad date");
            out = Value::date(v->r);
            return true;
        }
        if (const Node* v = only(n, "$dict")) {
            if (v->kind != Node::Dict) return fail("bad dictionary");
            Value::Dict d;
            if (!decodeItems(*v, d)) return false;
            out = Value(std::move(d));
            return true;
        }
        for (auto& k : n.keys)
            if (!k.empty() && k[0] == '$') return fail("reserved key " + k);
        Value::Dict d;
        if (!decodeItems(n, d)) return false;
        out = Value(std::move(d));
        return true;
    }
};

} // namespace

Bytes KeyedArchive::archive(const Value& root) {
    Node top = leaf(Node::Dict);
    top.keys = {"$archiver", "$version", "$top"};
    top.items.push_back(str(kArchiver));
    top.items.push_back(integer(1));
    top.items.push_back(encode(root));
    return bplist::write(top);
}

std::optional<Value> KeyedArchive::unarchive(const Bytes& data, const std::set<std::string>& allowedClasses,
                                             std::string* why) {
    return unarchive(data.data(), data.size(), allowedClasses, why);
}

std::optional<Value> KeyedArchive::unarchive(const uint8_t* data, size_t len,
                                             const std::set<std::string>& allowedClasses, std::string* why) {
    auto refuse = [&](std::string w) -> std::optional<Value> {
        if (why) *why = std::move(w);
        return std::nullopt;
    };
    if (len > kMaxInputSize) return refuse("archive too large");
    std::string reason;
    // The archive's own wrapper adds one level of nesting.
    auto top = bplist::read(data, len, kMaxDepth + 1, &reason);
    if (!top) return refuse(reason);
    if (top->kind != Node::Dict) return refuse("not an archive");
    const Node* archiver = nullptr;
    const Node* body = nullptr;
    for (size_t k = 0; k < top->keys.size(); ++k) {
        if (top->keys[k] == "$archiver") archiver = &top->items[k];
        if (top->keys[k] == "$top") body = &top->items[k];
    }
    if (!archiver || archiver->kind != Node::String || archiver->s != kArchiver || !body)
        return refuse("not an archive of ours");
    Decoder dec{allowedClasses, {}};
    Value out;
    if (!dec.decode(*body, out)) return refuse(dec.why);
    return out;
}

} // namespace ns
