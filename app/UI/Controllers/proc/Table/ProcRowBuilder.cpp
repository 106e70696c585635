#include "ProcRowBuilder.h"

#include <algorithm>

namespace {

// Numbers the rows of one level and gives them their parent.
void place(std::vector<ProcNode::Ptr>& level, ProcNode* parent) {
    for (size_t i = 0; i < level.size(); ++i) {
        level[i]->parentNode = parent;
        level[i]->row = static_cast<int>(i);
    }
}

// The position of a pid among rows in pid order, or -1.
int indexOfPid(const std::vector<ProcNode::Ptr>& rows, int32_t pid) {
    auto found = std::lower_bound(rows.begin(), rows.end(), pid,
                                  [](const ProcNode::Ptr& r, int32_t p) { return r->pid() < p; });
    return found != rows.end() && (*found)->pid() == pid ? static_cast<int>(found - rows.begin()) : -1;
}

// While the rows are built, a node's `row` is its position in the list of all rows (in pid order).
void markReached(ProcNode* top, std::vector<char>& reached, size_t& count) {
    std::vector<ProcNode*> stack{top};
    while (!stack.empty()) {
        ProcNode* n = stack.back();
        stack.pop_back();
        if (reached[size_t(n->row)])
            continue;
        reached[size_t(n->row)] = 1;
        ++count;
        for (const auto& c : n->children)
            stack.push_back(c.get());
    }
}

// Links each listed row under its parent row; rows whose parent pid is 0 or not listed stay roots. With
// `matched` (a search in tree mode) a match is never put under a row that does not match: it stays a root, so
// that the matches lead the outline and their ancestors follow. Parent pids of a snapshot can form a loop (a
// pid reused between two listings, or a process that names itself): a loop is cut at one of its rows, which
// becomes a root, so that every row is reached from the roots exactly once.
std::vector<ProcNode::Ptr> linkTree(const std::vector<ProcNode::Ptr>& all,
                                    const std::vector<ProcNode::Ptr>& listed,
                                    const std::vector<char>& isListed, const std::vector<char>* matched) {
    std::vector<ProcNode::Ptr> roots;
    for (const auto& r : listed) {
        ProcNode* parent = nullptr;
        if (r->ppid() != 0 && r->ppid() != r->pid()) {
            const int i = indexOfPid(all, r->ppid());
            if (i >= 0 && isListed[size_t(i)] &&
                !(matched && (*matched)[size_t(r->row)] && !(*matched)[size_t(i)]))
                parent = all[size_t(i)].get();
        }
        if (parent) {
            parent->children.push_back(r);
            r->parentNode = parent;
        } else {
            roots.push_back(r);
        }
    }
    std::vector<char> reached(all.size(), 0);
    size_t count = 0;
    for (const auto& r : roots)
        markReached(r.get(), reached, count);
    if (count == listed.size())
        return roots;
    std::vector<char> seen(all.size(), 0);
    for (const auto& r : listed) {
        if (reached[size_t(r->row)])
            continue;
        // Walk up until a row comes round again: that row lies on the loop.
        ProcNode* x = r.get();
        while (x->parentNode && !seen[size_t(x->row)]) {
            seen[size_t(x->row)] = 1;
            x = x->parentNode;
        }
        ProcNode* parent = x->parentNode;
        if (!parent)
            continue;
        auto& siblings = parent->children;
        auto it = std::find_if(siblings.begin(), siblings.end(),
                               [x](const ProcNode::Ptr& c) { return c.get() == x; });
        ProcNode::Ptr cut = *it;
        siblings.erase(it);
        cut->parentNode = nullptr;
        roots.push_back(cut);
        markReached(x, reached, count);
    }
    return roots;
}

} // namespace

ProcNode* ProcRowBuilder::Rows::find(int32_t pid) const {
    auto found = std::lower_bound(byPid.begin(), byPid.end(), pid,
                                  [](const ProcNode* n, int32_t p) { return n->pid() < p; });
    return found != byPid.end() && (*found)->pid() == pid ? *found : nullptr;
}

std::vector<std::shared_ptr<QXKProcess>>
ProcRowBuilder::records(const std::map<int32_t, std::shared_ptr<QXKProcess>>& table) {
    std::vector<std::shared_ptr<QXKProcess>> out;
    out.reserve(table.size());
    for (const auto& [pid, record] : table)
        if (record)
            out.push_back(record);
    return out;
}

