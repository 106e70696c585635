#pragma once
// Keyed secure archive: a tree of Values written as a binary property list.
// Objects carry their class name; reading refuses any class that the reader
// did not allow, so a peer can only make objects of the classes expected.

#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "foundation/Value.h"

namespace ns {

class KeyedArchive {
public:
    static constexpr int kMaxDepth = 64;
    static constexpr size_t kMaxInputSize = 256u << 20;

    static Bytes archive(const Value& root);
    // The same archive, written at the end of `out`.
    static void archive(const Value& root, Bytes& out);

    // One entry of a dictionary written without building it: a value, or an array
    // given by its elements.
    struct Entry {
        const char* key;
        const Value* value = nullptr;
        const std::vector<Value>* elements = nullptr;
    };
    // The archive of a dictionary with these entries, byte for byte what archive()
    // writes for it, at the end of `out`. Keys come in ascending order and none
    // starts with "$".
    static void archiveEntries(std::span<const Entry> entries, Bytes& out);

    // Empty result when the bytes are not an archive of ours, are nested too deep,
    // or hold an object whose class is not in allowedClasses ("NSError" must be
    // named too when errors are expected). `why`, when given, receives the reason.
    static std::optional<Value> unarchive(const Bytes& data, const std::set<std::string>& allowedClasses,
                                          std::string* why = nullptr);
    static std::optional<Value> unarchive(const uint8_t* data, size_t len,
                                          const std::set<std::string>& allowedClasses, std::string* why = nullptr);
    // The entries of an archived dictionary, in key order, each value as unarchive()
    // gives it, and an array's elements without the array around them when
    // `elementsOf` names its key. Empty when unarchive() would refuse the bytes or
    // they hold no dictionary.
    struct Entries {
        std::vector<std::pair<std::string, Value>> values;
        std::vector<Value> elements; // of the entry named `elementsOf`
        bool hasElements = false;
    };
    static std::optional<Entries> unarchiveEntries(const uint8_t* data, size_t len,
                                                   const std::set<std::string>& allowedClasses, const char* elementsOf,
                                                   std::string* why = nullptr);
};

} // namespace ns
