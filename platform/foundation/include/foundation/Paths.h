#pragma once
#include <optional>
#include <string>

namespace ns {

// The user's private temporary folder, ending in "/": $XDG_RUNTIME_DIR/ when it is
// set and private, else the user's folder under /tmp: "tarvex-UID", created 0700. Any
// user can make that name first: where it exists with another owner, a wider mode, or
// as a symbolic link, a private folder of the user's with a random name in the same
// place is used instead ("tarvex-UID-XXXXXX", the one an earlier run made, else a new
// one), and one line says so once per run. Empty only when no folder can be made.
std::string temporaryDirectory();

// The user's private folder for large temporary files, ending in "/": the user's folder under /var/tmp,
// which is on disk (the runtime folder is a small file system in RAM that the session's sockets need),
// chosen as above. Under the settings' temporary root instead when one is set.
std::string diskTemporaryDirectory();

// Gives the process a private runtime folder in $XDG_RUNTIME_DIR where it has none (unset, or not a
// folder of the user's with mode 0700, as a root program started through sudo has): /run/user/UID where
// the system made it, else the user's private temporary folder. Answers the folder, "" when none could be
// had.
std::string provideRuntimeDirectory();

// Makes `path` a private folder of the calling user (0700, owner checked, no link
// followed), creating it when absent. False when it exists in another form.
bool ensurePrivateDirectory(const std::string& path);

std::string homeDirectory();

} // namespace ns
