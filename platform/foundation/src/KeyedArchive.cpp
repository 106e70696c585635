#include "foundation/KeyedArchive.h"

#include <plist/plist.h>

#include <cstdlib>
#include <cstring>

namespace ns {

namespace {

constexpr const char* kArchiver = "TarvexKeyedArchive";

struct PlistHolder {
    plist_t p = nullptr;
    ~PlistHolder() {
        if (p) plist_free(p);
    }
};

plist_t encode(const Value& v);

plist_t encodeDict(const Value::Dict& d) {
    plist_t out = plist_new_dict();
    for (auto& [k, val] : d) plist_dict_set_item(out, k.c_str(), encode(val));
    return out;
}

plist_t wrap(const char* key, plist_t inner) {
    plist_t out = plist_new_dict();
    plist_dict_set_item(out, key, inner);
    return out;
}

plist_t encode(const Value& v) {
    switch (v.type()) {
    case Value::Type::Null: return wrap("$null", plist_new_bool(1));
    case Value::Type::Bool: return plist_new_bool(v.toBool() ? 1 : 0);
    case Value::Type::Int: return plist_new_uint(uint64_t(v.toInt()));
    case Value::Type::UInt: return wrap("$u", plist_new_uint(v.toUInt()));
    case Value::Type::Real: return plist_new_real(v.toDouble());
    case Value::Type::String: return plist_new_string(v.string().c_str());
    case Value::Type::Data: {
        auto& b = v.bytes();
        return plist_new_data(reinterpret_cast<const char*>(b.data()), b.size());
    }
    case Value::Type::Date: return wrap("$date", plist_new_real(v.dateSeconds()));
    case Value::Type::Array: {
        plist_t out = plist_new_array();
        for (auto& e : v.array()) plist_array_append_item(out, encode(e));
        return out;
    }
    case Value::Type::Dict: {
        bool reserved = false;
        for (auto& kv : v.dict())
            if (!kv.first.empty() && kv.first[0] == '$') reserved = true;
        if (reserved) return wrap("$dict", encodeDict(v.dict()));
        return encodeDict(v.dict());
    }
    case Value::Type::Object: {
        plist_t out = plist_new_dict();
        plist_dict_set_item(out, "$class", plist_new_string(v.object().className.c_str()));
        plist_dict_set_item(out, "$fields", encodeDict(v.object().fields));
        return out;
    }
    }
    return plist_new_dict();
}

struct Decoder {
    const std::set<std::string>& allowed;
    std::string why;

    bool fail(std::string w) {
        if (why.empty()) why = std::move(w);
        return false;
    }

    bool decodeDictItems(plist_t node, int depth, Value::Dict& out) {
        plist_dict_iter it = nullptr;
        plist_dict_new_iter(node, &it);
        if (!it) return fail("bad dictionary");
        bool ok = true;
        for (;;) {
            char* key = nullptr;
            plist_t val = nullptr;
            plist_dict_next_item(node, it, &key, &val);
            if (!val) {
                free(key);
                break;
            }
            Value decoded;
            if (!key || !decode(val, depth + 1, decoded)) {
                free(key);
                ok = false;
                break;
            }
            out[key] = std::move(decoded);
            free(key);
        }
        free(it);
        return ok || fail("bad dictionary item");
    }

    bool decode(plist_t node, int depth, Value& out) {
        if (depth > KeyedArchive::kMaxDepth) return fail("nested too deep");
        switch (plist_get_node_type(node)) {
        case PLIST_BOOLEAN: {
            uint8_t b = 0;
            plist_get_bool_val(node, &b);
            out = Value(b != 0);
            return true;
        }
        case PLIST_UINT: {
            uint64_t u = 0;
            plist_get_uint_val(node, &u);
            out = Value(int64_t(u));
            return true;
        }
        case PLIST_REAL: {
            double d = 0;
            plist_get_real_val(node, &d);
            out = Value(d);
            return true;
        }
        case PLIST_STRING: {
            char* s = nullptr;
            plist_get_string_val(node, &s);
            out = Value(std::string(s ? s : ""));
            free(s);
            return true;
        }
        case PLIST_DATA: {
            char* d = nullptr;
            uint64_t len = 0;
            plist_get_data_val(node, &d, &len);
            out = Value::data(d, d ? size_t(len) : 0);
            free(d);
            return true;
        }
        case PLIST_ARRAY: {
            Value::Array arr;
            uint32_t n = plist_array_get_size(node);
            arr.reserve(n);
            for (uint32_t i = 0; i < n; ++i) {
                plist_t item = plist_array_get_item(node, i);
                if (!item) return fail("bad array");
                Value e;
                if (!decode(item, depth + 1, e)) return false;
                arr.push_back(std::move(e));
            }
            out = Value(std::move(arr));
            return true;
        }
        case PLIST_DICT: return decodeDict(node, depth, out);
        default: return fail("unsupported property-list node");
        }
    }

