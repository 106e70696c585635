#pragma once
// Turns the records of the kernel-tracing programs into EndpointSecurity messages. Nothing the
// kernel wrote is trusted: lengths must lie inside the record, texts must end with their NUL and
// paths must be absolute; bytes that are not UTF-8 become U+FFFD. Paths that a process passed
// are cleaned up, looked up for their type, and kept only when they lie in the watched scope.

#include "EndpointSecurity.h"
#include "LinuxMounts.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>
#include <unordered_map>
#include <utility>
#include <vector>

// The moment (CLOCK_MONOTONIC ns) at which a process's call that the file events report returned, with the
// last name of the path it passed (the new name of a rename) and the file event type it dates.
struct TraceStamp {
    pid_t pid = 0;
    es_event_type_t type = ES_EVENT_TYPE_NOTIFY_CREATE;
    std::string name;
    uint64_t ns = 0;
};

class TraceDecoder {
  public:
    TraceDecoder();

    // Watched folders (each with its direct entries); empty: every local filesystem.
    void setFolders(const std::vector<std::string>& folders);
    // Processes whose executable lies under one of these are muted.
    void setMutedPrefixes(std::vector<std::string> prefixes) { mutedPrefixes_ = std::move(prefixes); }
    bool isMutedPath(const std::string& path) const;
    // Executables (kernel device, inode) of muted processes seen in exec records since the last call.
    std::vector<std::pair<uint32_t, uint64_t>> takeNewlyMuted();

    // One record; null when it is malformed, out of scope or tells nothing a client can receive.
    std::unique_ptr<es_message_t> decode(const void* data, size_t size, uint64_t* monotonicNs = nullptr);
    // Whether a record is a stamp.
    static bool isStamp(const void* data, size_t size);
    // A stamp record; false when it is malformed.
    bool decodeStamp(const void* data, size_t size, TraceStamp& out);
    // Records refused as malformed.
    uint64_t rejected() const { return rejected_; }

    // The executable of a process: as its last exec record told, else as /proc told when first asked.
    std::string executable(pid_t pid);
    // Forgets every process's executable: for when exec or exit records may not come.
    void forgetExecutables() { executables_.clear(); }

    // "//", "/./" and "/x/../" go, and a trailing "/"; an absolute path stays absolute.
    static std::string normalize(const std::string& path);
    // Bytes that do not form UTF-8 become U+FFFD.
    static std::string validUtf8(std::string_view text);

  private:
    void refreshMounts();
    bool inScope(const std::string& path);
    bool lookUp(const std::string& path, bool follow, struct stat& st);
    bool fillJoined(es_file_t& file, const std::string& path, bool follow, uint32_t* uid = nullptr,
                    uint32_t* gid = nullptr);

    std::vector<std::string> folders_;
    std::vector<std::string> mutedPrefixes_;
    std::vector<std::pair<uint32_t, uint64_t>> newlyMuted_;
    LinuxMounts mounts_;
    std::chrono::steady_clock::time_point mountsRead_{};
    std::unordered_map<pid_t, std::string> executables_;
    uint64_t rejected_ = 0;
};
