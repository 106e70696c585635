/*
 * Holds one shared entry per pid and a separate count of the entries whose files are open. A
 * builder asks for an entry by pid, root and start time, and asks keepFiles before it keeps files
 * in it; destroying the entry gives the count back. Removed entries are moved to locals declared
 * before the lock guard, so they are released after the unlock.
 */
#include "KeptProcesses.h"

#include <sys/resource.h>

#include <algorithm>

KeptProcesses& KeptProcesses::shared() {
    static auto* s = new KeptProcesses;
    return *s;
}

KeptProcesses::Entry::~Entry() {
    // Only an entry with files gives a count back, so after keepFiles returns true the files must
    // be stored in an entry, or the count stays raised.
    if (files)
        --KeptProcesses::shared().filesKept_;
}

// How many processes' files are kept open, within what the service may open (raised once: as root to enough
// for the files of 14,000 processes, else as far as it is allowed), leaving room for everything else.
size_t KeptProcesses::filesKeptAtMost() {
    static const size_t limit = [] {
        rlimit rl{};
        if (::getrlimit(RLIMIT_NOFILE, &rl) != 0)
            return size_t(0);
        constexpr rlim_t kWanted = rlim_t(1) << 17;
        if (rl.rlim_cur < kWanted) {
            // Raising the hard limit needs privilege. If that is refused, the soft limit goes up
            // only as far as the hard one: with a hard limit of 4096, the second try asks for 4096
            // and not 131072.
            rlimit raised{kWanted, std::max(rl.rlim_max, kWanted)};
            if (::setrlimit(RLIMIT_NOFILE, &raised) != 0)
                raised = {std::min(rl.rlim_max, kWanted), rl.rlim_max};
            if (::setrlimit(RLIMIT_NOFILE, &raised) == 0)
                rl = raised;
        }
        constexpr rlim_t kRoom = 1024, kEach = kern::procfs::ProcessFiles::kMostDescriptors;
        // At 2048 descriptors or fewer no files are kept; above that, 1024 are set aside and the
        // rest is divided by the most one process can need.
        return rl.rlim_cur > 2 * kRoom ? size_t((rl.rlim_cur - kRoom) / kEach) : size_t(0);
    }();
    return limit;
}

bool KeptProcesses::keepFiles() {
    const size_t most = filesKeptAtMost();
    size_t now = filesKept_.load();
    // A failed exchange reloads now, so the bound is tested again and parallel callers cannot push
    // the count past it.
    while (now < most)
        if (filesKept_.compare_exchange_weak(now, now + 1))
            return true;
    return false;
}

std::shared_ptr<KeptProcesses::Entry> KeptProcesses::find(int32_t pid) const {
    std::lock_guard<std::mutex> lk(lock_);
    auto it = entries_.find(pid);
    return it == entries_.end() ? nullptr : it->second;
}

std::shared_ptr<KeptProcesses::Entry> KeptProcesses::entry(int32_t pid, const std::string& root,
                                                           uint64_t starttime) {
    std::shared_ptr<Entry> earlier; // goes (closing its files) outside the lock
    std::lock_guard<std::mutex> lk(lock_);
    auto& slot = entries_[pid];
    // The start time tells a reused pid from the process that had it before.
    if (slot && slot->root == root && slot->starttime == starttime)
        return slot;
    earlier = std::move(slot);
    slot = std::make_shared<Entry>();
    slot->root = root;
    slot->starttime = starttime;
    return slot;
}

void KeptProcesses::ended(int32_t pid) {
    std::shared_ptr<Entry> gone;
    std::lock_guard<std::mutex> lk(lock_);
    if (auto it = entries_.find(pid); it != entries_.end()) {
        gone = std::move(it->second);
        entries_.erase(it);
    }
    refused_.erase(pid);
}

void KeptProcesses::keepOnly(std::vector<int32_t> pids) {
    std::sort(pids.begin(), pids.end());
    auto listed = [&](int32_t pid) { return std::binary_search(pids.begin(), pids.end(), pid); };
    std::vector<std::shared_ptr<Entry>> gone;
    std::lock_guard<std::mutex> lk(lock_);
    for (auto it = entries_.begin(); it != entries_.end();) {
        if (listed(it->first)) {
            ++it;
            continue;
        }
        gone.push_back(std::move(it->second));
        it = entries_.erase(it);
    }
    std::erase_if(refused_, [&](const auto& e) { return !listed(e.first); });
}

void KeptProcesses::clear() {
    std::unordered_map<int32_t, std::shared_ptr<Entry>> gone;
    std::lock_guard<std::mutex> lk(lock_);
    gone.swap(entries_);
}

size_t KeptProcesses::size() const {
    std::lock_guard<std::mutex> lk(lock_);
    return entries_.size();
}

bool KeptProcesses::firstRefusal(int32_t pid, const std::string& root, uint64_t starttime) {
    std::lock_guard<std::mutex> lk(lock_);
    // A reused pid comes with another start time, so its first refusal is told again.
    auto& told = refused_[pid];
    if (told.first == root && told.second == starttime)
        return false;
    told = {root, starttime};
    return true;
}
