#pragma once
// Launch daemons and agents: their property-list files in the system's folders and in
// the user's home, listed as items, disabled and enabled by renaming (x.plist and
// x.plist.disable), and deleted; beside them the systemd units of the system and of the
// user (SystemdUnits), which are what starts by itself on Linux.
//
// The folders are resolved without following symbolic links, and a change acts only on
// a regular file named *.plist or *.plist.disable inside one of the six folders, or on a
// unit of the unit folders.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "StartupRefusal.h"

class Launchd {
  public:
    // One item: every value is text.
    using Item = std::map<std::string, std::string>;

    // Property lists larger than this are not read.
    static constexpr size_t kMaxPlistSize = 1u << 20;

    // The daemons' folders with their types, the home folder's in the middle; the agents'.
    static std::vector<Item> daemons(const std::string& home);
    static std::vector<Item> agents(const std::string& home);
    static std::vector<Item> items(const std::vector<std::string>& folders, const std::string& launchType);
    static std::optional<Item> item(const std::string& plist, const std::string& launchType);
    // The item of a program started with `arguments` ("参数" only when there are some to join), described
    // by `file`; none when a text is not UTF-8.
    static std::optional<Item> itemFor(const std::string& program,
                                       const std::optional<std::vector<std::string>>& arguments,
                                       const std::string& file, const std::string& launchType);

    // The six folders in which changes are allowed: the four system ones and the two
    // of `home` (none of those when `home` is empty).
    static std::vector<std::string> folders(const std::string& home);

    // `home` names the folders of the user who asks. A refused or failed change says why in `why`.
    static bool setEnabled(const std::string& path, bool enable, const std::string& home,
                           StartupRefusal* why = nullptr);
    static bool deleteItem(const std::string& path, const std::string& home, StartupRefusal* why = nullptr);

    // The items as one pretty-printed JSON array; none when it cannot be encoded.
    static std::optional<std::string> json(const std::vector<Item>& items);
};
