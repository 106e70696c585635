#pragma once
// The event catalogue and the text forms of one activity record: symbolic action names,
// display titles, monitor-type names, the target text and the argument list.

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "uvetra.h"

class ActionPF {
  public:
    // Monitor type -> (action -> symbolic name): 4 types with 3, 14, 7 and 8 actions.
    std::unordered_map<uint32_t, std::unordered_map<uint32_t, std::string>> actDic;
    // Symbolic name -> (monitor type, action): 32 entries.
    std::unordered_map<std::string, std::pair<uint32_t, uint32_t>> actNameDic;

    static ActionPF& shared();

    // The symbolic name, or "" (with a line on standard output) when the pair is unknown.
    static std::string actionName(uint32_t type, uint32_t action);
    // The symbolic name, or null when the pair is unknown (nothing printed).
    static const std::string* findActionName(uint32_t type, uint32_t action);
    // The display title; the generic exec title for unknown exec actions, else "".
    static std::string actionDescription(uint32_t type, uint32_t action);
    static std::string monitorTypeName(uint32_t type);

    // The program or file that the event concerns, or its remote endpoint; "" when none.
    static std::string path(const uvetra_moninfo& info);
    // The event's details as "key:value" items, in a fixed order per action.
    static std::vector<std::string> args(const uvetra_moninfo& info);

    // Text of a fixed character field: the bytes before the first NUL, never beyond
    // `size`, decoded as UTF-8; "" when they are not valid UTF-8.
    static std::string fieldText(const char* field, size_t size);

    // The same texts appended to `out` (the arguments with `separator` between two), for writers of many
    // records.
    static void appendFieldText(std::string& out, const char* field, size_t size);
    // A whole number in decimal, appended without a temporary text.
    static void appendNumber(std::string& out, int64_t value);
    static void appendPath(std::string& out, const uvetra_moninfo& info);
    static void appendArgs(std::string& out, const uvetra_moninfo& info, char separator);
    // An exported line holds one record: a line break inside the text from `from` on (a file name may
    // hold one) is written as the two characters "\n" or "\r".
    static void escapeLineBreaks(std::string& text, size_t from);

  private:
    ActionPF();
};
