#pragma once
// User names by user id from the passwd database and group names by group id from the
// group database, cached for the life of the service: a found name is kept, a missing
// one is asked again next time.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

class IdentityCache {
  public:
    static IdentityCache& shared();

    std::optional<std::string> userName(uint32_t uid);
    // The user's home folder (not cached: it decides what a peer may touch).
    static std::optional<std::string> homeFolder(uint32_t uid);
    // The group's name from the group database; none when there is no such group.
    std::optional<std::string> groupName(uint32_t gid);

  private:
    IdentityCache() = default;
    std::mutex lock_;
    std::unordered_map<uint32_t, std::string> dic_;
    std::unordered_map<uint32_t, std::string> groups_;
};
