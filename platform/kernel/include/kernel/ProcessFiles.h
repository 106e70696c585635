#pragma once
// The folder of one process under the proc root and the files of it that each of its records reads, opened
// once and read again through the same descriptors: a later record neither looks the process up by its pid
// nor opens its files again. The descriptors stay with that process: once it has ended (its pid may be
// another process's by then), every read fails. One thread at a time reads through one object.

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "kernel/ProcFs.h"

namespace kern::procfs {

class ProcessFiles {
  public:
    ProcessFiles(const std::string& procRoot, int32_t pid);
    ~ProcessFiles();
    ProcessFiles(const ProcessFiles&) = delete;
    ProcessFiles& operator=(const ProcessFiles&) = delete;

    // False when the process's folder could not be opened (no such process).
    bool open() const { return folder_ >= 0; }
    int32_t pid() const { return pid_; }
    // The most descriptors one object holds open: its folder and each file it reads.
    static constexpr int kMostDescriptors = 9;

    std::optional<StatLine> stat() const;
    std::optional<Status> status() const;
    // Its arguments as the kernel keeps them, each ended by a NUL, at most `limit` bytes.
    bool commandLine(std::string& out, size_t limit) const;
    std::optional<IoCounters> io() const;
    // The target of one of its links, as it is now: "exe", "cwd" or "root".
    std::optional<std::string> link(const char* name) const;
    // How many descriptors it has open; none when its descriptors cannot be seen.
    std::optional<uint32_t> descriptorCount() const;
    // Its program file, as stat() gives it; false when there is none (a kernel thread) or it cannot be seen.
    bool program(struct stat& out) const;

  private:
    // Each file is opened at its first read and kept: -2 until then, -1 when it could not be opened.
    enum File { kStat, kStatus, kCommandLine, kIo, kProgram, kFolder, kRoot, kDescriptors, kFiles };
    int file(File which) const;
    bool readText(File which, std::string& out, size_t limit, bool onePiece) const;

    std::string root_;
    int32_t pid_ = 0;
    bool live_ = false; // the running kernel's proc, not a tree that stands in for it
    int folder_ = -1;
    mutable int files_[kFiles];
};

} // namespace kern::procfs
