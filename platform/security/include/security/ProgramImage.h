#pragma once
// The program image a process runs, taken when its connection is admitted and compared before each of
// its requests: an exec, of whatever program (the admitted one included), gives the process another
// image, and its connection ends with it.
//
// With the exec counter running, a check reads one mark in memory: no system call while no process
// whose pid shares the slot of this one has run an exec. Otherwise, and when the mark changed, the
// process itself is looked at: what the kernel sets at every exec and nobody without the right to
// rewrite a process's memory layout can set otherwise: the bounds of the image's code and data, its
// stack and its arguments and environment (from /proc/PID/stat; with address randomization, each exec
// places them elsewhere), the executable's device and inode, and the address space itself (an exec
// replaces it: the one held since the image was taken is gone). That look reads two small files the
// image keeps open and the executable's link: no read of the mappings.

#include <sys/types.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace security {

class ExecCounter;

class ProgramImage {
public:
    // The image `pid` runs now; nothing (with the reason) when it cannot be read. `execs`, when given and
    // running, must outlive the image.
    static std::unique_ptr<ProgramImage> of(pid_t pid, std::string* why = nullptr,
                                            const ExecCounter* execs = nullptr);
    ~ProgramImage();
    ProgramImage(const ProgramImage&) = delete;
    ProgramImage& operator=(const ProgramImage&) = delete;

    // True while the process runs the image taken; false (with the reason) once it has run an exec. An
    // end of the process is told too when the process is looked at, not always with the marks of execs
    // (a process that has ended sends nothing more). Safe to call from several threads at once.
    bool unchanged(std::string* why = nullptr) const;

    pid_t pid() const { return pid_; }

    // The fields of /proc/PID/stat that an exec sets: start_code, end_code, startstack, start_data,
    // end_data, start_brk, arg_start, arg_end, env_start, env_end. False when the text holds none.
    using Layout = std::array<uint64_t, 10>;
    static bool parseLayout(const char* stat, size_t length, Layout& out);

private:
    explicit ProgramImage(pid_t pid) : pid_(pid) {}
    bool readLayout(Layout& out) const;
    // The look at the process itself.
    bool looksUnchanged(std::string* why) const;

    pid_t pid_;
    const ExecCounter* execs_ = nullptr;
    mutable std::atomic<uint64_t> mark_{0}; // the mark of its slot when last seen with the image unchanged
    int dir_ = -1;  // /proc/PID, for the executable's link
    int stat_ = -1; // /proc/PID/stat
    int mem_ = -1;  // /proc/PID/mem: holds the address space it was opened on
    Layout layout_{};
    dev_t dev_ = 0;
    ino_t ino_ = 0;
};

} // namespace security
