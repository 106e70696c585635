#pragma once
#include <optional>
#include <string>

namespace ns {

// The user's private temporary folder, ending in "/": $XDG_RUNTIME_DIR/ when it is
// set and private, else a folder of the user's own under /tmp, created 0700. A folder
// that exists with another owner, wider mode, or as a symbolic link is refused and
// the result is empty.
std::string temporaryDirectory();

// The user's private folder for large temporary files, ending in "/": a folder of the user's own under
// /var/tmp, which is on disk (the runtime folder is a small file system in RAM that the session's sockets
// need), created 0700 and refused as above. When that folder is refused (anyone can create the name first),
// the private temporary folder above, and one line says so once per run. Under the settings' temporary root
// instead when one is set.
std::string diskTemporaryDirectory();

// Makes `path` a private folder of the calling user (0700, owner checked, no link
// followed), creating it when absent. False when it exists in another form.
bool ensurePrivateDirectory(const std::string& path);

std::string homeDirectory();

} // namespace ns
