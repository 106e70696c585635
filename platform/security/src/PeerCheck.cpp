#include "security/PeerCheck.h"

#include <grp.h>
#include <limits.h>
#include <plist/plist.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "foundation/Settings.h"

namespace security {

namespace {

bool refuse(std::string* why, std::string w) {
    if (why) *why = std::move(w);
    return false;
}

bool rootOwnedNotWritable(const std::string& path, bool dir, std::string* why) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return refuse(why, path + " is missing");
    if (dir ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) return refuse(why, path + " has the wrong type");
    if (st.st_uid != 0) return refuse(why, path + " is not owned by root");
    if (st.st_mode & (S_IWGRP | S_IWOTH)) return refuse(why, path + " is writable by others");
    return true;
}

std::string realPath(const std::string& p) {
    char buf[PATH_MAX];
    if (!realpath(p.c_str(), buf)) return {};
    return buf;
}

} // namespace

bool PeerCheck::isAdministrator(uid_t uid) {
    if (uid == 0) return true;
    std::string group = ns::Settings::shared().adminGroup();
    struct group* gr = getgrnam(group.c_str());
    struct passwd* pw = getpwuid(uid);
    if (!gr || !pw) return false;
    if (pw->pw_gid == gr->gr_gid) return true;
    for (char** m = gr->gr_mem; m && *m; ++m)
        if (std::strcmp(*m, pw->pw_name) == 0) return true;
    return false;
}

std::string PeerCheck::bundleTeamIdentifier(const std::string& bundlePath) {
    std::ifstream in(bundlePath + "/Contents/Info.plist", std::ios::binary);
    if (!in) return {};
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (data.size() > (1u << 20)) return {};
    plist_t root = nullptr;
    if (data.rfind("bplist00", 0) == 0)
        plist_from_bin(data.data(), uint32_t(data.size()), &root);
    else
        plist_from_xml(data.data(), uint32_t(data.size()), &root);
    if (!root) return {};
    std::string out;
    if (plist_get_node_type(root) == PLIST_DICT) {
        plist_t v = plist_dict_get_item(root, "TeamIdentifier");
        if (v && plist_get_node_type(v) == PLIST_STRING) {
            char* s = nullptr;
            plist_get_string_val(v, &s);
            if (s) out = s;
            free(s);
        }
    }
    plist_free(root);
    return out;
}

bool PeerCheck::isTrustedExecutable(const std::string& path, std::string* why) {
    std::string bundle = realPath(ns::Settings::shared().trustedBundle());
    if (bundle.empty()) return refuse(why, "no installed bundle");
    std::string exe = realPath(path);
    if (exe.empty()) return refuse(why, "executable not found");
    std::string contents = bundle + "/Contents/";
    if (exe.compare(0, contents.size(), contents) != 0) return refuse(why, exe + " is outside the bundle");
    // The bundle itself and every folder down to the program are root's alone.
    if (!rootOwnedNotWritable(bundle, true, why)) return false;
    for (size_t pos = bundle.size(); (pos = exe.find('/', pos + 1)) != std::string::npos;)
        if (!rootOwnedNotWritable(exe.substr(0, pos), true, why)) return false;
    if (!rootOwnedNotWritable(exe, false, why)) return false;
    if (!rootOwnedNotWritable(contents + "Info.plist", false, why)) return false;
    if (bundleTeamIdentifier(bundle) != ns::Settings::shared().teamIdentifier())
        return refuse(why, "bundle has another team identifier");
    return true;
}

bool PeerCheck::isTrustedPeer(const PeerInfo& peer, std::string* why) {
    if (peer.pid <= 0) return refuse(why, "no peer credentials");
    if (!isAdministrator(peer.uid)) return refuse(why, "user " + std::to_string(peer.uid) + " is no administrator");
    std::string link = ns::Settings::shared().procRoot() + "/" + std::to_string(peer.pid) + "/exe";
    char buf[PATH_MAX];
    ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
    if (n <= 0) return refuse(why, "cannot read the peer's executable");
    buf[n] = 0;
    std::string exe(buf);
    if (exe.size() > 10 && exe.compare(exe.size() - 10, 10, " (deleted)") == 0)
        return refuse(why, "the peer's executable was deleted");
    return isTrustedExecutable(exe, why);
}

} // namespace security
