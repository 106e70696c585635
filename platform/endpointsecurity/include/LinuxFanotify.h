#pragma once
// File events from fanotify: one notification group that reports directory handles and names
// (create, unlink, rename, open, close after a change, directory reads, attribute changes), and
// one permission group for the opens and execs that an AUTH subscription holds.
// Marks cover only the kernel events that the subscription needs, on the folders given (each
// folder and its direct entries) or, without folders, on every local filesystem.

#include "EndpointSecurity.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <unordered_map>
#include <unordered_set>
#include <vector>

class LinuxFanotify {
  public:
    struct PermEvent {
        int fd = -1; // the object; answer() closes it
        pid_t pid = 0;
        bool exec = false; // an exec rather than an open
    };
    using MessageSink = std::function<void(std::unique_ptr<es_message_t>)>;

    LinuxFanotify() = default;
    LinuxFanotify(const LinuxFanotify&) = delete;
    LinuxFanotify& operator=(const LinuxFanotify&) = delete;
    ~LinuxFanotify() { close(); }

    // Kernel events needed by a subscription.
    static uint64_t notifyMaskFor(const std::set<es_event_type_t>& events, bool haveRenameEvent);
    static uint64_t permMaskFor(const std::set<es_event_type_t>& events);
    // A directory and a name: "/" and "x" give "/x"; "." and the empty name give the directory.
    static std::string joinPath(const std::string& dir, const std::string& name);
    // Whether the running kernel is at least this release.
    static bool kernelAtLeast(int major, int minor);
    // Whether the kernel reports a rename as one event with both names (5.17 and later).
    static bool kernelHasRenameEvent() { return kernelAtLeast(5, 17); }

    // Both groups: 0, or an errno value (EPERM without CAP_SYS_ADMIN).
    int open();
    // Closing the permission group lets every open it still holds through.
    void close();
    int notifyFd() const { return notifyFd_; }
    int permFd() const { return permFd_; }

    // Brings the marks to the masks of a subscription: true when every wanted mark stands (on
    // whole filesystems it is enough that one could be marked).
    bool apply(const std::set<es_event_type_t>& events, const std::vector<std::string>& folders);
    // The whole filesystems that a subscription without folders marks: those at these mount points in place of
    // every local one (tests).
    void setFilesystems(std::vector<std::string> mountPoints) { filesystems_ = std::move(mountPoints); }

    // Reads the notification group; every kernel event becomes zero or more NOTIFY messages,
    // with the acting pid in the process's audit token. Answers the events the kernel lost. With
    // `readUntil`, the moment (CLOCK_MONOTONIC ns) before which every event made is read: the start of
    // the last read, which found none left, or of the last one that a flood left it to. `emptied`, when
    // given, is set when the last read found none left.
    uint64_t drainNotify(const MessageSink& sink, uint64_t* readUntil = nullptr, bool* emptied = nullptr);
    // Reads the permission group. Answers the events the kernel lost.
    uint64_t drainPerm(const std::function<void(const PermEvent&)>& fn);
    // Answers one permission event and closes its descriptor.
    void answer(int fd, bool allow);

  private:
    struct Target {
        std::string path;
        bool filesystem = false;
        uint64_t notifyMask = 0;
        uint64_t permMask = 0;
    };
    struct Resolved {
        std::string path;
        es_file_t file;
        bool haveStat = false; // the object could be looked at (not gone)
        uint32_t uid = 0;
        uint32_t gid = 0;
        bool ok = false;
    };
    struct Attrs {
        uint32_t mode = 0;
        uint32_t uid = 0;
        uint32_t gid = 0;
    };

    bool markTarget(Target& target, uint64_t notifyMask, uint64_t permMask);
    std::vector<Target> wantedTargets(const std::vector<std::string>& folders) const;
    void rememberFilesystem(const std::string& path);
    int mountFdFor(const void* fsid) const;
    // A directory that a handle names, opened (O_PATH) with its path; null when it cannot be
    // found. Kept until forgetDirectories().
    struct Directory {
        int fd = -1;
        std::string path;
    };
    const Directory* directory(const unsigned char* fsid, const unsigned char* fh, size_t handleSize, int depth = 0);
    // Where a folder that is gone lay, from this read's records of it; empty when the read has none.
    std::string placeOf(const std::string& key, int depth);
    void forgetDirectories();
    // Directory of a handle record (with its name, when the record has one); the object itself is
    // looked at (its type and owner) when `look`.
    bool resolve(const unsigned char* info, size_t len, bool isDir, bool look, Resolved& out,
                 std::string* name = nullptr, std::string* dirPath = nullptr);
    void emitAttrib(const Resolved& r, pid_t pid, const MessageSink& sink);
    void remember(const Resolved& r);
    // A rename: what was changed under the old path (or inside it, for a folder) is under the new one.
    void moveDirty(const std::string& from, const std::string& to, bool isDir);

    int notifyFd_ = -1;
    int permFd_ = -1;
    bool renameEvent_ = false;
    std::vector<Target> targets_;
    std::vector<std::string> filesystems_;
    std::map<std::pair<int32_t, int32_t>, int> mountFds_; // fsid -> O_PATH descriptor on that filesystem
    std::unordered_set<std::string> dirty_;               // changed since opened for writing
    std::unordered_map<std::string, Attrs> attrs_;        // last seen mode and owner, by path
    std::unordered_map<std::string, Directory> directories_; // by filesystem id and handle
    std::unordered_map<std::string_view, size_t> goneAfter_; // drainNotify()'s, for one read
    // drainNotify()'s, for one read: the first place (its folder's record, with its name) of each folder that
    // the read makes, removes or moves, by filesystem id and handle.
    std::unordered_map<std::string, std::pair<const unsigned char*, size_t>> places_;
    std::string pendingMoveFrom_;                         // older kernels: the first half of a rename
    bool pendingMoveFromDir_ = false;
};
