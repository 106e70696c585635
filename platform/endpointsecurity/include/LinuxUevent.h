#pragma once
// Kernel-module loads and unloads from the kernel's uevent broadcasts.

#include <functional>
#include <string>

class LinuxUevent {
  public:
    struct ModuleEvent {
        bool loaded = true;
        std::string name;
    };

    LinuxUevent() = default;
    LinuxUevent(const LinuxUevent&) = delete;
    LinuxUevent& operator=(const LinuxUevent&) = delete;
    ~LinuxUevent() { close(); }

    // 0, or an errno value.
    int open();
    void close();
    int fd() const { return fd_; }
    void drain(const std::function<void(const ModuleEvent&)>& fn);

    // One broadcast ("add@/module/x" followed by NUL-separated KEY=value lines); none unless it
    // is a module's add or remove.
    static bool parse(const char* data, size_t len, ModuleEvent& out);

  private:
    int fd_ = -1;
};
