/*
 * Replaces a file as a whole by filling a temporary file beside it and renaming that over the
 * target. open() creates the temporary, write() gathers text in buffer_ and passes it on in large
 * chunks, and commit() flushes, syncs, closes and renames, in that order. A failed step leaves a
 * message in error_ and no temporary, and write() and commit() then return false until open()
 * starts afresh.
 */
#include "ExportFile.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
constexpr size_t kBufferBytes = 1 << 16;

// The process's file mode mask, read rather than set: setting it, even for a moment, would change it
// for files that the app's other threads create meanwhile. Unread, the file stays the owner's alone.
mode_t currentUmask() {
    FILE* status = std::fopen("/proc/self/status", "re");
    unsigned mask = 077;
    if (status) {
        char line[256];
        // A mask of 0022 is read as octal, so a new file gets 0666 & ~022 = 0644; with the default
        // of 077 it gets 0600.
        while (std::fgets(line, sizeof line, status))
            if (std::sscanf(line, "Umask: %o", &mask) == 1)
                break;
        std::fclose(status);
    }
    return mode_t(mask & 0777);
}
} // namespace

ExportFile::~ExportFile() {
    abandon();
}

void ExportFile::fail(const char* what, int err) {
    // The first failure is the one reported; later ones do not overwrite it.
    if (!error_.empty())
        return;
    error_ = std::string("导出失败：") + what + "“" + path_ + "”：" + std::strerror(err);
}

bool ExportFile::open(const std::string& path) {
    abandon();
    path_ = path;
    error_.clear();
    buffer_.clear();
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string(".") : path.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    // For "/a/b.txt" this is "/a/.b.txt.XXXXXX". Staying in the target's folder keeps the final
    // rename within one file system.
    std::string pattern = (slash == std::string::npos ? std::string() : folder) + "." + base + ".XXXXXX";
    fd_ = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd_ < 0) {
        fail("无法创建", errno);
        return false;
    }
    // mkostemp has put the real name into the pattern; temp_ is set only now, so abandon() unlinks
    // nothing that was not created.
    temp_ = pattern;
    // The new file gets the old one's permissions, or those of a new file under the umask.
    struct stat old {};
    mode_t mode = 0;
    if (::stat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
        mode = old.st_mode & 07777;
    } else {
        mode = 0666 & ~currentUmask();
    }
    // fchmod ignores the umask, which is why the mask is applied by hand above.
    if (::fchmod(fd_, mode) != 0) {
        fail("无法写入", errno);
        abandon();
        return false;
    }
    buffer_.reserve(kBufferBytes);
    return true;
}

bool ExportFile::writeAll(std::string_view text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            fail("无法写入", errno);
            return false;
        }
        // write() may take only part of the text; the loop goes on from where it stopped.
        done += size_t(n);
    }
    return true;
}

bool ExportFile::flush() {
    if (!writeAll(buffer_))
        return false;
    buffer_.clear();
    return true;
}

bool ExportFile::write(std::string_view text) {
    if (fd_ < 0 || failed())
        return false;
    // A large piece goes to the file as it is, after what is buffered.
    const bool direct = text.size() >= kBufferBytes;
    if (!direct)
        buffer_.append(text);
    if ((buffer_.size() >= kBufferBytes || direct) && !flush()) {
        abandon();
        return false;
    }
    if (direct && !writeAll(text)) {
        abandon();
        return false;
    }
    return true;
}

bool ExportFile::commit() {
    if (fd_ < 0 || failed()) {
        abandon();
        return false;
    }
    if (!flush()) {
        abandon();
        return false;
    }
    if (::fsync(fd_) != 0) {
        fail("无法写入", errno);
        abandon();
        return false;
    }
    const int fd = fd_;
    // Given up before close(), so that abandon() cannot close the same number again after another
    // thread has been handed it.
    fd_ = -1;
    if (::close(fd) != 0) {
        fail("无法写入", errno);
        abandon();
        return false;
    }
    if (::rename(temp_.c_str(), path_.c_str()) != 0) {
        fail("无法替换", errno);
        abandon();
        return false;
    }
    // The temporary name no longer exists; forgetting it keeps the destructor from unlinking it.
    temp_.clear();
    return true;
}

void ExportFile::abandon() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    if (!temp_.empty()) {
        ::unlink(temp_.c_str());
        temp_.clear();
    }
    buffer_.clear();
}
