// The user-space half of kernel tracing, without the kernel: records as the programs write them
// become messages with the system's numbers; malformed records, texts that do not end where their
// lengths say, relative paths and bytes that are not UTF-8 never reach a client as they are.

#include "LinuxMounts.h"
#include "LiveSupport.h"
#include "TraceDecoder.h"
#include "TraceEvent.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/sysmacros.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace estest;

namespace {

constexpr uint32_t kFmodeRead = 1, kFmodeWrite = 2;

// A record as the kernel writes it: the header, then text 0 and text 1 with their NULs.
std::vector<char> record(tvx_event ev, const std::string& t0 = "", const std::string& t1 = "",
                         bool withNuls = true) {
    ev.len0 = t0.empty() ? 0 : static_cast<uint16_t>(t0.size() + (withNuls ? 1 : 0));
    ev.len1 = t1.empty() ? 0 : static_cast<uint16_t>(t1.size() + (withNuls ? 1 : 0));
    std::vector<char> out(sizeof ev);
    std::memcpy(out.data(), &ev, sizeof ev);
    auto add = [&](const std::string& t) {
        if (t.empty())
            return;
        out.insert(out.end(), t.begin(), t.end());
        if (withNuls)
            out.push_back('\0');
    };
    add(t0);
    add(t1);
    return out;
}

tvx_event header(uint32_t kind, uint32_t tgid = 4242, uint32_t mode = 0100644) {
    tvx_event ev{};
    ev.kind = kind;
    ev.tgid = tgid;
    ev.mode = mode;
    return ev;
}

std::unique_ptr<es_message_t> decode(TraceDecoder& d, const std::vector<char>& r) {
    return d.decode(r.data(), r.size());
}

} // namespace

TEST(TraceDecoder, MalformedRecordsAreRefused) {
    TraceDecoder d;
    tvx_event open = header(TVX_OPEN);
    std::vector<char> good = record(open, "/tmp/x");
    std::vector<char> longLen = good;
    reinterpret_cast<tvx_event*>(longLen.data())->len0 = 200; // beyond the record
    std::vector<char> hugeLen = good;
    reinterpret_cast<tvx_event*>(hugeLen.data())->len1 = TVX_TEXT_MAX + 1;
    tvx_event badKind = header(TVX_KINDS);
    std::string withNul("/tmp/a\0b", 8);
    struct Case {
        const char* what;
        std::vector<char> bytes;
    } cases[] = {
        {"shorter than a header", std::vector<char>(good.begin(), good.begin() + 10)},
        {"unknown kind", record(badKind, "/tmp/x")},
        {"kind zero", record(header(0), "/tmp/x")},
        {"text beyond the record", longLen},
        {"text longer than any text", hugeLen},
        {"text without its NUL", record(open, "/tmp/x", "", false)},
        {"relative path", record(open, "tmp/x")},
        {"NUL inside a path", record(open, withNul)},
        {"exec without a path", record(header(TVX_EXEC))},
        {"attribute without a name", record(header(TVX_SETXATTR), "/tmp/x")},
    };
    for (const Case& c : cases) {
        uint64_t before = d.rejected();
        EXPECT_EQ(d.decode(c.bytes.data(), c.bytes.size()), nullptr) << c.what;
        EXPECT_EQ(d.rejected(), before + 1) << c.what;
    }
    EXPECT_NE(decode(d, good), nullptr);
}

TEST(TraceDecoder, TextsBecomeValidUtf8) {
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"plain", "plain"},
        {"\xE6\x96\x87\xE4\xBB\xB6", "\xE6\x96\x87\xE4\xBB\xB6"}, // 文件
        {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},                     // not a lead byte
        {"\x80", "\xEF\xBF\xBD"},                               // a lone continuation
        {"x\xE6\x96", "x\xEF\xBF\xBD\xEF\xBF\xBD"},             // cut short
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},               // overlong "/"
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}, // a surrogate
        {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}, // past U+10FFFF
    };
    for (const Case& c : cases)
        EXPECT_EQ(TraceDecoder::validUtf8(c.in), c.out) << c.in;

    TraceDecoder d;
    auto msg = decode(d, record(header(TVX_EXEC), "/usr/bin/t\xFF", std::string("t\0a\xFE", 4)));
    ASSERT_NE(msg, nullptr);
    EXPECT_EQ(msg->event.exec.target.executable.path, "/usr/bin/t\xEF\xBF\xBD");
    EXPECT_EQ(msg->event.exec.args, (std::vector<std::string>{"t", "a\xEF\xBF\xBD"}));
}

