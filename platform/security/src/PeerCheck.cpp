/*
 * Decides whether a connecting process may use the service, from what procfs tells about it and
 * from the ownership of the files it runs. isTrustedPeer leads: it checks the user, then has
 * trustedProcess check the program, mount namespace, tracer and mapped code, and then puts every
 * other process found holding the peer's end of the connection through trustedProcess too. One
 * CodeRoots serves the whole check and remembers its verdicts, so a library that several processes
 * load is examined once. A refusal passes its reason up through `why`.
 */
#include "security/PeerCheck.h"

#include <dirent.h>
#include <grp.h>
#include <limits.h>
#include <linux/kcmp.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <plist/plist.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string_view>
#include <vector>

#include "foundation/Settings.h"

namespace security {

namespace {

// Gives back false so that a check can record its reason and fail in one statement.
bool refuse(std::string* why, std::string w) {
    if (why) *why = std::move(w);
    return false;
}

std::string errorText(int err) { return std::strerror(err); }

bool rootOwnedNotWritable(const std::string& path, bool dir, std::string* why) {
    struct stat st {};
    // lstat does not follow links, so a symbolic link is refused as the wrong type, even one that
    // leads to a file of root's.
    if (lstat(path.c_str(), &st) != 0) return refuse(why, path + " cannot be read: " + errorText(errno));
    if (dir ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) return refuse(why, path + " has the wrong type");
    if (st.st_uid != 0) return refuse(why, path + " is not owned by root");
    if (st.st_mode & (S_IWGRP | S_IWOTH)) return refuse(why, path + " is writable by others");
    return true;
}

std::string realPath(const std::string& p) {
    char buf[PATH_MAX];
    // On failure errno is left as realpath set it, for the caller's message.
    if (!realpath(p.c_str(), buf)) return {};
    return buf;
}

std::string procPath(pid_t pid, const char* what) {
    return ns::Settings::shared().procRoot() + "/" + std::to_string(pid) + "/" + what;
}

bool startsWith(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

// Folders from which a trusted program may load code: the bundle's contents and
// the system's library folders.
struct CodeRoots {
    std::string bundle;              // the installed bundle, resolved; empty when there is none
    std::vector<std::string> system; // resolved, each ending in "/"

    // Roots are resolved because the memory map names files by their real paths. On a merged /usr,
    // "/lib" and "/usr/lib" resolve to the same folder, which is kept once.
    CodeRoots() {
        bundle = realPath(ns::Settings::shared().trustedBundle());
        for (const char* d : {"/lib", "/lib64", "/usr/lib", "/usr/lib64"}) {
            std::string r = realPath(d);
            if (r.empty()) continue;
            // The slash makes the prefix end at a folder: "/usr/lib/" does not match
            // "/usr/libexec/x".
            r += "/";
            bool seen = false;
            for (auto& s : system) seen = seen || s == r;
            if (!seen) system.push_back(r);
        }
    }

    // The file lies in the bundle or a library folder, and it and every folder above
    // it, up to the bundle or up to "/", is root's alone.
    bool trusted(const std::string& file, std::string* why) {
        // An empty entry means trusted; any other text is the reason of the refusal. Entries are
        // not refreshed, so a CodeRoots kept beyond one check would miss a later change of owner
        // or mode.
        if (auto it = verdicts_.find(file); it != verdicts_.end()) return it->second.empty() || refuse(why, it->second);
        std::string reason;
        bool ok = check(file, &reason);
        verdicts_[file] = ok ? std::string() : reason;
        return ok || refuse(why, reason);
    }

private:
    // Picks the top folder from which the file must be root's alone: the bundle for its own
    // contents, "/" for a system library. The folders are then checked from the top down, and the
    // file last.
    bool check(const std::string& file, std::string* why) {
        std::string top;
        const std::string contents = bundle.empty() ? std::string() : bundle + "/Contents/";
        if (!contents.empty() && startsWith(file, contents)) {
            top = bundle;
        } else {
            for (auto& s : system)
                if (startsWith(file, s)) top = "/";
        }
        if (top.empty()) return refuse(why, file + " is neither in the bundle nor in a system library folder");
        if (!folder(top, why)) return false;
        // Cuts the path at each slash below the top: "/usr/lib/x/a.so" checks "/usr", "/usr/lib"
        // and "/usr/lib/x". For the bundle, the search starts past the slash that follows its
        // name, so "Contents" is the first folder checked.
        for (size_t pos = top == "/" ? 0 : top.size(); (pos = file.find('/', pos + 1)) != std::string::npos;)
            if (!folder(file.substr(0, pos), why)) return false;
        return rootOwnedNotWritable(file, false, why);
    }
    // Libraries share parent folders, so each verdict on a folder is kept like those on files.
    bool folder(const std::string& dir, std::string* why) {
        if (auto it = folders_.find(dir); it != folders_.end()) return it->second.empty() || refuse(why, it->second);
        std::string reason;
        bool ok = rootOwnedNotWritable(dir, true, &reason);
        folders_[dir] = ok ? std::string() : reason;
        return ok || refuse(why, reason);
    }
    std::map<std::string, std::string> verdicts_, folders_;
};

// Reads the map line by line and checks only the executable mappings; data files mapped without
// that right may come from anywhere. The first one refused ends the search.
bool mappingsOf(pid_t pid, CodeRoots& roots, std::string* why) {
    std::ifstream in(procPath(pid, "maps"));
    if (!in) return refuse(why, "cannot read the memory map of pid " + std::to_string(pid) + ": " + errorText(errno));
    std::string line;
    bool any = false;
    while (std::getline(in, line)) {
        any = true;
        // address perms offset dev inode [path]
        std::istringstream fields(line);
        std::string range, perms, offset, dev, inode;
        fields >> range >> perms >> offset >> dev >> inode;
        if (perms.size() < 3 || perms[2] != 'x') continue;
        std::string path;
        // The rest of the line is taken whole, because a path may contain spaces. For a mapping
        // without a name, find_first_not_of returns npos and erase leaves an empty string.
        std::getline(fields, path);
        path.erase(0, path.find_first_not_of(' '));
        // Code made at run time (a regular-expression compiler) has no file; the kernel's
        // own pages are named in brackets.
        if (path.empty() || path == "[vdso]" || path == "[vsyscall]") continue;
        // The kernel adds this ten-character ending once a mapped file is unlinked. Its name may
        // by now belong to another file, so checking that path would say nothing about the code in
        // memory.
        if (path.size() > 10 && path.compare(path.size() - 10, 10, " (deleted)") == 0)
            return refuse(why, "pid " + std::to_string(pid) + " runs code of a deleted file " + path);
        // Other bracketed names, such as an executable "[stack]" or "[heap]", are refused here.
        if (path[0] != '/') return refuse(why, "pid " + std::to_string(pid) + " runs code of " + path);
        std::string reason;
        if (!roots.trusted(path, &reason)) return refuse(why, "pid " + std::to_string(pid) + " loaded " + reason);
    }
    // An opened map can still read as empty, as that of a process without an address space does;
    // it must not pass for one with nothing to refuse.
    if (!any) return refuse(why, "pid " + std::to_string(pid) + " has no memory map");
    return true;
}

pid_t tracer(pid_t pid) {
    std::ifstream in(procPath(pid, "status"));
    std::string line;
    // The number follows the ten characters of "TracerPid:", and atol skips the tab between them.
    // Without such a line the result is -1, which trustedProcess refuses, as opposed to 0 for no
    // tracer.
    while (std::getline(in, line))
        if (startsWith(line, "TracerPid:")) return pid_t(std::atol(line.c_str() + 10));
    return -1;
}

// The inode of the socket at the other end of a local socket, from the kernel's
// socket diagnostics; 0 when it cannot be had.
ino_t peerInode(ino_t inode) {
    // Asks the kernel about one socket by its inode and reads the peer attribute of the answer. A
    // failed request, an error reply or a silence of one second leaves 0.
    int nl = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (nl < 0) return 0;
    struct {
        nlmsghdr nh;
        unix_diag_req req;
    } msg{};
    msg.nh.nlmsg_len = sizeof msg;
    msg.nh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    msg.nh.nlmsg_flags = NLM_F_REQUEST;
    msg.req.sdiag_family = AF_UNIX;
    // All states are accepted, and a cookie of all ones tells the kernel not to compare cookies,
    // so that the inode alone selects the socket.
    msg.req.udiag_states = ~0u;
    msg.req.udiag_ino = uint32_t(inode);
    msg.req.udiag_show = UDIAG_SHOW_PEER;
    msg.req.udiag_cookie[0] = msg.req.udiag_cookie[1] = ~0u;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    ino_t peer = 0;
    if (sendto(nl, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) == ssize_t(sizeof msg)) {
        alignas(nlmsghdr) char buf[8192];
        pollfd p{nl, POLLIN, 0};
        ssize_t n = poll(&p, 1, 1000) == 1 ? recv(nl, buf, sizeof buf, 0) : -1;
        for (auto* h = reinterpret_cast<nlmsghdr*>(buf); n > 0 && NLMSG_OK(h, size_t(n)); h = NLMSG_NEXT(h, n)) {
            if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(unix_diag_msg))) break;
            auto* dm = static_cast<unix_diag_msg*>(NLMSG_DATA(h));
            // The protocol carries inodes as 32-bit numbers, so both sides are compared at that
            // width.
            if (dm->udiag_ino != uint32_t(inode)) continue;
            int left = int(h->nlmsg_len - NLMSG_LENGTH(sizeof *dm));
            // Attributes follow the fixed part of the message, each padded to 4 bytes. The length
            // tests come before an attribute is read, so that a short or damaged one ends the walk
            // instead of leading past the message.
            for (auto* a = reinterpret_cast<nlattr*>(dm + 1); left >= int(sizeof(nlattr)) && a->nla_len >= sizeof(nlattr) &&
                                                               a->nla_len <= left;
                 left -= NLA_ALIGN(a->nla_len), a = reinterpret_cast<nlattr*>(reinterpret_cast<char*>(a) + NLA_ALIGN(a->nla_len))) {
                if ((a->nla_type & NLA_TYPE_MASK) == UNIX_DIAG_PEER && a->nla_len >= NLA_HDRLEN + sizeof(uint32_t)) {
                    uint32_t v;
                    std::memcpy(&v, reinterpret_cast<char*>(a) + NLA_HDRLEN, sizeof v);
                    peer = v;
                }
            }
            break;
        }
    }
    close(nl);
    return peer;
}

// Compares the text of each descriptor's link with the target, such as "socket:[4711]". The buffer
// holds the longest such text, and a longer link is cut but still cannot equal the target.
bool holdsIn(const std::string& fdDir, const std::string& target) {
    DIR* d = opendir(fdDir.c_str());
    if (!d) return false;
    bool found = false;
    char buf[64];
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        ssize_t n = readlinkat(dirfd(d), e->d_name, buf, sizeof buf - 1);
        if (n < 0 && (errno == EACCES || errno == EPERM)) break; // a process not even root may look into
        // The descriptor may have been closed since readdir named it.
        if (n <= 0) continue;
        buf[n] = 0;
        if (target == buf) {
            found = true;
            break;
        }
    }
    closedir(d);
    return found;
}

