/*
 * Answers user, home folder and group questions through the reentrant passwd and group calls,
 * which write their texts into a buffer of the caller. One template grows that buffer for both
 * databases; the two name lookups put a cache in front of it under one lock.
 */
#include "IdentityCache.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <vector>

namespace {

template <typename Entry, typename Lookup>
bool lookUp(Lookup lookup, std::vector<char>& buf, Entry& entry, Entry*& result) {
    // ERANGE means the buffer was too small: sizes go 1024, 4096 and so on up to 1048576, six
    // tries, and then the lookup fails.
    for (buf.resize(1024); buf.size() <= (1u << 20); buf.resize(buf.size() * 4)) {
        int rc = lookup(&entry, buf.data(), buf.size(), &result);
        if (rc == ERANGE)
            continue;
        // A return of 0 with a null result means there is no such entry.
        return rc == 0 && result;
    }
    return false;
}

// The strings of the returned passwd point into buf, so the caller must keep buf alive and
// unchanged while using them.
std::optional<passwd> passwdEntry(uint32_t uid, std::vector<char>& buf) {
    passwd pw{}, *res = nullptr;
    if (!lookUp<passwd>(
            [uid](passwd* e, char* b, size_t n, passwd** r) { return getpwuid_r(uid, e, b, n, r); }, buf, pw,
            res))
        return std::nullopt;
    return pw;
}

} // namespace

IdentityCache& IdentityCache::shared() {
    static auto* c = new IdentityCache;
    return *c;
}

std::optional<std::string> IdentityCache::userName(uint32_t uid) {
    std::lock_guard<std::mutex> lk(lock_);
    if (auto it = dic_.find(uid); it != dic_.end())
        return it->second;
    std::vector<char> buf;
    auto pw = passwdEntry(uid, buf);
    if (!pw || !pw->pw_name)
        return std::nullopt;
    return dic_.emplace(uid, pw->pw_name).first->second;
}

std::optional<std::string> IdentityCache::homeFolder(uint32_t uid) {
    std::vector<char> buf;
    auto pw = passwdEntry(uid, buf);
    if (!pw || !pw->pw_dir || !*pw->pw_dir)
        return std::nullopt;
    return std::string(pw->pw_dir);
}

std::optional<std::string> IdentityCache::groupName(uint32_t gid) {
    std::lock_guard<std::mutex> lk(lock_);
    if (auto it = groups_.find(gid); it != groups_.end())
        return it->second;
    std::vector<char> buf;
    group gr{}, *res = nullptr;
    if (!lookUp<group>([gid](group* e, char* b, size_t n, group** r) { return getgrgid_r(gid, e, b, n, r); },
                       buf, gr, res) ||
        !gr.gr_name)
        return std::nullopt;
    return groups_.emplace(gid, gr.gr_name).first->second;
}
