#pragma once
// Keyed secure archive: a tree of Values written as a binary property list.
// Objects carry their class name; reading refuses any class that the reader
// did not allow, so a peer can only make objects of the classes expected.

#include <optional>
#include <set>
#include <string>

#include "foundation/Value.h"

namespace ns {

class KeyedArchive {
public:
    static constexpr int kMaxDepth = 64;
    static constexpr size_t kMaxInputSize = 256u << 20;

    static Bytes archive(const Value& root);
    // The same archive, written at the end of `out`.
    static void archive(const Value& root, Bytes& out);

    // Empty result when the bytes are not an archive of ours, are nested too deep,
    // or hold an object whose class is not in allowedClasses ("NSError" must be
    // named too when errors are expected). `why`, when given, receives the reason.
    static std::optional<Value> unarchive(const Bytes& data, const std::set<std::string>& allowedClasses,
                                          std::string* why = nullptr);
    static std::optional<Value> unarchive(const uint8_t* data, size_t len,
                                          const std::set<std::string>& allowedClasses, std::string* why = nullptr);
};

} // namespace ns
