#include "ProcRowBuilder.h"

#include <algorithm>
#include <unordered_set>

namespace {

// Numbers the rows of one level and gives them their parent.
void place(std::vector<ProcNode::Ptr>& level, ProcNode* parent) {
    for (size_t i = 0; i < level.size(); ++i) {
        level[i]->parentNode = parent;
        level[i]->row = static_cast<int>(i);
    }
}

void markReached(ProcNode* top, std::unordered_set<const ProcNode*>& reached) {
    std::vector<ProcNode*> stack{top};
    while (!stack.empty()) {
        ProcNode* n = stack.back();
        stack.pop_back();
        if (!reached.insert(n).second)
            continue;
        for (const auto& c : n->children)
            stack.push_back(c.get());
    }
}

// Links each row under its parent row; rows whose parent pid is 0 or not among the rows stay roots. Parent
// pids of a snapshot can form a loop (a pid reused between two listings, or a process that names itself):
// a loop is cut at one of its rows, which becomes a root, so that every row is reached from the roots
// exactly once.
std::vector<ProcNode::Ptr> linkTree(const std::vector<ProcNode::Ptr>& rows) {
    std::unordered_map<int32_t, ProcNode*> byPid;
    byPid.reserve(rows.size());
    for (const auto& r : rows)
        byPid.emplace(r->pid(), r.get());
    std::vector<ProcNode::Ptr> roots;
    for (const auto& r : rows) {
        ProcNode* parent = nullptr;
        if (r->ppid() != 0 && r->ppid() != r->pid()) {
            auto found = byPid.find(r->ppid());
            if (found != byPid.end())
                parent = found->second;
        }
        if (parent) {
            parent->children.push_back(r);
            r->parentNode = parent;
        } else {
            roots.push_back(r);
        }
    }
    std::unordered_set<const ProcNode*> reached;
    reached.reserve(rows.size());
    for (const auto& r : roots)
        markReached(r.get(), reached);
    if (reached.size() == rows.size())
        return roots;
    for (const auto& r : rows) {
        if (reached.count(r.get()))
            continue;
        // Walk up until a row comes round again: that row lies on the loop.
        std::unordered_set<const ProcNode*> seen;
        ProcNode* x = r.get();
        while (x->parentNode && seen.insert(x).second)
            x = x->parentNode;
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
        markReached(x, reached);
    }
    return roots;
}

} // namespace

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
    std::vector<ProcNode::Ptr> rows;
    rows.reserve(request.procs.size());
    for (const auto& [pid, record] : request.procs)
        if (record) {
            rows.push_back(std::make_shared<ProcNode>());
            rows.back()->searchM = request.search;
        }
    {
        std::unique_lock<std::mutex> hold;
        if (request.recordLock)
            hold = std::unique_lock<std::mutex>(*request.recordLock);
        size_t i = 0;
        for (const auto& [pid, record] : request.procs)
            if (record)
                rows[i++]->updateFromAnother(*record);
    }
    request.procs.clear();

    // The search: rows whose text in the searched column passes, in order.
    const bool searching = request.search && request.search->active() && request.matches;
    std::vector<ProcNode::Ptr> result;
    if (searching) {
        const ProcNode::TextOf textOf = ProcNode::textOf(ProcNode::dataKey(request.search->column->name));
        for (const auto& r : rows)
            if (request.matches(textOf ? textOf(*r) : std::string()))
                result.push_back(r);
    } else {
        result = rows;
    }

    // In tree mode a match brings its ancestors along.
    if (request.treeMode && searching) {
        std::unordered_map<int32_t, size_t> indexOfPid;
        indexOfPid.reserve(rows.size());
        for (size_t i = 0; i < rows.size(); ++i)
            indexOfPid.emplace(rows[i]->pid(), i);
        std::unordered_set<int32_t> listed;
        for (const auto& r : result)
            listed.insert(r->pid());
        const size_t matched = result.size();
        for (size_t i = 0; i < matched; ++i) {
            int32_t parent = result[i]->ppid();
            for (;;) {
                auto found = indexOfPid.find(parent);
                if (found == indexOfPid.end() || !listed.insert(parent).second)
                    break;
                const ProcNode::Ptr& ancestor = rows[found->second];
                result.push_back(ancestor);
                parent = ancestor->ppid();
            }
        }
    }
    rows.clear();

    if (request.treeMode) {
        out.roots = linkTree(result);
        // Every level in the same order.
        std::vector<std::vector<ProcNode::Ptr>*> levels{&out.roots};
        for (size_t i = 0; i < levels.size(); ++i) {
            sort(*levels[i], request.sortDescriptors);
            for (const auto& n : *levels[i])
                if (!n->children.empty())
                    levels.push_back(&n->children);
        }
        for (auto* level : levels)
            place(*level, level == &out.roots ? nullptr : (*level)[0]->parentNode);
    } else {
        out.roots = std::move(result);
        sort(out.roots, request.sortDescriptors);
        place(out.roots, nullptr);
    }
    std::vector<ProcNode*> stack;
    for (const auto& r : out.roots)
        stack.push_back(r.get());
    out.byPid.reserve(stack.size());
    while (!stack.empty()) {
        ProcNode* n = stack.back();
        stack.pop_back();
        out.byPid.emplace(n->pid(), n);
        for (const auto& c : n->children)
            stack.push_back(c.get());
    }
    return out;
}
