#pragma once

#include "ProcNode.h"
#include "SearchModel.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// One sort key of the process table: a record property and a direction (a header click's sort).
struct SortDescriptor {
    std::string key;
    bool ascending = true;
    bool operator==(const SortDescriptor&) const = default;
};

// The rows of the process table built from a copy of the registry's live table: one node per process,
// filtered by the search, linked into the parent/child tree in tree mode, and sorted. In tree mode a search
// brings each match's ancestors along; the matches lead the outline (a match stays under its parent only when
// the parent matches too) and the ancestors that do not match follow them. Runs off the main thread; touches
// only what the request holds.
class ProcRowBuilder {
  public:
    // Whether a row's text passes the search word (the word and the search mode are the matcher's).
    using Matcher = std::function<bool(const std::string& text)>;

    struct Request {
        uint64_t generation = 0;
        // The registry's live records in pid order (a copy of its live table; the records are its own).
        std::vector<std::shared_ptr<QXKProcess>> procs;
        // The lock under which the registry changes its records: the records are copied while holding it.
        std::mutex* recordLock = nullptr;
        std::shared_ptr<const SearchModel> search;
        // Used only while the search is active (a column and a non-empty word).
        Matcher matches;
        bool treeMode = false;
        std::vector<SortDescriptor> sortDescriptors;
    };

    struct Rows {
        uint64_t generation = 0;
        bool treeMode = false;
        // The root rows in outline order; in tree mode each holds its children, sorted the same way.
        std::vector<ProcNode::Ptr> roots;
        // Every row shown (roots and children), in pid order.
        std::vector<ProcNode*> byPid;
        // The row shown for a pid, or nullptr.
        ProcNode* find(int32_t pid) const;
    };

    // The records of a live table in pid order, for a request.
    static std::vector<std::shared_ptr<QXKProcess>>
    records(const std::map<int32_t, std::shared_ptr<QXKProcess>>& table);

    static Rows build(Request request);

    // Sorts rows by the descriptors, first key first; rows equal in every key keep their order.
    static void sort(std::vector<ProcNode::Ptr>& rows, const std::vector<SortDescriptor>& descriptors);
};
