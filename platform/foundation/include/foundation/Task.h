#pragma once
// Runs a program with arguments (never through a shell) and collects its output.

#include <optional>
#include <string>
#include <vector>

namespace ns {

struct TaskResult {
    int status = -1;          // exit status, or -1 when it could not start or was killed
    std::string output;       // standard output
    std::string errorOutput;  // standard error
};

class Task {
public:
    // `path` is run as is (no PATH search unless it has no slash).
    static TaskResult run(const std::string& path, const std::vector<std::string>& arguments,
                          double timeoutSeconds = 30.0);
};

} // namespace ns