TEST(TraceDecoder, JoinedPathsAreCleanedUp) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"/a/b", "/a/b"},       {"//a//b/", "/a/b"}, {"/a/./b", "/a/b"},
        {"/a/b/../c", "/a/c"},  {"/../a", "/a"},     {"/", "/"},
        {"/a/b/..", "/a"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(TraceDecoder::normalize(c.in), c.out) << c.in;
}

TEST(TraceDecoder, RecordsBecomeMessagesWithTheSystemsNumbers) {
    TraceDecoder d;
    // Exec: the path and every argument, the parent, the file type.
    tvx_event exec = header(TVX_EXEC, 77, 0100755);
    exec.ppid = 76;
    auto msg = decode(d, record(exec, "/usr/bin/true", std::string("/bin/true\0a\0b", 13)));
    ASSERT_NE(msg, nullptr);
    EXPECT_EQ(msg->event_type, ES_EVENT_TYPE_NOTIFY_EXEC);
    EXPECT_EQ(audit_token_to_pid(msg->event.exec.target.audit_token), 77);
    EXPECT_EQ(msg->event.exec.target.ppid, 76);
    EXPECT_EQ(msg->event.exec.args, (std::vector<std::string>{"/bin/true", "a", "b"}));
    // Later records of that process carry its executable.
    tvx_event trunc = header(TVX_TRUNCATE, 77);
    msg = decode(d, record(trunc, "/tmp/f"));
    ASSERT_NE(msg, nullptr);
    EXPECT_EQ(msg->process.executable.path, "/usr/bin/true");

    // Opens: how the file was opened; a device node is a device open named by its path.
    struct OpenCase {
        uint32_t fmode;
        uint32_t flags;
        int fflag;
    } opens[] = {
        {kFmodeRead, O_RDONLY, 0x1},
        {kFmodeWrite, O_WRONLY, 0x2},
        {kFmodeRead | kFmodeWrite, O_RDWR, 0x3},
        {kFmodeWrite, O_WRONLY | O_APPEND | O_NONBLOCK, 0x2 | 0x8 | 0x4},
    };
    for (const OpenCase& c : opens) {
        tvx_event open = header(TVX_OPEN);
        open.a0 = c.fmode;
        open.a1 = c.flags;
        msg = decode(d, record(open, "/tmp/f"));
        ASSERT_NE(msg, nullptr);
        EXPECT_EQ(msg->event_type, ES_EVENT_TYPE_NOTIFY_OPEN);
        EXPECT_EQ(msg->event.open.fflag, c.fflag) << c.fmode << " " << c.flags;
    }
    msg = decode(d, record(header(TVX_OPEN, 1, 0020666), "/dev/null"));
    ASSERT_NE(msg, nullptr);
    EXPECT_EQ(msg->event_type, ES_EVENT_TYPE_NOTIFY_IOKIT_OPEN);
    EXPECT_EQ(msg->event.iokit_open.user_client_class, "/dev/null");

    // Signals in the system's numbering: Linux's SIGSTOP (19) is 17, SIGCONT (18) is 19.
    for (auto [theirs, ours] : {std::pair{19, 17}, std::pair{18, 19}, std::pair{9, 9}}) {
        tvx_event sig = header(TVX_SIGNAL, 10);
        sig.a0 = 11;
        sig.a1 = theirs;
        msg = decode(d, record(sig));
        ASSERT_NE(msg, nullptr);
        EXPECT_EQ(msg->event.signal.sig, ours);
        EXPECT_EQ(audit_token_to_pid(msg->event.signal.target.audit_token), 11);
    }

    // A chmod tells the permission bits only.
    tvx_event chmod = header(TVX_CHMOD);
    chmod.a0 = 0100640;
    msg = decode(d, record(chmod, "/tmp/f"));
    ASSERT_NE(msg, nullptr);
    EXPECT_EQ(msg->event.setmode.mode, 0640u);

    // A private mapping may always be written; flags in the system's numbering.
    tvx_event mmap = header(TVX_MMAP);
    mmap.a0 = PROT_READ;
    mmap.a1 = MAP_PRIVATE;
    mmap.a2 = kFmodeRead;
    mmap.b = 8192;
    msg = decode(d, record(mmap, "/tmp/lib.so"));
    ASSERT_NE(msg, nullptr);
    EXPECT_EQ(msg->event.mmap.protection, 1u);
    EXPECT_EQ(msg->event.mmap.max_protection, 7u);
    EXPECT_EQ(msg->event.mmap.flags, 2u);
    EXPECT_EQ(msg->event.mmap.file_pos, 8192u);
    mmap.a1 = MAP_SHARED;
    msg = decode(d, record(mmap, "/tmp/lib.so"));
    EXPECT_EQ(msg->event.mmap.max_protection, 5u);

    // Links, binds and connects split their paths as the messages have them.
    msg = decode(d, record(header(TVX_LINK), "/tmp/a", "/tmp/d/b"));
    ASSERT_NE(msg, nullptr);
    EXPECT_EQ(msg->event.link.source.path, "/tmp/a");
    EXPECT_EQ(msg->event.link.target_dir.path, "/tmp/d");
    EXPECT_EQ(msg->event.link.target_filename, "b");
    tvx_event bind = header(TVX_BIND, 1, 0140755);
    bind.a0 = 0140755;
    msg = decode(d, record(bind, "/run/s.sock"));
    ASSERT_NE(msg, nullptr);
    EXPECT_EQ(msg->event.uipc_bind.dir.path, "/run");
    EXPECT_EQ(msg->event.uipc_bind.filename, "s.sock");
    EXPECT_EQ(msg->event.uipc_bind.mode, 0140755u);
    tvx_event connect = header(TVX_CONNECT, 1, 0140755);
    connect.a0 = SOCK_STREAM;
    msg = decode(d, record(connect, "/run/s.sock"));
    ASSERT_NE(msg, nullptr);
    EXPECT_EQ(msg->event.uipc_connect.file.path, "/run/s.sock");
    EXPECT_EQ(msg->event.uipc_connect.domain, 1);
    EXPECT_EQ(msg->event.uipc_connect.type, 1);
}

