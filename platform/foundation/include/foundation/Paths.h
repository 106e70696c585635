#pragma once
#include <optional>
#include <string>

namespace ns {

// The user's private temporary folder, ending in "/": $XDG_RUNTIME_DIR/ when it is
// set and private, else a folder of the user's own under /tmp, created 0700. A folder
// that exists with another owner, wider mode, or as a symbolic link is refused and
// the result is empty.
std::string temporaryDirectory();

// Makes `path` a private folder of the calling user (0700, owner checked, no link
// followed), creating it when absent. False when it exists in another form.
bool ensurePrivateDirectory(const std::string& path);

std::string homeDirectory();

} // namespace ns
