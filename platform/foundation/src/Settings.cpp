/*
 * Holds the paths and names that the program can have changed through its environment. The values
 * are read once, when the object is made, and then served and replaced under one lock; a later
 * change of their variables has no effect. The web page is the exception and is read anew on each
 * call.
 */
#include "foundation/Settings.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace ns {

namespace {
// A variable set to an empty string counts as unset and gives def.
std::string env(const char* name, const std::string& def) {
    const char* v = std::getenv(name);
    return v && *v ? std::string(v) : def;
}
// HOME comes before the user database, and "/" is the last resort.
std::string homeDir() {
    if (const char* h = std::getenv("HOME"); h && *h) return h;
    if (auto* pw = getpwuid(getuid())) return pw->pw_dir;
    return "/";
}
} // namespace

Settings& Settings::shared() {
    static auto* s = new Settings;
    return *s;
}

// For the configuration folder the program's own variable wins over XDG_CONFIG_HOME. With neither
// set and HOME=/home/u it is /home/u/.config.
Settings::Settings()
    : proc_(env("TARVEX_PROC_ROOT", "/proc")), sys_(env("TARVEX_SYS_ROOT", "/sys")),
      launchd_(env("TARVEX_LAUNCHD_ROOT", "")), socket_(env("TARVEX_SOCKET_DIR", "/run/tarvex")),
      bundle_(env("TARVEX_TRUSTED_BUNDLE", "/Applications/Tarvex.app")),
      xdg_(env("TARVEX_XDG_CONFIG", env("XDG_CONFIG_HOME", homeDir() + "/.config"))),
      admin_(env("TARVEX_ADMIN_GROUP", "sudo")), tmp_(env("TARVEX_TMPDIR", "")),
      prefs_(env("TARVEX_PREFS_DIR", "/var/lib/tarvex")), dpkg_(env("TARVEX_DPKG_ROOT", "/var/lib/dpkg")) {}

// Defines a getter and setter pair. The getter returns a copy made under the lock, so a setter on
// another thread cannot change the string while the caller uses it.
#define TARVEX_SETTING(getter, setter, field)                                                                  \
    std::string Settings::getter() const {                                                                     \
        std::lock_guard<std::mutex> lk(m_);                                                                    \
        return field;                                                                                          \
    }                                                                                                          \
    void Settings::setter(std::string v) {                                                                     \
        std::lock_guard<std::mutex> lk(m_);                                                                    \
        field = std::move(v);                                                                                  \
    }

TARVEX_SETTING(procRoot, setProcRoot, proc_)
TARVEX_SETTING(sysRoot, setSysRoot, sys_)
TARVEX_SETTING(launchdRoot, setLaunchdRoot, launchd_)
TARVEX_SETTING(socketDir, setSocketDir, socket_)
TARVEX_SETTING(trustedBundle, setTrustedBundle, bundle_)
TARVEX_SETTING(xdgConfigHome, setXdgConfigHome, xdg_)
TARVEX_SETTING(adminGroup, setAdminGroup, admin_)
TARVEX_SETTING(tmpRoot, setTmpRoot, tmp_)
TARVEX_SETTING(prefsDir, setPrefsDir, prefs_)
TARVEX_SETTING(dpkgRoot, setDpkgRoot, dpkg_)

std::string Settings::teamIdentifier() const { return "ZK81VW36TQ"; }
std::string Settings::webPage() const { return env("TARVEX_WEB_PAGE", "https://www.morvane.cn"); }

} // namespace ns
