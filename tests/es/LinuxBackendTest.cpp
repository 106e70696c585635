// The live backend on this machine: process events, file events in the test's own folders, AUTH
// opens with deny, allow and the deadline, and refusal without privilege.

#include "LinuxEsBackend.h"
#include "LinuxFanotify.h"
#include "LinuxUevent.h"
#include "LiveSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <sys/wait.h>
#include <signal.h>
#include <atomic>
#include <future>
#include <condition_variable>
#include <mutex>
#include <dirent.h>
#include <functional>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <linux/capability.h>
#include <linux/fuse.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <set>
#include <thread>
#include <unistd.h>

using namespace estest;
using namespace std::chrono_literals;

namespace {

class LiveBackend : public ::testing::Test {
  protected:
    void SetUp() override {
        ES_REQUIRE_PRIVILEGE();
        backend_ = std::make_unique<LinuxEsBackend>();
        // Only the test's own folder is ever marked.
        backend_->setWatchedFolders({folder_.path()});
        EsBackend::install(backend_.get());
    }
    void TearDown() override {
        if (client_)
            es_delete_client(client_);
        EsBackend::install(nullptr);
        backend_.reset();
    }
    void connect(std::vector<es_event_type_t> events) {
        ASSERT_EQ(es_new_client(&client_, recorder_.handler()), ES_NEW_CLIENT_RESULT_SUCCESS);
        ASSERT_EQ(es_subscribe(client_, events.data(), static_cast<uint32_t>(events.size())),
                  ES_RETURN_SUCCESS);
    }

    TempFolder folder_;
    Recorder recorder_;
    std::unique_ptr<LinuxEsBackend> backend_;
    es_client_t* client_ = nullptr;
};

pid_t pidOf(const es_message_t& m) {
    return audit_token_to_pid(m.process.audit_token);
}

// Marks that this process's fanotify groups hold, from their fdinfo: "fanotify ino:<hex> ..." for
// a folder, "fanotify sdev:..." for a whole filesystem, "fanotify mnt_id:..." for a mount.
std::vector<std::string> fanotifyMarks() {
    std::vector<std::string> marks;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        auto target = std::filesystem::read_symlink(entry.path(), ec);
        if (ec || target.string() != "anon_inode:[fanotify]")
            continue;
        std::ifstream info("/proc/self/fdinfo/" + entry.path().filename().string());
        std::string line;
        while (std::getline(info, line))
            if (line.rfind("fanotify ", 0) == 0 && line.rfind("fanotify flags:", 0) != 0)
                marks.push_back(line);
    }
    return marks;
}

std::string hexInode(const std::string& path) {
    struct stat st {};
    stat(path.c_str(), &st);
    char buf[32];
    snprintf(buf, sizeof buf, "ino:%lx ", static_cast<unsigned long>(st.st_ino));
    return buf;
}