bool isPid(const char* name) {
    if (!*name) return false;
    for (const char* c = name; *c; ++c)
        if (*c < '0' || *c > '9') return false;
    return true;
}

bool alive(int pidfd) {
    pollfd p{pidfd, POLLIN, 0};
    // A pidfd becomes readable when its process ends, so a poll that returns 0 at once means that
    // it still runs. A poll that fails counts as ended.
    return poll(&p, 1, 0) == 0;
}

// An inode number is unique only within its device, so both must agree.
bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Paths are looked up in the service's mount namespace: in another one, the same path may be
// another file, mounted over the installed one there.
bool inOurMountNamespace(pid_t pid, std::string* why) {
    struct stat own {}, theirs {};
    if (stat((ns::Settings::shared().procRoot() + "/self/ns/mnt").c_str(), &own) != 0 ||
        stat(procPath(pid, "ns/mnt").c_str(), &theirs) != 0)
        return refuse(why, "cannot read the mount namespace of pid " + std::to_string(pid) + ": " + errorText(errno));
    if (!sameFile(own, theirs)) return refuse(why, "pid " + std::to_string(pid) + " is in another mount namespace");
    return true;
}

// The peer's program, its loaded code and that nobody traces it.
bool trustedProcess(pid_t pid, CodeRoots& roots, std::string* why) {
    std::string link = procPath(pid, "exe");
    char buf[PATH_MAX];
    ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
    if (n <= 0)
        return refuse(why, "cannot read the executable of pid " + std::to_string(pid) + ": " + errorText(errno));
    buf[n] = 0;
    std::string exe(buf);
    // Tested before the path is looked up: the ending is no part of the file's name, and without
    // this test the refusal would blame a missing file.
    if (exe.size() > 10 && exe.compare(exe.size() - 10, 10, " (deleted)") == 0)
        return refuse(why, "the executable of pid " + std::to_string(pid) + " was deleted");
    if (!PeerCheck::isTrustedExecutable(exe, why)) return false;
    // The link's text is only a name; the link itself leads to the file that runs.
    struct stat running {}, named {};
    // stat follows the procfs link to the file being run, whatever now stands at its path. A
    // program replaced after its start has another inode and is refused.
    if (stat(link.c_str(), &running) != 0 || stat(exe.c_str(), &named) != 0 || !sameFile(running, named))
        return refuse(why, "the program of pid " + std::to_string(pid) + " is not the file at its path");
    if (!inOurMountNamespace(pid, why)) return false;
    const pid_t t = tracer(pid);
    if (t < 0) return refuse(why, "cannot read the status of pid " + std::to_string(pid));
    if (t > 0) return refuse(why, "pid " + std::to_string(pid) + " is traced by pid " + std::to_string(t));
    return mappingsOf(pid, roots, why);
}

} // namespace

