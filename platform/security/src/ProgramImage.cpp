#include "security/ProgramImage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "foundation/Settings.h"
#include "security/ExecCounter.h"

namespace security {

namespace {

bool refuse(std::string* why, std::string w) {
    if (why) *why = std::move(w);
    return false;
}

// The /proc/PID/stat fields of the layout, counted from 1 as proc(5) does.
constexpr int kFields[] = {26, 27, 28, 45, 46, 47, 48, 49, 50, 51};

} // namespace

bool ProgramImage::parseLayout(const char* stat, size_t length, Layout& out) {
    // The command name (field 2) may hold spaces and parentheses: the fields after it follow its last ')'.
    const char* p = static_cast<const char*>(memrchr(stat, ')', length));
    if (!p) return false;
    const char* end = stat + length;
    int field = 2;
    size_t next = 0;
    for (++p; p < end && next < out.size();) {
        while (p < end && *p == ' ') ++p;
        if (p == end) break;
        ++field;
        if (field == kFields[next]) {
            uint64_t v = 0;
            for (; p < end && *p >= '0' && *p <= '9'; ++p) v = v * 10 + uint64_t(*p - '0');
            out[next++] = v;
        }
        while (p < end && *p != ' ') ++p;
    }
    return next == out.size();
}

std::unique_ptr<ProgramImage> ProgramImage::of(pid_t pid, std::string* why, const ExecCounter* execs) {
    const std::string proc = ns::Settings::shared().procRoot() + "/" + std::to_string(pid);
    std::unique_ptr<ProgramImage> image(new ProgramImage(pid));
    // The mark first: an exec while the rest is read changes it.
    if (execs && execs->running()) {
        image->execs_ = execs;
        image->mark_ = execs->mark(pid);
    }
    image->dir_ = ::open(proc.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (image->dir_ >= 0) image->stat_ = ::openat(image->dir_, "stat", O_RDONLY | O_CLOEXEC);
    if (image->stat_ < 0) {
        refuse(why, "cannot read the program image of pid " + std::to_string(pid) + ": " + std::strerror(errno));
        return nullptr;
    }
    struct stat exe {};
    if (!image->readLayout(image->layout_) || image->layout_[0] == 0 || ::fstatat(image->dir_, "exe", &exe, 0) != 0) {
        // Zeros where a running program has its code: the service may not look into the process.
        refuse(why, "cannot read the program image of pid " + std::to_string(pid));
        return nullptr;
    }
    image->dev_ = exe.st_dev;
    image->ino_ = exe.st_ino;
    image->mem_ = ::openat(image->dir_, "mem", O_RDONLY | O_CLOEXEC);
    char byte;
    if (image->mem_ < 0 || ::pread(image->mem_, &byte, 1, off_t(image->layout_[0])) != 1) {
        refuse(why, "cannot hold the address space of pid " + std::to_string(pid) + ": " + std::strerror(errno));
        return nullptr;
    }
    return image;
}

ProgramImage::~ProgramImage() {
    for (int fd : {mem_, stat_, dir_})
        if (fd >= 0) ::close(fd);
}

bool ProgramImage::readLayout(Layout& out) const {
    char buf[1024];
    const ssize_t n = ::pread(stat_, buf, sizeof buf, 0);
    return n > 0 && parseLayout(buf, size_t(n), out);
}

bool ProgramImage::unchanged(std::string* why) const {
    if (!execs_) return looksUnchanged(why);
    const uint64_t mark = execs_->mark(pid_);
    if (mark == mark_.load(std::memory_order_relaxed)) return true;
    // A process whose pid shares the slot ran an exec: this one, or another.
    if (!looksUnchanged(why)) return false;
    // Another: the mark read before the look holds for this image (an exec since changes it again).
    mark_.store(mark, std::memory_order_relaxed);
    return true;
}

bool ProgramImage::looksUnchanged(std::string* why) const {
    auto no = [&](const char* what) { return refuse(why, "pid " + std::to_string(pid_) + what); };
    // The address space the image was taken in is gone after an exec (or the end of the process): a read
    // in it then gives nothing. (Another process that shares it, a clone, keeps it: then the layout or the
    // executable tells.)
    char byte;
    if (::pread(mem_, &byte, 1, off_t(layout_[0])) != 1) return no(" has run an exec or ended");
    Layout now{};
    if (!readLayout(now)) return no(" has ended");
    // Zeros: the process has ended since the read above (no address space left), or it is within an exec
    // (the new address space not laid out yet).
    if (now[0] == 0) return no(" has run an exec or ended (no program laid out)");
    if (now != layout_) return no(" ran another program");
    struct stat exe {};
    if (::fstatat(dir_, "exe", &exe, 0) != 0) return no(" has ended");
    if (exe.st_dev != dev_ || exe.st_ino != ino_) return no(" runs another executable");
    return true;
}

} // namespace security
