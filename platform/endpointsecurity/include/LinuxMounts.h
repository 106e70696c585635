#pragma once
// The mount table of this process, from /proc/self/mountinfo: which filesystems hold the files a
// user works with, and which filesystem a path lies on.

#include <cstdint>
#include <string>
#include <vector>

class LinuxMounts {
  public:
    struct Mount {
        uint32_t dev = 0; // the filesystem's device number as the kernel keeps it (major << 20 | minor)
        std::string point;
        std::string type;
    };

    // Filesystems whose files a user works with; virtual ones (proc, sys, cgroups, ...) are not.
    static bool isLocalFilesystem(const std::string& type);
    // A device number as stat() reports it, in the kernel's form.
    static uint32_t kernelDevice(uint64_t statDevice);

    // Reads the table; false when it cannot be read.
    bool load(const std::string& mountinfo = "/proc/self/mountinfo");
    static std::vector<Mount> parse(const std::string& text);

    const std::vector<Mount>& mounts() const { return mounts_; }
    // The mount that holds an absolute path (the longest mount point that is a prefix), or null.
    const Mount* mountOf(const std::string& path) const;

  private:
    std::vector<Mount> mounts_;
};