gid_t PeerCheck::administratorsGroup() {
    std::string group = ns::Settings::shared().adminGroup();
    struct group gr {};
    struct group* found = nullptr;
    // The strings of the entry live in this buffer; only the number leaves the function.
    std::vector<char> buf(16384);
    if (getgrnam_r(group.c_str(), &gr, buf.data(), buf.size(), &found) != 0 || !found) return gid_t(-1);
    return gr.gr_gid;
}

bool PeerCheck::isAdministrator(uid_t uid) {
    if (uid == 0) return true;
    std::string group = ns::Settings::shared().adminGroup();
    struct group gr {};
    struct group* grFound = nullptr;
    // gr.gr_mem points into this buffer, so it must last until the member loop is done, and the
    // user lookup needs a buffer of its own. A lookup that fails means no administrator.
    std::vector<char> grBuf(16384);
    if (getgrnam_r(group.c_str(), &gr, grBuf.data(), grBuf.size(), &grFound) != 0 || !grFound) return false;
    struct passwd pw {};
    struct passwd* pwFound = nullptr;
    std::vector<char> pwBuf(16384);
    if (getpwuid_r(uid, &pw, pwBuf.data(), pwBuf.size(), &pwFound) != 0 || !pwFound) return false;
    // The group's member list normally leaves out users who have it as their primary group, so
    // that case is tested apart.
    if (pw.pw_gid == gr.gr_gid) return true;
    for (char** m = gr.gr_mem; m && *m; ++m)
        if (std::strcmp(*m, pw.pw_name) == 0) return true;
    return false;
}

