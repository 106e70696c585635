#pragma once
// Systemd units as startup items. The system's units are launch daemons, the user's units launch agents:
//  - "LaunchDaemons"/"LaunchAgents": units that the administrator or the user enabled (a link from a target's
//    .wants/.requires/.upholds folder, or an alias, in /etc/systemd/system, /etc/systemd/user or
//    ~/.config/systemd/user), and installable units (with an [Install] section) that are not enabled
//    ("disable"); they have the switch. Those that deleting would be refused for carry "undeletable";
//  - "SystemLaunchDaemons"/"SystemLaunchAgents": units started by the links of the system's packages in
//    /lib/systemd/system, /usr/lib/systemd/system, /usr/lib/systemd/user; no switch.
// Units that cannot start by themselves (no [Install] section and not linked), masked units and units whose
// file lies outside the unit folders are not items; templates are shown by their linked instances (or by
// their default instance while none is); services, sockets, timers and paths are items, the last three with
// the program of the service they start; targets, mounts and the other kinds are not.
//
// An item is named ("启动项") by its unit. Switching makes or removes the links of the unit's [Install]
// section as `systemctl enable` and `disable` do on disk (UnitInstall), and refuses what systemctl refuses,
// before any change; deleting removes an administrator's or a user's unit file with every link to it, and
// refuses a file of the system's packages, and any file while dpkg's database cannot be read whole. The unit
// folders lie under the settings' launchd root; they are opened without following links, links are read as
// text and never followed out of the folders, and every change is made relative to the opened folders.

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "StartupRefusal.h"

class SystemdUnits {
  public:
    using Item = std::map<std::string, std::string>;
    enum class Scope { system, user };

    // Unit files larger than this are not read.
    static constexpr size_t kMaxUnitFileSize = 1u << 20;

    static std::vector<Item> daemons();
    // The units of the user whose home folder is `home` (none of the user's own when it is empty).
    static std::vector<Item> agents(const std::string& home);

    // Whether a request's path names an entry of one of the unit folders: its changes are made here.
    static bool isUnitPath(const std::string& path, const std::string& home);

    // `path` is the "配置文件" of an item. A refused or failed change says why in `why`.
    static bool setEnabled(const std::string& path, bool enable, const std::string& home,
                           StartupRefusal* why);
    static bool deleteUnit(const std::string& path, const std::string& home, StartupRefusal* why);

    // Asks the running service manager of a scope to read the unit folders again; called after each change
    // when one runs (its folder under /run exists). The default runs `systemctl daemon-reload`, and does
    // nothing while the unit folders are redirected.
    using Reloader = std::function<void(Scope scope, const std::string& home)>;
    static void setReloader(Reloader reloader);
};