TEST(TraceDecoder, PathsAProcessPassedAreLookedUpAndKeptOnlyInScope) {
    TempFolder folder, other;
    const std::string inside = folder.file("f"), outside = other.file("f");
    for (const std::string& p : {inside, outside})
        std::ofstream(p) << "x";
    ASSERT_EQ(::chown(inside.c_str(), 12, 34), 0);
    TraceDecoder d;
    d.setFolders({folder.path()});

    tvx_event chown = header(TVX_CHOWN);
    chown.flags = TVX_F_JOINED0;
    chown.a0 = UINT32_MAX; // unchanged: the file's own owner is told
    chown.a1 = UINT32_MAX;
    auto msg = decode(d, record(chown, folder.path() + "/./sub/../f"));
    ASSERT_NE(msg, nullptr);
    EXPECT_EQ(msg->event.setowner.target.path, inside);
    EXPECT_EQ(msg->event.setowner.target.stat.st_mode & 0170000u, 0100000u);
    EXPECT_EQ(msg->event.setowner.uid, 12u);
    EXPECT_EQ(msg->event.setowner.gid, 34u);
    EXPECT_EQ(decode(d, record(chown, outside)), nullptr);

    tvx_event times = header(TVX_SETTIMES);
    times.flags = TVX_F_JOINED0;
    msg = decode(d, record(times, folder.path()));
    ASSERT_NE(msg, nullptr); // the folder itself is in scope
    EXPECT_EQ(msg->event.setattrlist.target.stat.st_mode & 0170000u, 0040000u);
}