bool PeerCheck::mayConnect(uid_t uid, std::string* why) {
    if (isAdministrator(uid)) return true;
    return refuse(why, "user " + std::to_string(uid) + " is no administrator");
}

std::string PeerCheck::bundleTeamIdentifier(const std::string& bundlePath) {
    std::ifstream in(bundlePath + "/Contents/Info.plist", std::ios::binary);
    if (!in) return {};
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A file above 1 MiB is not parsed and gives an empty identifier, as does one that is no
    // property list.
    if (data.size() > (1u << 20)) return {};
    plist_t root = nullptr;
    // Binary property lists begin with this signature; anything else is tried as XML.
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
            // plist_get_string_val hands over a copy that the caller frees; the node itself goes
            // with `root`.
            free(s);
        }
    }
    plist_free(root);
    return out;
}

bool PeerCheck::isTrustedExecutable(const std::string& path, std::string* why) {
    std::string bundle = realPath(ns::Settings::shared().trustedBundle());
    if (bundle.empty()) return refuse(why, "no installed bundle");
    // Resolved before the comparison, so that neither ".." nor a symbolic link inside the bundle
    // can name a program outside it.
    std::string exe = realPath(path);
    if (exe.empty()) return refuse(why, "executable " + path + " not found: " + errorText(errno));
    std::string contents = bundle + "/Contents/";
    if (exe.compare(0, contents.size(), contents) != 0) return refuse(why, exe + " is outside the bundle");
    // The bundle itself and every folder down to the program are root's alone.
    if (!rootOwnedNotWritable(bundle, true, why)) return false;
    for (size_t pos = bundle.size(); (pos = exe.find('/', pos + 1)) != std::string::npos;)
        if (!rootOwnedNotWritable(exe.substr(0, pos), true, why)) return false;
    if (!rootOwnedNotWritable(exe, false, why)) return false;
    // The property list must be root's alone before its team identifier counts for anything.
    if (!rootOwnedNotWritable(contents + "Info.plist", false, why)) return false;
    if (bundleTeamIdentifier(bundle) != ns::Settings::shared().teamIdentifier())
        return refuse(why, "bundle has another team identifier");
    return true;
}

bool PeerCheck::runsBundleProgram(pid_t pid, std::string* why) {
    char buf[PATH_MAX];
    const ssize_t n = pid > 0 ? readlink(procPath(pid, "exe").c_str(), buf, sizeof buf - 1) : -1;
    if (n <= 0) return refuse(why, "cannot read the executable of pid " + std::to_string(pid));
    const std::string bundle = realPath(ns::Settings::shared().trustedBundle());
    if (bundle.empty()) return refuse(why, "no installed bundle");
    const std::string contents = bundle + "/Contents/";
    // readlink ends its text with no null byte, so only the first n bytes are used. The length
    // test comes first, which keeps the view within the bytes written and demands a name after
    // "Contents/".
    if (size_t(n) <= contents.size() || std::string_view(buf, contents.size()) != contents)
        return refuse(why, std::string(buf, size_t(n)) + " is no program of the installed bundle");
    return true;
}

