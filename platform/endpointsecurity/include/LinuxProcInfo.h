#pragma once
// What the live backend reads about a process or a descriptor from /proc, at the moment an event
// arrives. Every reader answers an empty value when the process is already gone.

#include <string>
#include <sys/types.h>
#include <vector>

class LinuxProcInfo {
  public:
    // Executable of the process, without the " (deleted)" suffix of a replaced file.
    static std::string executable(pid_t pid);
    // The process's arguments, as it was started.
    static std::vector<std::string> arguments(pid_t pid);
    // Parent pid; 0 when unknown.
    static pid_t parent(pid_t pid);
    // Path of one of our own descriptors.
    static std::string descriptorPath(int fd);
};
