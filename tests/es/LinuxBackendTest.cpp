// The live backend on this machine: process events (a program run, and an exec from a filesystem
// that stops answering), module loads from uevents, and refusal without privilege.

#include "LinuxEsBackend.h"
#include "LinuxUevent.h"
#include "LiveBackend.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <linux/capability.h>
#include <linux/fuse.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace estest;
using namespace std::chrono_literals;

namespace {

// A user-space filesystem with one program in it ("prog", the bytes of /bin/sleep), served by a
// process of its own that answers everyone but the process that mounted it (besides the kernel's
// first request): requests of that process's threads are never answered. stop() ends the server,
// and with it every request still waiting.
class OneProgramFilesystem {
  public:
    ~OneProgramFilesystem() { stop(); }
    // Reads the program's bytes first, so the server has them in memory after the fork and opens
    // no file to answer a read. On failure nothing stays mounted or open, and server_ stays -1.
    bool mount(const std::string& point) {
        std::ifstream in("/bin/sleep", std::ios::binary);
        program_.assign(std::istreambuf_iterator<char>(in), {});
        int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
        std::string options = "fd=" + std::to_string(fd) + ",rootmode=40000,user_id=0,group_id=0";
        if (program_.empty() || fd < 0 ||
            ::mount("tarvex-test", point.c_str(), "fuse", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
            if (fd >= 0)
                ::close(fd);
            return false;
        }
        // Taken before the fork: in the server, getpid() would give the server's own pid, and the
        // requests to leave unanswered could not be told.
        const pid_t owner = ::getpid();
        // The parent closes its copy of the descriptor after the fork, so the server holds the
        // last one. When the server dies the kernel ends the connection, and requests still
        // waiting fail instead of hanging.
        server_ = ::fork();
        if (server_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            serve(fd, owner);
            ::_exit(0);
        }
        ::close(fd);
        return server_ > 0;
    }
    void stop() {
        // The guard matters: kill() with pid -1 would signal every process this one may signal.
        // Resetting server_ afterwards makes a second call, such as the destructor's after an
        // explicit stop(), do nothing.
        if (server_ > 0) {
            ::kill(server_, SIGKILL);
            ::waitpid(server_, nullptr, 0);
        }
        server_ = -1;
    }

  private:
    void attr(fuse_attr& a, uint64_t node) const {
        a.ino = node;
        // Node 1 is the root folder by FUSE convention; any other number is taken for the program,
        // whose execute bits let it be run.
        a.mode = node == 1 ? (S_IFDIR | 0755) : (S_IFREG | 0755);
        a.nlink = node == 1 ? 2 : 1;
        a.size = node == 1 ? 0 : program_.size();
        // Rounds up to whole 512-byte blocks: 1000 bytes give 1511 / 512 = 2.
        a.blocks = (a.size + 511) / 512;
        a.blksize = 4096;
    }
    // The error is 0 or a negative errno value, as the protocol wants it, and unique ties the
    // reply to its request.
    static void reply(int fd, uint64_t unique, int error, const void* data = nullptr, size_t size = 0) {
        fuse_out_header out{};
        out.len = static_cast<uint32_t>(sizeof out + size);
        out.error = error;
        out.unique = unique;
        // Header and data go out in a single write, because the device takes each write as one
        // complete reply.
        std::string bytes(reinterpret_cast<const char*>(&out), sizeof out);
        if (data)
            bytes.append(static_cast<const char*>(data), size);
        ssize_t w = ::write(fd, bytes.data(), bytes.size());
        (void)w;
    }
    void serve(int fd, pid_t owner) {
        // The kernel refuses a read whose buffer could not hold its largest request, so this must
        // stay above max_write (128 KiB) plus the headers.
        std::vector<char> buf(1 << 20);
        for (;;) {
            ssize_t n = ::read(fd, buf.data(), buf.size());
            if (n < 0 && errno == EINTR)
                continue;
            // A failed read, as after the filesystem is unmounted, ends the server.
            if (n < static_cast<ssize_t>(sizeof(fuse_in_header)))
                return;
            const auto* in = reinterpret_cast<const fuse_in_header*>(buf.data());
            const char* arg = buf.data() + sizeof *in;
            // Nobody waits for a reply to these, so they are dropped before the switch, whose
            // default would send one.
            if (in->opcode == FUSE_FORGET || in->opcode == FUSE_BATCH_FORGET || in->opcode == FUSE_INTERRUPT)
                continue;
            // Answered ahead of the owner check, since the kernel holds back all other requests
            // until this handshake is done.
            if (in->opcode == FUSE_INIT) {
                const auto* init = reinterpret_cast<const fuse_init_in*>(arg);
                fuse_init_out out{};
                out.major = FUSE_KERNEL_VERSION;
                out.minor = FUSE_KERNEL_MINOR_VERSION;
                out.max_readahead = init->max_readahead;
                out.max_write = 128 * 1024;
                out.max_background = 16;
                out.congestion_threshold = 12;
                out.time_gran = 1;
                reply(fd, in->unique, 0, &out, sizeof out);
                continue;
            }
            // The request carries the id of the thread that made it, and a process lists its
            // threads under task. With owner 500, a request from its thread 512 finds
            // /proc/500/task/512 and is left waiting; a forked child has a /proc entry of its own
            // and is served.
            std::string thread = "/proc/" + std::to_string(owner) + "/task/" + std::to_string(in->pid);
            if (::access(thread.c_str(), F_OK) == 0)
                continue; // never answered
            switch (in->opcode) {
            case FUSE_LOOKUP: {
                if (std::string(arg) != "prog") {
                    reply(fd, in->unique, -ENOENT);
                    break;
                }
                fuse_entry_out out{};
                out.nodeid = 2;
                out.generation = 1;
                // The name may stay cached for an hour, but attr_valid stays 0, so an ordinary
                // stat asks the server again. Made by the owner, that stat would hang, which is
                // what the test relies on.
                out.entry_valid = 3600;
                attr(out.attr, 2);
                reply(fd, in->unique, 0, &out, sizeof out);
                break;
            }
            case FUSE_GETATTR: {
                fuse_attr_out out{};
                attr(out.attr, in->nodeid);
                reply(fd, in->unique, 0, &out, sizeof out);
                break;
            }
            case FUSE_OPEN: {
                fuse_open_out out{};
                out.fh = 1;
                reply(fd, in->unique, 0, &out, sizeof out);
                break;
            }
            case FUSE_READ: {
                const auto* read = reinterpret_cast<const fuse_read_in*>(arg);
                // Both ends are clamped to the program. With 35000 bytes, a read of 4096 at 32768
                // returns 2232, and one past the end returns none, which means end of file.
                size_t from = std::min<size_t>(read->offset, program_.size());
                size_t size = std::min<size_t>(read->size, program_.size() - from);
                reply(fd, in->unique, 0, program_.data() + from, size);
                break;
            }
            case FUSE_RELEASE:
            case FUSE_FLUSH:
                reply(fd, in->unique, 0);
                break;
            default:
                reply(fd, in->unique, -ENOSYS);
            }
        }
    }

    std::string program_;
    pid_t server_ = -1;
};

} // namespace

// Taking the array by reference keeps the zero bytes inside the literal, where a plain const char*
// would stop at the first. N - 1 drops only the closing terminator: "a\0b\0" is an array of 5 and
// gives 4 bytes.
template <size_t N> std::string bytes(const char (&text)[N]) {
    return std::string(text, N - 1);
}

TEST(LinuxBackendUnits, ReadsModuleLoadsAndUnloadsFromUevents) {
    // The refused messages each differ in one respect: another subsystem, an action that is
    // neither add nor remove, or a module path with no name after the slash.
    struct Case {
        std::string text;
        bool module;
        bool loaded;
        const char* name;
    } cases[] = {
        {bytes("add@/module/dummy\0ACTION=add\0DEVPATH=/module/dummy\0SUBSYSTEM=module\0SEQNUM=9\0"), true,
         true, "dummy"},
        {bytes("remove@/module/dummy\0ACTION=remove\0DEVPATH=/module/dummy\0SUBSYSTEM=module\0"), true, false,
         "dummy"},
        {bytes("add@/devices/virtual/net/x\0ACTION=add\0DEVPATH=/devices/virtual/net/x\0SUBSYSTEM=net\0"),
         false, false, ""},
        {bytes("change@/module/dummy\0ACTION=change\0DEVPATH=/module/dummy\0SUBSYSTEM=module\0"), false,
         false, ""},
        {bytes("add@/module/\0ACTION=add\0DEVPATH=/module/\0SUBSYSTEM=module\0"), false, false, ""},
    };
    for (const Case& c : cases) {
        LinuxUevent::ModuleEvent ev;
        ASSERT_EQ(LinuxUevent::parse(c.text.data(), c.text.size(), ev), c.module) << c.text;
        if (c.module) {
            EXPECT_EQ(ev.loaded, c.loaded);
            EXPECT_EQ(ev.name, c.name);
        }
    }
}

TEST(LinuxBackendUnits, ClientWithoutPrivilegeIsNotPermitted) {
    LinuxEsBackend backend;
    EsBackend::install(&backend);
    es_new_client_result_t result = ES_NEW_CLIENT_RESULT_SUCCESS;
    es_client_t* client = nullptr;
    // Capabilities belong to a thread: this one gives its own up and asks.
    std::thread asker([&] {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        // Version 3 splits the capability sets over two 32-bit halves, so both are read and
        // written. Reading them first keeps the permitted and inheritable sets as they were; only
        // the effective one is emptied.
        __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
        syscall(SYS_capget, &header, data);
        for (auto& d : data)
            d.effective = 0;
        // A failed ASSERT leaves just this lambda. The result then still says success, so the
        // check after the join fails as well.
        ASSERT_EQ(syscall(SYS_capset, &header, data), 0);
        result = es_new_client(&client, [](es_client_t*, const es_message_t*) {});
    });
    asker.join();
    // The backend is a local object, so it is uninstalled before it goes out of scope, and only
    // after the asking thread has ended.
    EsBackend::install(nullptr);
    EXPECT_EQ(result, ES_NEW_CLIENT_RESULT_ERR_NOT_PERMITTED);
    EXPECT_EQ(client, nullptr);
}

TEST_F(LiveBackend, ProgramRunYieldsExecWithPathArgumentsAndExitWithStatus) {
    connect({ES_EVENT_TYPE_NOTIFY_EXEC, ES_EVENT_TYPE_NOTIFY_EXIT});
    struct Case {
        const char* program;
        // Encoded as waitpid() reports it, with the exit code in the second byte: code 1 is 1 << 8
        // = 256. The exit event must carry the same form.
        int status;
    } cases[] = {{"/bin/true", 0}, {"/bin/false", 1 << 8}};
    for (const Case& c : cases) {
        std::string marker = "--tarvex-probe-" + std::to_string(getpid());
        int out = -1;
        pid_t child = startStoppedAfterExec({c.program, marker}, &out);
        ASSERT_GT(child, 0);
        es_message_t exec, exit;
        ASSERT_TRUE(recorder_.waitFor(
            [&](const es_message_t& m) {
                return m.event_type == ES_EVENT_TYPE_NOTIFY_EXEC &&
                       audit_token_to_pid(m.event.exec.target.audit_token) == child;
            },
            &exec))
            << c.program;
        resume(child);
        // The child stays a zombie until it is waited for; its exit is reported before that.
        ASSERT_TRUE(recorder_.waitFor(
            [&](const es_message_t& m) {
                return m.event_type == ES_EVENT_TYPE_NOTIFY_EXIT && pidOf(m) == child;
            },
            &exit));
        ChildResult r = finish(child, out);
        EXPECT_EQ(r.status, c.status);
        // The reported path is compared with the resolved one, since /bin may be a link, while the
        // arguments must be those passed, unresolved.
        EXPECT_EQ(exec.event.exec.target.executable.path, realPath(c.program));
        EXPECT_EQ(exec.event.exec.args, (std::vector<std::string>{c.program, marker}));
        EXPECT_EQ(exec.event.exec.target.ppid, getpid());
        EXPECT_EQ(exec.action_type, ES_ACTION_TYPE_NOTIFY);
        EXPECT_EQ(exit.event.exit.stat, c.status);
    }
    // No file event was asked for, so no fanotify mark exists.
    EXPECT_TRUE(fanotifyMarks().empty());
}

// A program run from a filesystem that stops answering (a user-space one whose server is stuck)
// is told by the process connector all the same: telling it asks that filesystem nothing. Run in a
// child with a mount namespace of its own, which gets 10 s.
TEST_F(LiveBackend, AConnectorExecFromAFilesystemThatStopsAnsweringIsTold) {
    // The child reports through its exit code, because a test failure recorded in a forked process
    // does not reach the parent.
    enum { kTold = 0, kNotTold = 1, kUnavailable = 2 };
    TempFolder mountPoint;
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        OneProgramFilesystem fs;
        // The mounts are made private before the filesystem is mounted; a new namespace alone
        // could still pass the mount on to the parent's.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            !fs.mount(mountPoint.path()))
            ::_exit(kUnavailable);
        // Execs come from the connector here, not from tracing.
        backend_->refuseTracingPrograms({"tvx_exec"});
        es_event_type_t exec = ES_EVENT_TYPE_NOTIFY_EXEC;
        if (es_new_client(&client_, recorder_.handler()) != ES_NEW_CLIENT_RESULT_SUCCESS ||
            es_subscribe(client_, &exec, 1) != ES_RETURN_SUCCESS) {
            // Needed here because _exit() runs no destructors.
            fs.stop();
            ::_exit(kUnavailable);
        }
        const std::string program = mountPoint.file("prog");
        // The program runs in a further process, so its own requests are served while those of
        // this process, which holds the backend, hang. Sleeping 30 s, it outlives the 5 s wait
        // below.
        pid_t runner = ::fork();
        if (runner == 0) {
            ::execl(program.c_str(), "prog", "30", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        es_message_t m;
        bool told = runner > 0 && recorder_.waitFor(
                                      [&](const es_message_t& x) {
                                          return x.event_type == ES_EVENT_TYPE_NOTIFY_EXEC &&
                                                 audit_token_to_pid(x.event.exec.target.audit_token) == runner;
                                      },
                                      &m, 5s);
        if (runner > 0) {
            ::kill(runner, SIGKILL);
            ::waitpid(runner, nullptr, 0);
        }
        fs.stop(); // a reader still waiting on the filesystem is let go
        // The type bits must say regular file: mode 0100755 is 0x81ED, and masked with 0xF000 it
        // gives 0x8000.
        bool regular = told && m.event.exec.target.executable.path == program &&
                       (m.event.exec.target.executable.stat.st_mode & 0xF000u) == 0x8000u;
        ::_exit(regular ? kTold : kNotTold);
    }
    int status = 0;
    pid_t done = 0;
    // Polls for 1000 times 10 ms, since a blocking wait would hang the whole test if the child got
    // stuck. waitpid() gives 0 while the child still runs.
    for (int i = 0; i < 1000 && done == 0; ++i) {
        done = ::waitpid(child, &status, WNOHANG);
        if (done == 0)
            std::this_thread::sleep_for(10ms);
    }
    if (done == 0 && child > 0) {
        ::kill(child, SIGKILL);
        // This wait is bounded too, at 5 s: a process blocked in a filesystem request may not end
        // at once on SIGKILL.
        for (int i = 0; i < 500 && done == 0; ++i) {
            done = ::waitpid(child, &status, WNOHANG);
            if (done == 0)
                std::this_thread::sleep_for(10ms);
        }
        FAIL() << "the child did not end";
    }
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == kUnavailable)
        GTEST_SKIP() << "no user-space filesystem or process connector here";
    EXPECT_EQ(WEXITSTATUS(status), kTold) << "the exec was not told, or not as a regular file";
}