bool PeerCheck::hasTrustedMappings(pid_t pid, std::string* why) {
    CodeRoots roots;
    return mappingsOf(pid, roots, why);
}

pid_t PeerCheck::tracerOf(pid_t pid) { return tracer(pid); }

namespace {
// An atomic pointer, so that a test can set or clear the counter while other threads look for
// holders.
std::atomic<std::atomic<int>*> holdersScans{nullptr};
}

void PeerCheck::setHoldersScanCounterForTesting(std::atomic<int>* counter) { holdersScans = counter; }

// Goes from the service's end to the inode of the peer's end, then searches the descriptors of
// every process in procfs for it. A process is listed once, however many descriptors or threads
// hold the socket.
std::vector<pid_t> PeerCheck::holdersOfPeerEnd(ino_t inode) {
    if (auto* counter = holdersScans.load()) ++*counter;
    std::vector<pid_t> out;
    const ino_t peer = peerInode(inode);
    if (peer == 0) return out;
    const std::string target = "socket:[" + std::to_string(peer) + "]";
    const std::string proc = ns::Settings::shared().procRoot();
    DIR* d = opendir(proc.c_str());
    if (!d) return out;
    while (dirent* e = readdir(d)) {
        if (!isPid(e->d_name)) continue;
        const pid_t pid = pid_t(std::atol(e->d_name));
        const std::string base = proc + "/" + e->d_name;
        bool holds = holdsIn(base + "/fd", target);
        // A thread may have a table of descriptors of its own.
        if (!holds) {
            if (DIR* t = opendir((base + "/task").c_str())) {
                while (dirent* te = readdir(t)) {
                    if (!isPid(te->d_name)) continue;
                    const pid_t tid = pid_t(std::atol(te->d_name));
                    // The main thread's table is the one that the process's "fd" folder has just
                    // shown.
                    if (tid == pid) continue;
                    // Threads that share the process's table are done; one that may not be compared
                    // may not be looked into either.
                    const long same = syscall(SYS_kcmp, pid, tid, KCMP_FILES, 0, 0);
                    // kcmp returns 0 for the same table. Any other failure than a denied
                    // comparison falls through to reading the thread's folder, which costs time
                    // but misses nothing.
                    if (same == 0 || (same < 0 && (errno == EPERM || errno == EACCES))) continue;
                    if (holdsIn(base + "/task/" + te->d_name + "/fd", target)) {
                        holds = true;
                        break;
                    }
                }
                closedir(t);
            }
        }
        if (holds) out.push_back(pid);
    }
    closedir(d);
    return out;
}

bool PeerCheck::isTrustedPeer(const PeerInfo& peer, std::string* why) {
    if (peer.pid <= 0) return refuse(why, "no peer credentials");
    // While the pidfd shows the process as running, its pid cannot pass to another one. Together
    // with the same test at the end, this ties all that is read by pid in between to the process
    // that connected.
    if (peer.pidfd >= 0 && !alive(peer.pidfd)) return refuse(why, "the peer has exited");
    if (!isAdministrator(peer.uid)) return refuse(why, "user " + std::to_string(peer.uid) + " is no administrator");
    // Shared by the peer and the other holders, which as a rule map the same files.
    CodeRoots roots;
    if (!trustedProcess(peer.pid, roots, why)) return false;
    if (peer.socketInode == 0) return true;
    // The connection is the peer's alone: a process that was handed it (or took it over
    // an exec) is refused, unless it runs the same trusted code (the app's own child
    // before its exec closes the descriptor).
    const auto holders = holdersOfPeerEnd(peer.socketInode);
    bool peerHolds = false;
    for (pid_t h : holders) {
        if (h == peer.pid) {
            peerHolds = true;
            continue;
        }
        std::string reason;
        if (!trustedProcess(h, roots, &reason))
            return refuse(why, "pid " + std::to_string(h) + " also holds the connection: " + reason);
    }
    // Also refuses when the holders could not be found: the list is then empty, and the peer is
    // not in it.
    if (!peerHolds) return refuse(why, "pid " + std::to_string(peer.pid) + " does not hold its connection");
    // The pid was read while the pidfd held the process: it is still the same process.
    if (peer.pidfd >= 0 && !alive(peer.pidfd)) return refuse(why, "the peer has exited");
    return true;
}

} // namespace security
