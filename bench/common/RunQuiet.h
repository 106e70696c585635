#pragma once
// Runs a program found on PATH with its output thrown away, and waits for it (or only starts it). The output
// goes to `out`, /dev/null unless said otherwise: a program that only counts (grep -c) must be given a real
// file, since GNU grep stops at the first match when its output is /dev/null.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

// Starts a program found on PATH with its output thrown away (to `out`, as above); its pid, or -1.
inline pid_t spawnQuiet(std::vector<std::string> args, const std::string& out = "/dev/null") {
    extern char** environ;
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

inline void runQuiet(std::vector<std::string> args, const std::string& out = "/dev/null") {
    if (pid_t pid = spawnQuiet(std::move(args), out); pid > 0)
        waitpid(pid, nullptr, 0);
}