// A user-space filesystem with one program in it ("prog", the bytes of /bin/sleep), served by a
// process of its own that answers everyone but the process that mounted it (besides the kernel's
// first request): requests of that process's threads are never answered. stop() ends the server,
// and with it every request still waiting.
class OneProgramFilesystem {
  public:
    ~OneProgramFilesystem() { stop(); }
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
        const pid_t owner = ::getpid();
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
        if (server_ > 0) {
            ::kill(server_, SIGKILL);
            ::waitpid(server_, nullptr, 0);
        }
        server_ = -1;
    }

  private:
    void attr(fuse_attr& a, uint64_t node) const {
        a.ino = node;
        a.mode = node == 1 ? (S_IFDIR | 0755) : (S_IFREG | 0755);
        a.nlink = node == 1 ? 2 : 1;
        a.size = node == 1 ? 0 : program_.size();
        a.blocks = (a.size + 511) / 512;
        a.blksize = 4096;
    }
    static void reply(int fd, uint64_t unique, int error, const void* data = nullptr, size_t size = 0) {
        fuse_out_header out{};
        out.len = static_cast<uint32_t>(sizeof out + size);
        out.error = error;
        out.unique = unique;
        std::string bytes(reinterpret_cast<const char*>(&out), sizeof out);
        if (data)
            bytes.append(static_cast<const char*>(data), size);
        ssize_t w = ::write(fd, bytes.data(), bytes.size());
        (void)w;
    }
    void serve(int fd, pid_t owner) {
        std::vector<char> buf(1 << 20);
        for (;;) {
            ssize_t n = ::read(fd, buf.data(), buf.size());
            if (n < 0 && errno == EINTR)
                continue;
            if (n < static_cast<ssize_t>(sizeof(fuse_in_header)))
                return;
            const auto* in = reinterpret_cast<const fuse_in_header*>(buf.data());
            const char* arg = buf.data() + sizeof *in;
            if (in->opcode == FUSE_FORGET || in->opcode == FUSE_BATCH_FORGET || in->opcode == FUSE_INTERRUPT)
                continue;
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

TEST(LinuxBackendUnits, JoinsDirectoryAndNameWithOneSlash) {
    struct Case {
        const char* dir;
        const char* name;
        const char* joined;
    } cases[] = {
        {"/", "x", "/x"},      {"/tmp", "x", "/tmp/x"}, {"/tmp/", "x", "/tmp/x"},
        {"/tmp", ".", "/tmp"}, {"/tmp", "", "/tmp"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(LinuxFanotify::joinPath(c.dir, c.name), c.joined) << c.dir << " + " << c.name;
}

TEST(LinuxBackendUnits, MarksOnlyWhatTheSubscriptionNeeds) {
    using Set = std::set<es_event_type_t>;
    EXPECT_EQ(LinuxFanotify::notifyMaskFor(Set{}, true), 0u);
    // Process events come from the process connector: no file marks at all.
    EXPECT_EQ(LinuxFanotify::notifyMaskFor(Set{ES_EVENT_TYPE_NOTIFY_EXEC, ES_EVENT_TYPE_NOTIFY_EXIT}, true),
              0u);
    EXPECT_EQ(LinuxFanotify::permMaskFor(Set{ES_EVENT_TYPE_NOTIFY_EXEC, ES_EVENT_TYPE_NOTIFY_OPEN}), 0u);
    EXPECT_EQ(LinuxFanotify::notifyMaskFor(Set{ES_EVENT_TYPE_NOTIFY_CREATE}, true),
              uint64_t(FAN_CREATE | FAN_ONDIR));
    EXPECT_EQ(LinuxFanotify::notifyMaskFor(Set{ES_EVENT_TYPE_NOTIFY_RENAME}, false),
              uint64_t(FAN_MOVED_FROM | FAN_MOVED_TO | FAN_ONDIR));
    // Closes follow renames, so that a changed file closed under a new name is known as changed.
    EXPECT_EQ(LinuxFanotify::notifyMaskFor(Set{ES_EVENT_TYPE_NOTIFY_CLOSE}, true),
              uint64_t(FAN_CLOSE_WRITE | FAN_MODIFY | FAN_RENAME | FAN_ONDIR));
    EXPECT_EQ(LinuxFanotify::notifyMaskFor(Set{ES_EVENT_TYPE_NOTIFY_CLOSE}, false),
              uint64_t(FAN_CLOSE_WRITE | FAN_MODIFY | FAN_MOVED_FROM | FAN_MOVED_TO | FAN_ONDIR));
    EXPECT_EQ(LinuxFanotify::permMaskFor(Set{ES_EVENT_TYPE_AUTH_OPEN}), uint64_t(FAN_OPEN_PERM | FAN_ONDIR));
    EXPECT_EQ(LinuxFanotify::permMaskFor(Set{ES_EVENT_TYPE_AUTH_EXEC}), uint64_t(FAN_OPEN_EXEC_PERM));
    // Types that Linux has no source for mark nothing.
    EXPECT_EQ(
        LinuxFanotify::notifyMaskFor(Set{ES_EVENT_TYPE_NOTIFY_SIGNAL, ES_EVENT_TYPE_NOTIFY_MMAP,
                                         ES_EVENT_TYPE_NOTIFY_TRUNCATE, ES_EVENT_TYPE_NOTIFY_LINK,
                                         ES_EVENT_TYPE_NOTIFY_IOKIT_OPEN, ES_EVENT_TYPE_NOTIFY_UIPC_BIND},
                                     true),
        0u);
}

template <size_t N> std::string bytes(const char (&text)[N]) {
    return std::string(text, N - 1);
}

TEST(LinuxBackendUnits, ReadsModuleLoadsAndUnloadsFromUevents) {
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
        __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
        syscall(SYS_capget, &header, data);
        for (auto& d : data)
            d.effective = 0;
        ASSERT_EQ(syscall(SYS_capset, &header, data), 0);
        result = es_new_client(&client, [](es_client_t*, const es_message_t*) {});
    });
    asker.join();
    EsBackend::install(nullptr);
    EXPECT_EQ(result, ES_NEW_CLIENT_RESULT_ERR_NOT_PERMITTED);
    EXPECT_EQ(client, nullptr);
}

TEST_F(LiveBackend, ProgramRunYieldsExecWithPathArgumentsAndExitWithStatus) {
    connect({ES_EVENT_TYPE_NOTIFY_EXEC, ES_EVENT_TYPE_NOTIFY_EXIT});
    struct Case {
        const char* program;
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
        EXPECT_EQ(exec.event.exec.target.executable.path, realPath(c.program));
        EXPECT_EQ(exec.event.exec.args, (std::vector<std::string>{c.program, marker}));
        EXPECT_EQ(exec.event.exec.target.ppid, getpid());
        EXPECT_EQ(exec.action_type, ES_ACTION_TYPE_NOTIFY);
        EXPECT_EQ(exit.event.exit.stat, c.status);
    }
    // No file event was asked for, so no fanotify mark exists.
    EXPECT_TRUE(fanotifyMarks().empty());
}

TEST_F(LiveBackend, FileChangesInTheWatchedFolderYieldTheirEvents) {
    connect({ES_EVENT_TYPE_NOTIFY_CREATE, ES_EVENT_TYPE_NOTIFY_RENAME, ES_EVENT_TYPE_NOTIFY_UNLINK,
             ES_EVENT_TYPE_NOTIFY_CLOSE, ES_EVENT_TYPE_NOTIFY_OPEN, ES_EVENT_TYPE_NOTIFY_READDIR,
             ES_EVENT_TYPE_NOTIFY_SETMODE});
    // Only the test's folder is marked, never a whole filesystem.
    auto marks = fanotifyMarks();
    ASSERT_FALSE(marks.empty());
    bool readsOfFilesIgnored = false;
    for (const std::string& m : marks) {
        EXPECT_EQ(m.rfind("fanotify " + hexInode(folder_.path()), 0), 0u) << m;
        size_t ignored = m.find("ignored_mask:");
        if (ignored != std::string::npos && (std::stoul(m.substr(ignored + 13), nullptr, 16) & FAN_ACCESS))
            readsOfFilesIgnored = true;
    }
    // Directory reads are wanted; reads of files stay in the kernel.
    EXPECT_TRUE(readsOfFilesIgnored || !LinuxFanotify::kernelAtLeast(6, 0));

    TempFolder elsewhere;
    const std::string a = folder_.file("a"), b = folder_.file("b"), d = folder_.file("d");
    {
        std::ofstream(elsewhere.file("unwatched")) << "x";
        int fd = ::open(a.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, "x", 1), 1);
        ::close(fd);
    }
    auto is = [&](es_event_type_t type) {
        return [type](const es_message_t& m) { return m.event_type == type; };
    };
    es_message_t m;
    ASSERT_TRUE(recorder_.waitFor(
        [&](const es_message_t& x) {
            return x.event_type == ES_EVENT_TYPE_NOTIFY_CREATE && x.event.create.new_path.filename == "a";
        },
        &m));
    EXPECT_EQ(m.event.create.destination_type, ES_DESTINATION_TYPE_NEW_PATH);
    EXPECT_EQ(m.event.create.new_path.dir.path, folder_.path());
    EXPECT_EQ(m.event.create.new_path.mode & 0xF000u, 0x8000u);
    EXPECT_EQ(pidOf(m), getpid());
    ASSERT_TRUE(recorder_.waitFor([&](const es_message_t& x) {
        return x.event_type == ES_EVENT_TYPE_NOTIFY_OPEN && x.event.open.file.path == a;
    }));
    ASSERT_TRUE(recorder_.waitFor(
        [&](const es_message_t& x) {
            return x.event_type == ES_EVENT_TYPE_NOTIFY_CLOSE && x.event.close.target.path == a;
        },
        &m));
    EXPECT_TRUE(m.event.close.modified);

    // Opened for writing and closed unchanged.
    {
        int fd = ::open(a.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    ASSERT_TRUE(recorder_.waitFor([&](const es_message_t& x) {
        return x.event_type == ES_EVENT_TYPE_NOTIFY_CLOSE && x.event.close.target.path == a &&
               !x.event.close.modified;
    }));

    ASSERT_EQ(::chmod(a.c_str(), 0600), 0);
    ASSERT_TRUE(recorder_.waitFor(
        [&](const es_message_t& x) { return x.event_type == ES_EVENT_TYPE_NOTIFY_SETMODE; }, &m));
    EXPECT_EQ(m.event.setmode.target.path, a);
    EXPECT_EQ(m.event.setmode.mode & 07777u, 0600u);

    ASSERT_EQ(::rename(a.c_str(), b.c_str()), 0);
    ASSERT_TRUE(recorder_.waitFor(is(ES_EVENT_TYPE_NOTIFY_RENAME), &m));
    EXPECT_EQ(m.event.rename.source.path, a);
    EXPECT_EQ(m.event.rename.source.stat.st_mode & 0xF000u, 0x8000u);
    EXPECT_EQ(m.event.rename.destination_type, ES_DESTINATION_TYPE_NEW_PATH);
    EXPECT_EQ(m.event.rename.new_path.dir.path, folder_.path());
    EXPECT_EQ(m.event.rename.new_path.filename, "b");

    ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
    ASSERT_TRUE(recorder_.waitFor(
        [&](const es_message_t& x) {
            return x.event_type == ES_EVENT_TYPE_NOTIFY_CREATE && x.event.create.new_path.filename == "d";
        },
        &m));
    EXPECT_EQ(m.event.create.new_path.mode & 0xF000u, 0x4000u);

    if (DIR* dir = ::opendir(folder_.path().c_str())) {
        while (::readdir(dir)) {
        }
        ::closedir(dir);
    }
    ASSERT_TRUE(recorder_.waitFor([&](const es_message_t& x) {
        return x.event_type == ES_EVENT_TYPE_NOTIFY_READDIR && x.event.readdir.target.path == folder_.path();
    }));

    ASSERT_EQ(::unlink(b.c_str()), 0);
    ASSERT_EQ(::rmdir(d.c_str()), 0);
    ASSERT_TRUE(recorder_.waitFor(
        [&](const es_message_t& x) {
            return x.event_type == ES_EVENT_TYPE_NOTIFY_UNLINK && x.event.unlink.target.path == b;
        },
        &m));
    EXPECT_EQ(m.event.unlink.target.stat.st_mode & 0xF000u, 0x8000u);
    ASSERT_TRUE(recorder_.waitFor(
        [&](const es_message_t& x) {
            return x.event_type == ES_EVENT_TYPE_NOTIFY_UNLINK && x.event.unlink.target.path == d;
        },
        &m));
    EXPECT_EQ(m.event.unlink.target.stat.st_mode & 0xF000u, 0x4000u);
    EXPECT_EQ(m.event.unlink.parent_dir.path, folder_.path());

    // Nothing of the unwatched folder came through.
    for (const es_message_t& x : recorder_.messages()) {
        EXPECT_EQ(x.event.create.new_path.dir.path.find(elsewhere.path()), std::string::npos);
        EXPECT_EQ(x.event.open.file.path.find(elsewhere.path()), std::string::npos);
    }
}

// Whether a file was changed belongs to the file, not to its name: a file changed and renamed while
// open is closed changed; a new file under the old name, closed untouched, is not.
TEST_F(LiveBackend, ACloseTellsWhetherTheFileWasChanged) {
    connect({ES_EVENT_TYPE_NOTIFY_CLOSE});
    struct Case {
        const char* name;
        bool write;
        const char* renamedTo; // while open
        bool modified;
    } cases[] = {
        {"f", true, "g", true},
        {"f", false, nullptr, false},
    };
    for (const Case& c : cases) {
        const std::string path = folder_.file(c.name);
        const std::string closed = c.renamedTo ? folder_.file(c.renamedTo) : path;
        SCOPED_TRACE(closed);
        int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        if (c.write) {
            ASSERT_EQ(::write(fd, "x", 1), 1);
        }
        if (c.renamedTo) {
            ASSERT_EQ(::rename(path.c_str(), closed.c_str()), 0);
        }
        ::close(fd);
        es_message_t m;
        ASSERT_TRUE(recorder_.waitFor(
            [&](const es_message_t& x) {
                return x.event_type == ES_EVENT_TYPE_NOTIFY_CLOSE && x.event.close.target.path == closed;
            },
            &m));
        EXPECT_EQ(m.event.close.modified, c.modified);
    }
}

// A program run from a filesystem that stops answering (a user-space one whose server is stuck)
// is told by the process connector all the same: telling it asks that filesystem nothing. Run in a
// child with a mount namespace of its own, which gets 10 s.
TEST_F(LiveBackend, AConnectorExecFromAFilesystemThatStopsAnsweringIsTold) {
    enum { kTold = 0, kNotTold = 1, kUnavailable = 2 };
    TempFolder mountPoint;
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        OneProgramFilesystem fs;
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            !fs.mount(mountPoint.path()))
            ::_exit(kUnavailable);
        // Execs come from the connector here, not from tracing.
        backend_->refuseTracingPrograms({"tvx_exec"});
        es_event_type_t exec = ES_EVENT_TYPE_NOTIFY_EXEC;
        if (es_new_client(&client_, recorder_.handler()) != ES_NEW_CLIENT_RESULT_SUCCESS ||
            es_subscribe(client_, &exec, 1) != ES_RETURN_SUCCESS) {
            fs.stop();
            ::_exit(kUnavailable);
        }
        const std::string program = mountPoint.file("prog");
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
        bool regular = told && m.event.exec.target.executable.path == program &&
                       (m.event.exec.target.executable.stat.st_mode & 0xF000u) == 0x8000u;
        ::_exit(regular ? kTold : kNotTold);
    }
    int status = 0;
    pid_t done = 0;
    for (int i = 0; i < 1000 && done == 0; ++i) {
        done = ::waitpid(child, &status, WNOHANG);
        if (done == 0)
            std::this_thread::sleep_for(10ms);
    }
    if (done == 0 && child > 0) {
        ::kill(child, SIGKILL);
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

TEST_F(LiveBackend, AuthOpenIsDeniedAllowedOrLetThroughAtTheDeadline) {
    constexpr auto kDeadline = 600ms;
    backend_->setAuthDeadline(kDeadline);
    recorder_.decide = [](es_client_t* client, const es_message_t* msg) {
        const std::string& path = msg->event.open.file.path;
        if (path.size() >= 6 && path.compare(path.size() - 6, 6, "denied") == 0)
            es_respond_flags_result(client, msg, 0, false);
        else if (path.size() < 4 || path.compare(path.size() - 4, 4, "held") != 0)
            es_respond_flags_result(client, msg, static_cast<uint32_t>(msg->event.open.fflag), false);
        // "held": never answered here
    };
    for (const char* name : {"denied", "allowed", "held"})
        std::ofstream(folder_.file(name)) << "content";
    connect({ES_EVENT_TYPE_AUTH_OPEN});

    ChildResult denied = run({"/usr/bin/head", "-c", "0", folder_.file("denied")});
    EXPECT_NE(denied.status, 0);
    EXPECT_NE(denied.output.find("Operation not permitted"), std::string::npos) << denied.output;

    ChildResult allowed = run({"/usr/bin/head", "-c", "0", folder_.file("allowed")});
    EXPECT_EQ(allowed.status, 0) << allowed.output;

    auto before = std::chrono::steady_clock::now();
    ChildResult held = run({"/usr/bin/head", "-c", "0", folder_.file("held")});
    auto waited = std::chrono::steady_clock::now() - before;
    EXPECT_EQ(held.status, 0) << held.output;
    EXPECT_GE(waited, kDeadline / 2); // it was held, and then let through
    es_message_t m;
    ASSERT_TRUE(recorder_.waitFor(
        [&](const es_message_t& x) {
            return x.event.open.file.path == folder_.file("held") && pidOf(x) == held.pid;
        },
        &m));
    EXPECT_EQ(m.action_type, ES_ACTION_TYPE_AUTH);
    EXPECT_EQ(m.event.open.file.stat.st_mode & 0xF000u, 0x8000u);
    EXPECT_EQ(backend_->pendingAuthCount(), 0u);

    // This process's own opens are never held, and never reach the handler.
    before = std::chrono::steady_clock::now();
    int fd = ::open(folder_.file("held").c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    if (fd >= 0)
        ::close(fd);
    EXPECT_LT(std::chrono::steady_clock::now() - before, kDeadline / 2);
    for (const es_message_t& x : recorder_.messages())
        EXPECT_NE(pidOf(x), getpid());
}

TEST_F(LiveBackend, HeldOpensAreLetThroughWhenTheLastClientGoes) {
    backend_->setAuthDeadline(std::chrono::minutes(5));
    std::ofstream(folder_.file("held")) << "content";
    connect({ES_EVENT_TYPE_AUTH_OPEN});
    int out = -1;
    pid_t child = start({"/usr/bin/head", "-c", "0", folder_.file("held")}, &out);
    ASSERT_GT(child, 0);
    ASSERT_TRUE(recorder_.waitFor([&](const es_message_t& x) { return pidOf(x) == child; }));
    EXPECT_EQ(backend_->pendingAuthCount(), 1u);
    es_delete_client(client_);
    client_ = nullptr;
    ChildResult r = finish(child, out);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(backend_->pendingAuthCount(), 0u);
}

// While the delivery stalls and a flood of traced records waits in the kernel's buffer for room in
// the queue, held execs are still read and let through at their deadline: a process that runs a
// watched program is never held for as long as someone else's flood lasts.
TEST_F(LiveBackend, HeldExecsAreAnsweredWhileTracedRecordsWaitForRoom) {
    constexpr auto kDeadline = 500ms;
    backend_->setAuthDeadline(kDeadline);
    // The flood: opens of a file in the watched folder, which the tracing programs see for this
    // backend only (others trace their own folders). The held event: the run of a program there.
    const std::string busy = folder_.file("busy"), program = folder_.file("true");
    std::ofstream(busy) << "content";
    std::filesystem::copy_file("/bin/true", program);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    ASSERT_EQ(es_new_client(&client_,
                            [released, first = std::make_shared<std::atomic<bool>>(true)](es_client_t*,
                                                                                         const es_message_t*) {
                                if (first->exchange(false))
                                    released.wait(); // the delivery stalls at its first message
                            }),
              ES_NEW_CLIENT_RESULT_SUCCESS);
    es_event_type_t types[] = {ES_EVENT_TYPE_AUTH_EXEC, ES_EVENT_TYPE_NOTIFY_OPEN};
    ASSERT_EQ(es_subscribe(client_, types, 2), ES_RETURN_SUCCESS);
    if (!backend_->tracing()) {
        release.set_value();
        GTEST_SKIP() << "kernel tracing unavailable here";
    }
    // A child that opens the file without pause until it is stopped.
    pid_t flood = fork();
    if (flood == 0) {
        for (;;) {
            int fd = ::open(busy.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd >= 0)
                ::close(fd);
        }
    }
    ASSERT_GT(flood, 0);
    auto stopFlood = [&] {
        ::kill(flood, SIGKILL);
        int status = 0;
        while (waitpid(flood, &status, 0) < 0 && errno == EINTR) {
        }
    };
    // The queue fills up to where the next run of records no longer fits (slowly in a sanitized build on
    // a busy machine).
    bool full = false;
    for (int i = 0; i < 6000 && !full; ++i) {
        full = backend_->queuedMessages() + LinuxEsBackend::kTracerRun > LinuxEsBackend::kQueueLimit;
        if (!full)
            std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(full) << backend_->queuedMessages() << " messages queued";

    auto before = std::chrono::steady_clock::now();
    ChildResult r = run({program});
    auto waited = std::chrono::steady_clock::now() - before;

    stopFlood();
    release.set_value();
    // The client goes before the test does (the queued messages are not waited for).
    es_delete_client(client_);
    client_ = nullptr;
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_GE(waited, kDeadline / 2); // it was held, and then let through
    EXPECT_LT(waited, kDeadline + 4s) << "the held exec waited for the flood";
}

// A burst of file events larger than the queue while the delivery stalls: what the queue has no room
// for waits in the kernel's queue, which has no limit, and every event arrives once the delivery goes on.
TEST_F(LiveBackend, FileEventsBeyondTheQueueWaitInTheKernelAndNoneIsLost) {
    constexpr int kFiles = int(LinuxEsBackend::kQueueLimit) + 5000;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> closes{0};
    ASSERT_EQ(es_new_client(&client_,
                            [&closes, released, first = std::make_shared<std::atomic<bool>>(true)](
                                es_client_t*, const es_message_t* m) {
                                if (first->exchange(false))
                                    released.wait(); // the delivery stalls at its first message
                                if (m->event_type == ES_EVENT_TYPE_NOTIFY_CLOSE)
                                    closes.fetch_add(1);
                            }),
              ES_NEW_CLIENT_RESULT_SUCCESS);
    es_event_type_t types[] = {ES_EVENT_TYPE_NOTIFY_CLOSE}; // closes are among what a full queue drops first
    ASSERT_EQ(es_subscribe(client_, types, 1), ES_RETURN_SUCCESS);
    size_t most = 0;
    for (int i = 0; i < kFiles; ++i) {
        const std::string path = folder_.file("c" + std::to_string(i));
        const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(::write(fd, "x", 1), 1);
        ::close(fd);
        if (i % 1000 == 0)
            most = std::max(most, backend_->queuedMessages());
    }
    std::this_thread::sleep_for(500ms); // the reader reads what it has room for
    most = std::max(most, backend_->queuedMessages());
    release.set_value();
    for (int i = 0; i < 6000 && closes.load() < kFiles; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(closes.load(), kFiles);
    EXPECT_EQ(backend_->droppedEvents(), 0u);
    EXPECT_LE(most, LinuxEsBackend::kQueueLimit);
}

// Messages come in runs: each message inside a run that began and ends on the thread that
// delivers it, every run ended (a client may put off waking its worker until then), and none lost.
TEST_F(LiveBackend, MessagesComeInRunsThatAlwaysEnd) {
    std::mutex mutex;
    std::condition_variable changed;
    std::thread::id runThread;
    int open = 0, runs = 0, outside = 0, otherThread = 0, creates = 0;
    es_handler_block_t record = recorder_.handler();
    ASSERT_EQ(es_new_client(&client_,
                            [&](es_client_t* c, const es_message_t* m) {
                                {
                                    std::lock_guard<std::mutex> lock(mutex);
                                    outside += open == 1 ? 0 : 1;
                                    otherThread += std::this_thread::get_id() == runThread ? 0 : 1;
                                    creates += m->event_type == ES_EVENT_TYPE_NOTIFY_CREATE ? 1 : 0;
                                }
                                record(c, m);
                            }),
              ES_NEW_CLIENT_RESULT_SUCCESS);
    ASSERT_EQ(es_set_burst_handler(client_,
                                   [&](es_client_t*, bool begins) {
                                       std::lock_guard<std::mutex> lock(mutex);
                                       if (begins)
                                           runThread = std::this_thread::get_id();
                                       else
                                           ++runs;
                                       open += begins ? 1 : -1;
                                       changed.notify_all();
                                   }),
              ES_RETURN_SUCCESS);
    es_event_type_t types[] = {ES_EVENT_TYPE_NOTIFY_CREATE, ES_EVENT_TYPE_NOTIFY_UNLINK};
    ASSERT_EQ(es_subscribe(client_, types, 2), ES_RETURN_SUCCESS);
    constexpr int kFiles = 600; // more than one run takes
    for (int i = 0; i < kFiles; ++i) {
        std::string path = folder_.file("r" + std::to_string(i));
        ::close(::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
        ::unlink(path.c_str());
    }
    std::unique_lock<std::mutex> lock(mutex);
    EXPECT_TRUE(changed.wait_for(lock, 10s, [&] { return creates == kFiles && open == 0; }))
        << creates << " creates, " << open << " runs open";
    EXPECT_GE(runs, 2);
    EXPECT_EQ(outside, 0);
    EXPECT_EQ(otherThread, 0);
    EXPECT_EQ(backend_->droppedEvents(), 0u);
}

// Changes made faster than they are read come in one read. A name that the same read removes
// later is not looked at (the object is gone from it); a name that stays, or is made again, is.
TEST(LiveFanotify, OneReadTellsTheTypesOfNamesThatStay) {
    ES_REQUIRE_PRIVILEGE();
    TempFolder folder;
    LinuxFanotify fanotify;
    ASSERT_EQ(fanotify.open(), 0);
    ASSERT_TRUE(fanotify.apply({ES_EVENT_TYPE_NOTIFY_CREATE, ES_EVENT_TYPE_NOTIFY_RENAME,
                                ES_EVENT_TYPE_NOTIFY_UNLINK, ES_EVENT_TYPE_NOTIFY_CLOSE},
                               {folder.path()}));
    const std::string f = folder.file("f"), g = folder.file("g"), s = folder.file("s"), p = folder.file("p");
    std::ofstream(f) << "x";
    ASSERT_EQ(::rename(f.c_str(), g.c_str()), 0);
    ASSERT_EQ(::unlink(g.c_str()), 0);
    ASSERT_EQ(::symlink("first", s.c_str()), 0);
    ASSERT_EQ(::unlink(s.c_str()), 0);
    ASSERT_EQ(::symlink("second", s.c_str()), 0);
    ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);

    std::vector<std::unique_ptr<es_message_t>> got;
    EXPECT_EQ(fanotify.drainNotify([&](std::unique_ptr<es_message_t> m) { got.push_back(std::move(m)); }), 0u);
    auto created = [&](const std::string& name) {
        const es_message_t* last = nullptr;
        for (const auto& m : got)
            if (m->event_type == ES_EVENT_TYPE_NOTIFY_CREATE && m->event.create.new_path.filename == name)
                last = m.get();
        return last;
    };
    for (const char* name : {"f", "s", "p"}) {
        const es_message_t* m = created(name);
        ASSERT_NE(m, nullptr) << name;
        EXPECT_EQ(m->event.create.new_path.dir.path, folder.path()) << name;
    }
    EXPECT_EQ(created("f")->event.create.new_path.mode & 0xF000u, 0x8000u);
    EXPECT_EQ(created("s")->event.create.new_path.mode & 0xF000u, 0xA000u); // the symbolic link made again
    EXPECT_EQ(created("p")->event.create.new_path.mode & 0xF000u, 0x1000u);
    auto has = [&](const std::function<bool(const es_message_t&)>& pred) {
        return std::any_of(got.begin(), got.end(), [&](const auto& m) { return pred(*m); });
    };
    EXPECT_TRUE(has([&](const es_message_t& m) {
        return m.event_type == ES_EVENT_TYPE_NOTIFY_CLOSE && m.event.close.target.path == f && m.event.close.modified;
    }));
    EXPECT_TRUE(has([&](const es_message_t& m) {
        return m.event_type == ES_EVENT_TYPE_NOTIFY_RENAME && m.event.rename.source.path == f &&
               m.event.rename.new_path.dir.path == folder.path() && m.event.rename.new_path.filename == "g";
    }));
    EXPECT_TRUE(has([&](const es_message_t& m) {
        return m.event_type == ES_EVENT_TYPE_NOTIFY_UNLINK && m.event.unlink.target.path == g;
    }));
}

// A tree removed before its events are read (rm -r of folders that no event named before): every name in it is
// told removed, with its path, although none of its folders can be looked up any more; and so is every name
// made in a folder that is made and removed within the same read. The tree lies on a filesystem of the test's
// own (a tmpfs mounted in a mount namespace of a thread's own), which is watched whole.
TEST(LiveFanotify, NamesInFoldersThatAreGoneAreToldWithTheirPaths) {
    ES_REQUIRE_PRIVILEGE();
    TempFolder mountPoint;
    std::string skip;
    std::thread([&] {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tarvex-test", mountPoint.path().c_str(), "tmpfs", 0, "size=4m") != 0) {
            skip = std::string("no filesystem of our own: ") + std::strerror(errno);
            return;
        }
        const std::string root = mountPoint.path();
        const std::vector<std::string> folders = {"old", "old/a", "old/a/b", "old/c"};
        const std::vector<std::string> files = {"old/a/f1", "old/a/b/f2", "old/c/f3", "old/f4"};
        for (const std::string& f : folders)
            ASSERT_EQ(::mkdir((root + "/" + f).c_str(), 0700), 0) << f;
        for (const std::string& f : files)
            ASSERT_TRUE(std::ofstream(root + "/" + f) << "x") << f;
        LinuxFanotify fanotify;
        ASSERT_EQ(fanotify.open(), 0);
        fanotify.setFilesystems({root});
        if (!fanotify.apply({ES_EVENT_TYPE_NOTIFY_CREATE, ES_EVENT_TYPE_NOTIFY_UNLINK}, {})) {
            skip = "this kernel cannot watch a whole tmpfs by handles";
            return;
        }
        std::filesystem::remove_all(root + "/old");
        ASSERT_EQ(::mkdir((root + "/new").c_str(), 0700), 0);
        ASSERT_TRUE(std::ofstream(root + "/new/f5") << "x");
        std::filesystem::remove_all(root + "/new");
        std::set<std::string> made, removed;
        fanotify.drainNotify([&](std::unique_ptr<es_message_t> m) {
            if (m->event_type == ES_EVENT_TYPE_NOTIFY_CREATE)
                made.insert(LinuxFanotify::joinPath(m->event.create.new_path.dir.path, m->event.create.new_path.filename));
            if (m->event_type == ES_EVENT_TYPE_NOTIFY_UNLINK)
                removed.insert(m->event.unlink.target.path);
        });
        std::set<std::string> wantRemoved = {root + "/new", root + "/new/f5"};
        for (const auto* names : {&folders, &files})
            for (const std::string& f : *names)
                wantRemoved.insert(root + "/" + f);
        EXPECT_EQ(removed, wantRemoved);
        EXPECT_EQ(made, (std::set<std::string>{root + "/new", root + "/new/f5"}));
        ::umount2(root.c_str(), MNT_DETACH);
    }).join();
    if (!skip.empty())
        GTEST_SKIP() << skip;
}
