#pragma once

#include <any>
#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

// The display values of one activity record by key ("object", "time", "pid", "act", "path", "procPath",
// "args"); empty for a row whose record could not be read.
using RowDictionary = std::map<std::string, std::any>;

// The row dictionaries built last, by row index: at most `capacity` of them, the oldest stored evicted first.
class CacheIndexDic {
  public:
    std::vector<int64_t> indexs; // the cached row indices, oldest first
    std::unordered_map<int64_t, RowDictionary> indexDic;
    int64_t capacity = 100;

    // Stores the dictionary of a row not cached yet (a cached row keeps its dictionary), then trims.
    void add(RowDictionary dictionary, int64_t index);
    // Evicts the oldest stored rows while more than `capacity` are kept.
    void trim();
    void removeAll();
    const RowDictionary* find(int64_t index) const;
};
