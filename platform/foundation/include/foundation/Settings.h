#pragma once
// The roots that the platform layers read. Each defaults to the real one;
// tests redirect them here or through the environment (TARVEX_PROC_ROOT,
// TARVEX_SYS_ROOT, TARVEX_LAUNCHD_ROOT, TARVEX_SOCKET_DIR, TARVEX_TRUSTED_BUNDLE,
// TARVEX_XDG_CONFIG, TARVEX_ADMIN_GROUP, TARVEX_TMPDIR, TARVEX_PREFS_DIR,
// TARVEX_DPKG_ROOT).

#include <mutex>
#include <string>

namespace ns {

class Settings {
public:
    static Settings& shared();

    std::string procRoot() const;          // "/proc"
    std::string sysRoot() const;           // "/sys"
    std::string launchdRoot() const;       // "" (prefix of the startup-item folders: launchd, systemd, /etc/xdg)
    std::string socketDir() const;         // "/run/tarvex": root-owned folder of the service socket
    std::string trustedBundle() const;     // "/Applications/Tarvex.app"
    std::string xdgConfigHome() const;     // $XDG_CONFIG_HOME or ~/.config
    std::string adminGroup() const;        // "sudo"
    std::string tmpRoot() const;           // "" = $XDG_RUNTIME_DIR or /tmp (/var/tmp for large files)
    std::string prefsDir() const;          // "/var/lib/tarvex": root-owned shared preferences
    std::string dpkgRoot() const;          // "/var/lib/dpkg": the package database (who installed a file)
    std::string teamIdentifier() const;    // "ZK81VW36TQ"
    std::string webPage() const;           // the maker's web page

    void setProcRoot(std::string v);
    void setSysRoot(std::string v);
    void setLaunchdRoot(std::string v);
    void setSocketDir(std::string v);
    void setTrustedBundle(std::string v);
    void setXdgConfigHome(std::string v);
    void setAdminGroup(std::string v);
    void setTmpRoot(std::string v);
    void setPrefsDir(std::string v);
    void setDpkgRoot(std::string v);

private:
    Settings();
    mutable std::mutex m_;
    std::string proc_, sys_, launchd_, socket_, bundle_, xdg_, admin_, tmp_, prefs_, dpkg_;
};

} // namespace ns