void ProcRowBuilder::sort(std::vector<ProcNode::Ptr>& rows, const std::vector<SortDescriptor>& descriptors) {
    struct Key {
        ProcNode::Compare compare;
        bool ascending;
    };
    std::vector<Key> keys;
    for (const auto& d : descriptors)
        if (ProcNode::Compare c = ProcNode::compareOf(d.key))
            keys.push_back({c, d.ascending});
    if (keys.empty())
        return;
    std::stable_sort(rows.begin(), rows.end(), [&keys](const ProcNode::Ptr& a, const ProcNode::Ptr& b) {
        for (const Key& k : keys)
            if (const int c = k.compare(*a, *b))
                return k.ascending ? c < 0 : c > 0;
        return false;
    });
}

ProcRowBuilder::Rows ProcRowBuilder::build(Request request) {
    Rows out;
    out.generation = request.generation;
    out.treeMode = request.treeMode;

    // One node per record. The nodes are made first; the records are read only while holding the lock
    // under which the registry changes them.
    std::vector<ProcNode::Ptr> all;
    all.reserve(request.procs.size());
    for (const auto& record : request.procs)
        if (record) {
            all.push_back(std::make_shared<ProcNode>());
            all.back()->searchM = request.search;
        }
    {
        std::unique_lock<std::mutex> hold;
        if (request.recordLock)
            hold = std::unique_lock<std::mutex>(*request.recordLock);
        size_t i = 0;
        for (const auto& record : request.procs)
            if (record)
                all[i++]->updateFromAnother(*record);
    }
    request.procs.clear();
    // In pid order, one row per pid (the first of any pid listed twice).
    auto byPid = [](const ProcNode::Ptr& a, const ProcNode::Ptr& b) { return a->pid() < b->pid(); };
    if (!std::is_sorted(all.begin(), all.end(), byPid))
        std::stable_sort(all.begin(), all.end(), byPid);
    all.erase(
        std::unique(all.begin(), all.end(),
                    [](const ProcNode::Ptr& a, const ProcNode::Ptr& b) { return a->pid() == b->pid(); }),
        all.end());
    for (size_t i = 0; i < all.size(); ++i)
        all[i]->row = static_cast<int>(i);

    // The search: rows whose text in the searched column passes, in order.
    const bool searching = request.search && request.search->active() && request.matches;
    std::vector<char> isListed(all.size(), searching ? 0 : 1);
    std::vector<ProcNode::Ptr> listed;
    if (searching) {
        const ProcNode::TextOf textOf = ProcNode::textOf(ProcNode::dataKey(request.search->column->name));
        for (size_t i = 0; i < all.size(); ++i)
            if (request.matches(textOf ? textOf(*all[i]) : std::string())) {
                listed.push_back(all[i]);
                isListed[i] = 1;
            }
    } else {
        listed = all;
    }

    // In tree mode a match brings its ancestors along.
    std::vector<char> isMatch;
    if (request.treeMode && searching) {
        isMatch = isListed;
        const size_t matched = listed.size();
        for (size_t i = 0; i < matched; ++i)
            for (int32_t parent = listed[i]->ppid();;) {
                const int at = indexOfPid(all, parent);
                if (at < 0 || isListed[size_t(at)])
                    break;
                isListed[size_t(at)] = 1;
                listed.push_back(all[size_t(at)]);
                parent = all[size_t(at)]->ppid();
            }
    }

    // The rows shown, in pid order.
    out.byPid.reserve(listed.size());
    for (size_t i = 0; i < all.size(); ++i)
        if (isListed[i])
            out.byPid.push_back(all[i].get());

    if (request.treeMode) {
        const std::vector<char>* matched = isMatch.empty() ? nullptr : &isMatch;
        out.roots = linkTree(all, listed, isListed, matched);
        // Every level in the same order; of the roots, the matches first, then the ancestors that do not
        // match.
        std::vector<std::vector<ProcNode::Ptr>*> levels{&out.roots};
        for (size_t i = 0; i < levels.size(); ++i) {
            sort(*levels[i], request.sortDescriptors);
            if (i == 0 && matched)
                std::stable_partition(out.roots.begin(), out.roots.end(), [matched](const ProcNode::Ptr& r) {
                    return (*matched)[size_t(r->row)] != 0;
                });
            for (const auto& n : *levels[i])
                if (!n->children.empty())
                    levels.push_back(&n->children);
        }
        for (auto* level : levels)
            place(*level, level == &out.roots ? nullptr : (*level)[0]->parentNode);
    } else {
        out.roots = std::move(listed);
        sort(out.roots, request.sortDescriptors);
        place(out.roots, nullptr);
    }
    return out;
}
