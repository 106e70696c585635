/*
 * Makes a uniquely named folder under the temporary directory, giving an empty string on failure,
 * and removes a whole tree with its errors ignored.
 */
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include <unistd.h>

namespace shelltest {

inline std::string makeTempDir(const char* tag) {
    std::string pattern = std::filesystem::temp_directory_path().string() + "/tarvex-" + tag + "-XXXXXX";
    char* made = ::mkdtemp(pattern.data());
    return made ? std::string(made) : std::string();
}

inline void removeAll(const std::string& path) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

} // namespace shelltest
