#pragma once

#include "QXKProcMem.h"

#include <cstdint>
#include <functional>
#include <string>

// The files made from a memory region: the dump of its bytes at a path the user chose, and the list of its
// strings in the user's private temporary folder.
//
// Each is written in full to a new file beside its target (a name of its own, created exclusively with mode
// 0600, no link followed) and then renamed onto the target: the target either stays as it was or holds the
// whole result, never a part, and a link at the target's name is replaced, not written through. A failed
// read or write removes the new file and says which of the two failed.
class RegionFile {
  public:
    enum class Status { ok, readFailed, writeFailed };
    struct Outcome {
        Status status = Status::ok;
        std::string detail; // the system's description of a failed write
        explicit operator bool() const { return status == Status::ok; }
    };

    // Fills the new file through its descriptor; false ends the write (readFailed when `readFailed` was set).
    using Filler = std::function<bool(int fd, bool& readFailed)>;

    // Writes `path` through a new file in its folder. With `privateFolder` the folder must be a folder of the
    // calling user that nobody else may enter (checked on the opened folder itself).
    static Outcome writeReplacing(const std::string& path, bool privateFolder, const Filler& fill);

    // The region's bytes, window by window.
    static Outcome writeDump(const std::string& path, uint64_t size, const QXKProcMem::Reader& read);
    // The lines of the region's strings (QXKProcMem), in the private temporary folder.
    static Outcome writeStrings(const std::string& path, uint64_t size, const QXKProcMem::Reader& read);

    // The strings file of the region at `address`: the private temporary folder, then the address in decimal
    // and ".txt". Empty when there is no private temporary folder.
    static std::string stringsFilePath(uint64_t address);

    // Writes all bytes, going on after short writes and interruptions.
    static bool writeAll(int fd, const void* bytes, size_t length);
};
