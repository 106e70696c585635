/*
 * Writes a region's bytes or its strings to a file that appears under its final name only when
 * complete. writeReplacing opens the folder, creates the temporary file, runs a filler, then
 * syncs, closes and renames; writeDump and writeStrings supply the fillers, which write through
 * writeAll. Write errors travel from writeAll through the filler in errno, so the value has to be
 * saved before another call can change it.
 */
#include "RegionFile.h"

#include "foundation/Paths.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Owns one descriptor, with -1 for none. It cannot be copied, as two owners would close the same
// number twice.
class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    void reset(int fd = -1) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }
    // Closes and reports whether the close succeeded (a delayed write error shows here).
    bool close() {
        // Forgotten before the close, even one that fails, so the destructor cannot close a number
        // that may already belong to another file.
        const int fd = fd_;
        fd_ = -1;
        return fd < 0 || ::close(fd) == 0;
    }

  private:
    int fd_;
};

std::string describe(int error) {
    char text[256];
    return ::strerror_r(error, text, sizeof text); // the GNU form: the text, in `text` or static
}

RegionFile::Outcome failed(RegionFile::Status status, int error = 0) {
    return RegionFile::Outcome{status, error ? describe(error) : std::string()};
}

// A new file named after `name` in the folder, created exclusively with mode 0600; its name in `tmpName`.
int createBeside(int dirFd, const std::string& name, std::string& tmpName) {
    std::random_device random;
    for (int attempt = 0; attempt < 16; ++attempt) {
        char suffix[17];
        std::snprintf(suffix, sizeof suffix, "%08x%08x", random(), random());
        // The name is cut to 200 bytes so that the result, at most 1 + 200 + 1 + 16 + 5 = 223
        // bytes, stays below the usual limit of 255.
        tmpName = "." + name.substr(0, 200) + "." + suffix + ".part";
        const int fd =
            ::openat(dirFd, tmpName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        // Only a name already taken is worth another attempt; other errors go back with errno as
        // openat left it.
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    errno = EEXIST;
    return -1;
}

} // namespace

bool RegionFile::writeAll(int fd, const void* bytes, size_t length) {
    const auto* p = static_cast<const uint8_t*>(bytes);
    while (length > 0) {
        const ssize_t n = ::write(fd, p, length);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (n == 0) {
            // A write of 0 bytes sets no errno, and trying again could loop forever.
            errno = EIO;
            return false;
        }
        // If 4 of 10 bytes were taken, the next round starts 4 bytes on with 6 left.
        p += n;
        length -= size_t(n);
    }
    return true;
}

RegionFile::Outcome RegionFile::writeReplacing(const std::string& path, bool privateFolder,
                                               const Filler& fill) {
    const size_t slash = path.find_last_of('/');
    // "a.txt" gives the folder ".", "/a.txt" gives "/", and "/tmp/a.txt" gives "/tmp".
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.empty() || name == "." || name == "..")
        return failed(Status::writeFailed, EISDIR);
    int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    if (privateFolder)
        flags |= O_NOFOLLOW;
    // Creation, rename and removal all go through this descriptor, so they reach the same folder
    // even if its path is changed meanwhile.
    Fd dir(::open(folder.c_str(), flags));
    if (dir.get() < 0)
        return failed(Status::writeFailed, errno);
    if (privateFolder) {
        struct stat st {};
        if (::fstat(dir.get(), &st) != 0)
            return failed(Status::writeFailed, errno);
        // Mode 0700 passes; 0750 leaves 050 after the mask and is refused.
        if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
            return failed(Status::writeFailed, EPERM);
    }
    std::string tmpName;
    Fd file(createBeside(dir.get(), name, tmpName));
    if (file.get() < 0)
        return failed(Status::writeFailed, errno);
    bool readFailed = false;
    // Cleared so that a filler that fails without setting errno leaves 0, which is reported as EIO
    // below.
    errno = 0;
    bool ok = fill(file.get(), readFailed);
    int error = errno;
    // Synced before the rename, so the final name is not given to contents that have yet to reach
    // the disk.
    if (ok && ::fsync(file.get()) != 0) {
        ok = false;
        error = errno;
    }
    // The close comes first in the condition so that it runs after a failure too, while the
    // earlier error is kept.
    if (!file.close() && ok) {
        ok = false;
        error = errno;
    }
    if (ok && ::renameat(dir.get(), tmpName.c_str(), dir.get(), name.c_str()) != 0) {
        ok = false;
        error = errno;
    }
    if (!ok) {
        ::unlinkat(dir.get(), tmpName.c_str(), 0);
        // A read failure takes precedence and carries no system text.
        return readFailed ? failed(Status::readFailed) : failed(Status::writeFailed, error ? error : EIO);
    }
    return Outcome{};
}

RegionFile::Outcome RegionFile::writeDump(const std::string& path, uint64_t size,
                                          const QXKProcMem::Reader& read) {
    return writeReplacing(path, false, [&](int fd, bool& readFailed) {
        // A region of 10 MiB is copied as 4, 4 and 2 MiB. Size 0 skips the loop and gives an empty
        // file.
        std::vector<uint8_t> window(size_t(std::min<uint64_t>(size, QXKProcMem::kWindow)));
        for (uint64_t offset = 0; offset < size;) {
            const size_t n = size_t(std::min<uint64_t>(window.size(), size - offset));
            if (!read(offset, window.data(), n)) {
                readFailed = true;
                return false;
            }
            if (!writeAll(fd, window.data(), n))
                return false;
            offset += n;
        }
        return true;
    });
}

RegionFile::Outcome RegionFile::writeStrings(const std::string& path, uint64_t size,
                                             const QXKProcMem::Reader& read) {
    return writeReplacing(path, true, [&](int fd, bool& readFailed) {
        // writeLines returns only true or false, so the two callbacks record which side failed.
        bool writeFailed = false;
        int writeError = 0;
        const bool ok = QXKProcMem::writeLines(
            size,
            [&](uint64_t offset, void* buffer, size_t length) {
                if (read(offset, buffer, length))
                    return true;
                readFailed = true;
                return false;
            },
            [&](const char* bytes, size_t length) {
                if (writeAll(fd, bytes, length))
                    return true;
                writeFailed = true;
                writeError = errno;
                return false;
            });
        // A failure that neither callback saw, such as a lack of memory in the scan, counts as a
        // read failure.
        if (!ok && !writeFailed)
            readFailed = true;
        // Puts back the write's error for writeReplacing, since the calls made while the scan
        // wound down may have changed errno.
        if (writeFailed)
            errno = writeError;
        return ok;
    });
}

std::string RegionFile::stringsFilePath(uint64_t address) {
    std::string folder = ns::temporaryDirectory();
    // The empty path has an empty name, which writeReplacing refuses.
    if (folder.empty())
        return {};
    if (folder.back() != '/')
        folder += '/';
    return folder + std::to_string(address) + ".txt";
}