    bool decodeDict(plist_t node, int depth, Value& out) {
        uint32_t n = plist_dict_get_size(node);
        if (plist_t cls = plist_dict_get_item(node, "$class")) {
            plist_t fields = plist_dict_get_item(node, "$fields");
            if (n != 2 || plist_get_node_type(cls) != PLIST_STRING || !fields ||
                plist_get_node_type(fields) != PLIST_DICT)
                return fail("bad object");
            char* s = nullptr;
            plist_get_string_val(cls, &s);
            std::string className(s ? s : "");
            free(s);
            if (!allowed.count(className)) return fail("class not allowed: " + className);
            Value::Dict f;
            if (!decodeDictItems(fields, depth + 1, f)) return false;
            out = Value::object(std::move(className), std::move(f));
            return true;
        }
        if (n == 1) {
            if (plist_t inner = plist_dict_get_item(node, "$null")) {
                if (plist_get_node_type(inner) != PLIST_BOOLEAN) return fail("bad null");
                out = Value();
                return true;
            }
            if (plist_t inner = plist_dict_get_item(node, "$u")) {
                if (plist_get_node_type(inner) != PLIST_UINT) return fail("bad unsigned");
                uint64_t u = 0;
                plist_get_uint_val(inner, &u);
                out = Value(u);
                return true;
            }
            if (plist_t inner = plist_dict_get_item(node, "$date")) {
                if (plist_get_node_type(inner) != PLIST_REAL) return fail("bad date");
                double d = 0;
                plist_get_real_val(inner, &d);
                out = Value::date(d);
                return true;
            }
            if (plist_t inner = plist_dict_get_item(node, "$dict")) {
                if (plist_get_node_type(inner) != PLIST_DICT) return fail("bad dictionary");
                Value::Dict d;
                if (!decodeDictItems(inner, depth + 1, d)) return false;
                out = Value(std::move(d));
                return true;
            }
        }
        Value::Dict d;
        if (!decodeDictItems(node, depth, d)) return false;
        for (auto& kv : d)
            if (!kv.first.empty() && kv.first[0] == '$') return fail("reserved key " + kv.first);
        out = Value(std::move(d));
        return true;
    }
};

bool isBinaryPlist(const uint8_t* data, size_t len) { return len >= 40 && std::memcmp(data, "bplist00", 8) == 0; }

} // namespace

Bytes KeyedArchive::archive(const Value& root) {
    PlistHolder top;
    top.p = plist_new_dict();
    plist_dict_set_item(top.p, "$archiver", plist_new_string(kArchiver));
    plist_dict_set_item(top.p, "$version", plist_new_uint(1));
    plist_dict_set_item(top.p, "$top", encode(root));
    char* bin = nullptr;
    uint32_t len = 0;
    plist_to_bin(top.p, &bin, &len);
    Bytes out(reinterpret_cast<uint8_t*>(bin), reinterpret_cast<uint8_t*>(bin) + (bin ? len : 0));
    free(bin);
    return out;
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
    if (!data || !isBinaryPlist(data, len) || len > kMaxInputSize) return refuse("not a binary property list");
    PlistHolder top;
    plist_from_bin(reinterpret_cast<const char*>(data), uint32_t(len), &top.p);
    if (!top.p || plist_get_node_type(top.p) != PLIST_DICT) return refuse("not an archive");
    plist_t archiver = plist_dict_get_item(top.p, "$archiver");
    plist_t body = plist_dict_get_item(top.p, "$top");
    if (!archiver || plist_get_node_type(archiver) != PLIST_STRING || !body) return refuse("not an archive");
    char* s = nullptr;
    plist_get_string_val(archiver, &s);
    bool ours = s && std::strcmp(s, kArchiver) == 0;
    free(s);
    if (!ours) return refuse("unknown archiver");
    Decoder dec{allowedClasses, {}};
    Value out;
    if (!dec.decode(body, 0, out)) return refuse(dec.why);
    return out;
}

} // namespace ns