// A link in the watched folder that leads into another filesystem: the chmod of it is told, but
// its look-up must neither report that filesystem's file nor wait on it. Each case decodes in a
// child (in a mount namespace of its own, where one mounts a user-space filesystem that never
// answers), which gets 3 s.
TEST(TraceDecoder, JoinedPathLookupsStayOnTheirFilesystem) {
    enum { kRegular = 0, kOther = 1, kNoMessage = 2, kUnavailable = 3 };
    struct Case {
        const char* what;
        bool unansweredFilesystem; // else the link leads to /dev/null
    } cases[] = {{"a device node on another filesystem", false},
                 {"a user-space filesystem that never answers", true}};
    for (const Case& c : cases) {
        TempFolder folder, mountPoint;
        const std::string link = folder.file("l");
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            std::string target = "/dev/null";
            if (c.unansweredFilesystem) {
                int fuse = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
                std::string options = "fd=" + std::to_string(fuse) + ",rootmode=40000,user_id=0,group_id=0";
                if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                    fuse < 0 ||
                    ::mount("tarvex-test", mountPoint.path().c_str(), "fuse", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
                    ::_exit(kUnavailable);
                target = mountPoint.file("f");
            }
            if (::symlink(target.c_str(), link.c_str()) != 0)
                ::_exit(kUnavailable);
            TraceDecoder d;
            d.setFolders({folder.path()});
            tvx_event chmod = header(TVX_CHMOD);
            chmod.flags = TVX_F_JOINED0;
            chmod.a0 = 0644;
            auto msg = decode(d, record(chmod, link));
            if (!msg)
                ::_exit(kNoMessage);
            ::_exit((msg->event.setmode.target.stat.st_mode & 0170000u) == 0100000u ? kRegular : kOther);
        }
        int status = 0;
        pid_t done = 0;
        // A look-up that waits on the filesystem never ends; one that does not ends at once, though a forked
        // child of a sanitized test on a busy machine takes seconds to get there.
        for (int i = 0; i < 3000 && done == 0; ++i) {
            done = ::waitpid(pid, &status, WNOHANG);
            if (done == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (done == 0 && pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            ADD_FAILURE() << c.what << ": the look-up waited on the other filesystem";
            continue;
        }
        ASSERT_TRUE(WIFEXITED(status)) << c.what;
        if (WEXITSTATUS(status) == kUnavailable && c.unansweredFilesystem) {
            std::printf("  (no user-space filesystem here: %s not tried)\n", c.what);
            continue;
        }
        EXPECT_EQ(WEXITSTATUS(status), kRegular) << c.what << " (1: another type was reported, 2: nothing)";
    }
}

TEST(TraceDecoder, MountTableTellsFilesystemsAndDevices) {
    const char* text =
        "21 27 0:20 / /proc rw - proc proc rw\n"
        "27 1 254:0 / / rw - ext4 /dev/vda rw\n"
        "30 27 0:27 / /mnt/with\\040blank rw shared:1 - tmpfs tmpfs rw\n"
        "31 27 0:28 / /mnt/with rw - ext4 /dev/vdb rw\n"
        "broken line\n";
    auto mounts = LinuxMounts::parse(text);
    ASSERT_EQ(mounts.size(), 4u);
    EXPECT_EQ(mounts[1].dev, (254u << 20) | 0u);
    EXPECT_EQ(mounts[2].point, "/mnt/with blank");
    EXPECT_EQ(mounts[2].type, "tmpfs");
    EXPECT_EQ(LinuxMounts::kernelDevice(makedev(254, 3)), (254u << 20) | 3u);

    LinuxMounts table;
    std::string path = "/tmp/tarvex-mountinfo-" + std::to_string(getpid());
    std::ofstream(path) << text;
    ASSERT_TRUE(table.load(path));
    ::unlink(path.c_str());
    struct Case {
        const char* path;
        const char* point;
    } cases[] = {{"/proc/1/stat", "/proc"}, {"/mnt/with", "/mnt/with"},   {"/mnt/without", "/"},
                 {"/mnt/with/x", "/mnt/with"}, {"/mnt/with blank/y", "/mnt/with blank"}};
    for (const Case& c : cases) {
        const LinuxMounts::Mount* m = table.mountOf(c.path);
        ASSERT_NE(m, nullptr) << c.path;
        EXPECT_EQ(m->point, c.point) << c.path;
    }
}
