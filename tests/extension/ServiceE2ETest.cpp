// The requests end to end: the real client classes against the real service on a
// private socket, with a fixture child process and a fixture tree of startup items.

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "../xpc/E2EService.h"
#include "FixtureChild.h"
#include "OCUtil.h"
#include "QXKProcess.h"
#include "QXKXpcPS.h"
#include "ServiceSession.h"
#include "TarvexP.h"
#include "XPCClientBase.h"
#include "foundation/Settings.h"
#include "kernel/Task.h"
#include "kernel/Translate.h"
#include "qxk_uvetra_moninfo.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ns::Value;

namespace {

class RecordingApp : public TarvexPExported {
  public:
    std::atomic<int> updates{0};
    // Records of signals that stop or continue a process, of any process on the machine: the service tells
    // the app "updated" for each, just before it sends the record (with the recorder on).
    std::atomic<int> stopContinueRecords{0};
    // The updates the service posted itself, for requests of this test: those that no signal record
    // accounts for. While a record is on its way it counts here too, a moment longer than its update.
    int ownUpdates() const { return updates - stopContinueRecords; }
    void sendMessage(const std::string&) override {}
    void onFilterStateChanged(QXKFilterState, int64_t) override {}
    void loadFinish() override {}
    void updated() override { ++updates; }
    void createNewProc(const Value&) override {}
    void destroyProc(const Value&) override {}
    void destroyPid(int32_t) override {}
    void monAction(const ns::Bytes& data) override {
        auto r = OCUtil::qxk_uvetra_moninfoFromData(data);
        if (r && r->info.header.mon_type == MT_procmon && r->info.header.act == PROC_signal &&
            (r->info.procmon.signal.sig == kern::sig::STOP || r->info.procmon.signal.sig == kern::sig::CONT))
            ++stopContinueRecords;
    }
};

struct Reply2 {
    QXKXpcPS::OptData data;
    QXKXpcPS::OptError error;
};
Reply2 askItems(XPCClientBase& app, bool daemons, const std::string& home) {
    auto promise = std::make_shared<std::promise<Reply2>>();
    QXKXpcPSProxy p(app.connection()->remoteObjectProxy());
    auto cb = [promise](QXKXpcPS::OptData d, QXKXpcPS::OptError e) { promise->set_value({d, e}); };
    daemons ? p.daemons(home, cb) : p.agents(home, cb);
    auto f = promise->get_future();
    if (f.wait_for(30s) != std::future_status::ready)
        throw std::runtime_error("no reply");
    return f.get();
}

char procState(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(in)), {});
    size_t p = s.rfind(')');
    return p == std::string::npos || p + 2 >= s.size() ? '?' : s[p + 2];
}

// The fixture: a child with a named thread, an open file, a pipe, a listening and a
// connected TCP socket on ::1, a marker string, and a page after which nothing is mapped.
// It is a program of its own, built without a sanitizer: a sanitizer's runtime reserves
// terabytes of address space, which the region list would give as tens of thousands of records.
const std::string& fixtureProgram() {
    static const std::string path = fs::canonical(TARVEX_EXT_FIXTURE).string();
    return path;
}

struct Fixture {
    pid_t pid = -1;
    uint16_t port = 0;
    uint64_t marker = 0, halfPage = 0;
    std::string file;
    bool start(const std::string& dir) {
        int out[2];
        if (pipe(out) != 0)
            return false;
        file = dir + "/fixture-open-file";
        pid = fork();
        if (pid == 0) {
            dup2(out[1], 1);
            execl(fixtureProgram().c_str(), "fixture", file.c_str(), nullptr);
            _exit(127);
        }
        close(out[1]);
        std::string line;
        char c;
        while (read(out[0], &c, 1) == 1 && c != '\n')
            line += c;
        close(out[0]);
        std::istringstream in(line);
        in >> port >> marker >> halfPage;
        return port != 0;
    }
    ~Fixture() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

class ServiceRequests : public ServiceSessionOf<RecordingApp> {
  protected:
    std::string extraEnv() const override { return "TARVEX_LAUNCHD_ROOT=" + dir + "/launchd"; }
    void SetUp() override {
        ServiceSessionOf::SetUp();
        launchd = dir + "/launchd";
    }
    std::string launchd;
};

std::set<int32_t> procPids() {
    std::set<int32_t> out;
    for (auto& e : fs::directory_iterator("/proc")) {
        auto n = e.path().filename().string();
        if (!n.empty() && n.find_first_not_of("0123456789") == std::string::npos)
            out.insert(std::stoi(n));
    }
    return out;
}

TEST_F(ServiceRequests, ProcessListsHoldTheMachinesProcesses) {
    Fixture fx;
    ASSERT_TRUE(fx.start(dir));
    auto before = procPids();
    const size_t logged = service->log().size();
    auto procs = ask<Value::Array>(*app, [](QXKXpcPSProxy& p, auto cb) { p.getAllProcs(cb); });
    // Kernel threads have no task to inspect: listing them leaves no line in the log. (A process that is
    // refused leaves one, once.)
    // (Other processes of a busy machine may be refused: those that end while they are read, say.)
    std::set<int32_t> kernelThreads;
    for (auto& v : procs)
        if (kern::isKernelTask(int32_t(v["pid"].toInt())))
            kernelThreads.insert(int32_t(v["pid"].toInt()));
    const std::string log = service->log().substr(logged);
    static const std::string kRefused = "task_for_pid Failed (pid ";
    for (size_t at = 0; (at = log.find(kRefused, at)) != std::string::npos; ++at) {
        const int32_t pid = std::atoi(log.c_str() + at + kRefused.size());
        EXPECT_FALSE(kernelThreads.count(pid)) << "the kernel thread " << pid << " was logged as refused";
    }
    auto pidsData = ask<ns::Bytes>(*app, [](QXKXpcPSProxy& p, auto cb) { p.allPids(cb); });
    auto after = procPids();
    std::set<int32_t> listed, pids;
    Value::Dict child;
    for (auto& v : procs) {
        listed.insert(int32_t(v["pid"].toInt()));
        if (v["pid"].toInt() == fx.pid)
            child = v.dict();
    }
    ASSERT_EQ(pidsData.size() % 4, 0u);
    for (size_t i = 0; i < pidsData.size(); i += 4) {
        int32_t p;
        std::memcpy(&p, pidsData.data() + i, 4);
        pids.insert(p);
    }
    for (int32_t p : before)
        if (after.count(p)) {
            EXPECT_TRUE(listed.count(p)) << p;
            EXPECT_TRUE(pids.count(p)) << p;
        }
    ASSERT_FALSE(child.empty());
    auto rec = QXKProcess::fromDictionary(child);
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->ppid(), getpid());
    EXPECT_EQ(rec->uname(), std::string("root"));
    EXPECT_EQ(rec->gname(), std::string("root"));
    EXPECT_EQ(rec->path(), fixtureProgram());
    // Two threads of its own; a sanitizer runtime may add one: /proc says how many.
    EXPECT_EQ(rec->threadnum(), e2e::taskCount(fx.pid));
    EXPECT_GE(rec->threadnum(), 2);
    EXPECT_GT(rec->startTime(), 1.6e9);

    auto coded = ask<Value>(*app, [&](QXKXpcPSProxy& p, auto cb) { p.reload(fx.pid, cb); });
    auto reloaded = QXKProcess::fromEncoded(coded);
    ASSERT_TRUE(reloaded);
    EXPECT_TRUE(reloaded->isEqual(rec.get()));
    EXPECT_TRUE(ask<Value>(*app, [&](QXKXpcPSProxy& p, auto cb) { p.reload(0x3FFFFFF0, cb); }).isNull());
}

TEST_F(ServiceRequests, OneProcessInDetail) {
    Fixture fx;
    ASSERT_TRUE(fx.start(dir));
    auto info = ask<QXKXpcPS::OptData>(*app, [&](QXKXpcPSProxy& p, auto cb) { p.procInfo(fx.pid, cb); });
    ASSERT_TRUE(info);
    auto rec = OCUtil::ulumex_proc_infoFromData(*info);
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->pid, fx.pid);
    EXPECT_EQ(rec->ppid, getpid());

    auto task = ask<ns::Bytes>(*app, [&](QXKXpcPSProxy& p, auto cb) { p.procTaskInfo(fx.pid, cb); });
    ASSERT_EQ(task.size(), 96u);
    EXPECT_NE(task, ns::Bytes(96, 0));

    auto threads =
        ask<QXKXpcPS::DataList>(*app, [&](QXKXpcPSProxy& p, auto cb) { p.threadsForPid(fx.pid, cb); });
    std::set<std::string> names;
    for (auto& d : threads)
        if (auto t = OCUtil::ulumex_thrd_infoFromData(d))
            names.insert(t->name);
    EXPECT_EQ(int(threads.size()), e2e::taskCount(fx.pid));
    EXPECT_GE(threads.size(), 2u);
    EXPECT_TRUE(names.count("tarvex-named"));
    EXPECT_GE(ask<double>(*app, [&](QXKXpcPSProxy& p, auto cb) { p.cpu_time(fx.pid, cb); }), 0.0);
    EXPECT_GE(ask<int32_t>(*app, [&](QXKXpcPSProxy& p, auto cb) { p.cpu_usage(fx.pid, cb); }), 0);

    auto fds = ask<QXKXpcPS::DataList>(*app, [&](QXKXpcPSProxy& p, auto cb) { p.fdsInfo(fx.pid, cb); });
    bool file = false, pipe = false, sock = false;
    for (auto& d : fds) {
        auto f = OCUtil::ulumex_fd_infoFromData(d);
        ASSERT_TRUE(f);
        file = file || std::string(f->path) == fx.file;
        pipe = pipe || (f->status & ULUMEX_FD_STAT_PIPE);
        sock = sock || (f->status & ULUMEX_FD_STAT_SOCKET);
    }
    EXPECT_TRUE(file && pipe && sock) << file << pipe << sock;

    auto socks = ask<QXKXpcPS::DataList>(*app, [&](QXKXpcPSProxy& p, auto cb) { p.sockfdInfo(fx.pid, cb); });
    int listening = 0, established = 0;
    for (auto& d : socks) {
        ASSERT_EQ(d.size(), sizeof(ulumex_sockfd_info));
        ulumex_sockfd_info s;
        std::memcpy(&s, d.data(), sizeof s);
        EXPECT_EQ(s.protocol, 6);
        EXPECT_EQ(s.laddr.type, 1u);
        if (s.tcp_stat == kern::tcps::LISTEN && ntohs(s.lport) == fx.port)
            ++listening;
        if (s.tcp_stat == kern::tcps::ESTABLISHED)
            ++established;
    }
    EXPECT_EQ(listening, 1);
    EXPECT_EQ(established, 2);

    auto regions =
        ask<QXKXpcPS::DataList>(*app, [&](QXKXpcPSProxy& p, auto cb) { p.mmblkInfoForPid(fx.pid, cb); });
    bool markerRegion = false;
    uint64_t last = 0;
    for (auto& d : regions) {
        auto r = OCUtil::ulumex_mmblock_infoFromData(d);
        ASSERT_TRUE(r);
        EXPECT_GE(r->address, last);
        last = r->address + r->size;
        markerRegion = markerRegion || (fx.marker >= r->address && fx.marker < r->address + r->size);
    }
    EXPECT_TRUE(markerRegion);

    auto mem = [&](uint64_t a, uint32_t n) {
        return ask<QXKXpcPS::OptData>(*app,
                                      [&](QXKXpcPSProxy& p, auto cb) { p.memDataForPid(fx.pid, a, n, cb); });
    };
    auto m = mem(fx.marker, sizeof kMarker);
    ASSERT_TRUE(m);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(m->data())), kMarker);
    long page = sysconf(_SC_PAGESIZE);
    EXPECT_TRUE(mem(fx.halfPage, uint32_t(page)));
    EXPECT_FALSE(mem(fx.halfPage, uint32_t(page) * 2)); // the second page is gone
    EXPECT_FALSE(mem(fx.marker, (64u << 20) + 1));
}

TEST_F(ServiceRequests, PauseResumeAndRefusedPids) {
    Fixture fx;
    ASSERT_TRUE(fx.start(dir));
    auto kill = [&](int32_t pid, int32_t sig) {
        return ask<bool>(*app, [&](QXKXpcPSProxy& p, auto cb) { p.proc_kill(pid, sig, cb); });
    };
    // Where signals are recorded, the records of stops and continues tell the app "updated" too, a moment
    // later, for every process of the machine (others stop and continue processes meanwhile). The recorder
    // sends the app each record after its update, so that the updates of the requests can be told apart.
    ask<bool>(*app, [&](QXKXpcPSProxy& p, auto cb) { p.recorder(true, [cb](bool ok, auto) { cb(ok); }); });
    auto own = [&] { return app->exported->ownUpdates(); };
    const int before = own();
    const int updatesBefore = app->exported->updates;
    EXPECT_TRUE(kill(fx.pid, 17));
    EXPECT_GE(app->exported->updates, updatesBefore + 1); // "updated" came before the reply
    EXPECT_TRUE(e2e::waitUntil([&] { return procState(fx.pid) == 'T'; }, 30));
    EXPECT_TRUE(kill(fx.pid, 19));
    EXPECT_TRUE(e2e::waitUntil([&] { return procState(fx.pid) == 'S' || procState(fx.pid) == 'R'; }, 30));
    const int settled = before + 2;
    EXPECT_TRUE(e2e::waitUntil([&] { return own() == settled; }, 30)) << own() << " vs " << settled;

    // Signal 0 only probes, so that a pid that slipped through changes nothing (-1 would
    // address every process of the machine); YES would show it.
    for (int32_t pid : {0, -1, 1})
        EXPECT_FALSE(kill(pid, 0)) << pid;
    EXPECT_EQ(ask<int32_t>(*app, [&](QXKXpcPSProxy& p, auto cb) { p.proc_terminate(1, cb); }), EPERM);
    EXPECT_FALSE(kill(int32_t(service->pid()), 17));
    // Nor is the service's own memory read: it holds what other peers were sent.
    uint64_t readable = 0;
    {
        std::ifstream maps("/proc/" + std::to_string(service->pid()) + "/maps");
        std::string range, perms;
        while (!readable && maps >> range >> perms) {
            if (perms[0] == 'r')
                readable = std::stoull(range.substr(0, range.find('-')), nullptr, 16);
            maps.ignore(4096, '\n');
        }
    }
    ASSERT_NE(readable, 0u);
    EXPECT_FALSE((ask<QXKXpcPS::OptData>(*app, [&](QXKXpcPSProxy& p, auto cb) {
        p.memDataForPid(int32_t(service->pid()), readable, 16, cb);
    })));
    EXPECT_NE(
        ask<int32_t>(*app, [&](QXKXpcPSProxy& p, auto cb) { p.proc_terminate(int32_t(service->pid()), cb); }),
        0);
    EXPECT_NE(procState(service->pid()), 'T');
    // An update of a refused request stays; one of a record on its way goes once its record is here.
    EXPECT_TRUE(e2e::waitUntil([&] { return own() == settled; }, 30)) << own() << " vs " << settled;
    // The service still answers.
    EXPECT_TRUE(kill(fx.pid, 19));

    EXPECT_EQ(ask<int32_t>(*app, [&](QXKXpcPSProxy& p, auto cb) { p.proc_terminate(fx.pid, cb); }), 0);
    int status = 0;
    ASSERT_EQ(waitpid(fx.pid, &status, 0), fx.pid);
    EXPECT_TRUE(WIFSIGNALED(status));
    fx.pid = -1;
}

TEST_F(ServiceRequests, NetworkListHasTheFixturesSockets) {
    Fixture fx;
    ASSERT_TRUE(fx.start(dir));
    auto rows = ask<Value::Array>(*app, [](QXKXpcPSProxy& p, auto cb) { p.netList(cb); });
    const std::string port = ":" + std::to_string(fx.port);
    int listening = 0, established = 0;
    for (auto& r : rows) {
        if (r["pid"].toInt() != fx.pid)
            continue;
        EXPECT_EQ(r["protocol"].string(), "TCP");
        EXPECT_EQ(r["path"].string(), fixtureProgram());
        EXPECT_EQ(r["fd"].string().size(), 16u);
        if (r["stat"].string() == "LISTEN" && r["local"].string() == "[::1]" + port)
            ++listening;
        if (r["stat"].string() == "ESTABLISHED")
            ++established;
    }
    EXPECT_EQ(listening, 1);
    EXPECT_EQ(established, 2);
}

void writeFile(const fs::path& p, const std::string& c) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << c;
}
std::string plistOf(const std::string& program) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist "
           "version=\"1.0\"><dict><key>Program</key><string>" +
           program + "</string></dict></plist>\n";
}

TEST_F(ServiceRequests, StartupItemsListSwitchAndDelete) {
    const std::string home = "/root";
    const std::string d = launchd + "/Library/LaunchDaemons", hd = launchd + home + "/Library/LaunchDaemons";
    const std::string a = launchd + "/Library/LaunchAgents";
    writeFile(d + "/a.plist", plistOf("/bin/a"));
    writeFile(hd + "/h.plist", plistOf("/bin/h"));
    writeFile(launchd + "/System/Library/LaunchAgents/s.plist", plistOf("/bin/s"));
    writeFile(a + "/g.plist.disable", plistOf("/bin/g"));
    writeFile(launchd + "/elsewhere/o.plist", plistOf("/bin/o"));
    fs::create_symlink(launchd + "/elsewhere/o.plist", d + "/link.plist");
    fs::create_directories(d + "/dir.plist");

    auto daemons = askItems(*app, true, home);
    ASSERT_TRUE(daemons.data);
    EXPECT_FALSE(daemons.error);
    auto list = nlohmann::json::parse(std::string(daemons.data->begin(), daemons.data->end()));
    std::set<std::string> files;
    for (auto& i : list)
        files.insert(i["配置文件"].get<std::string>());
    EXPECT_EQ(files, (std::set<std::string>{d + "/a.plist", hd + "/h.plist"}));
    auto agents = askItems(*app, false, home + "/");
    ASSERT_TRUE(agents.data);
    auto alist = nlohmann::json::parse(std::string(agents.data->begin(), agents.data->end()));
    ASSERT_EQ(alist.size(), 2u);

    // Another user's home is not listed.
    auto other = askItems(*app, true, "/home/someone");
    EXPECT_FALSE(other.data);
    ASSERT_TRUE(other.error);

    auto enable = [&](const std::string& p, bool on) {
        return ask<bool>(*app, [&](QXKXpcPSProxy& x, auto cb) {
            x.plist(p, on, [cb](bool ok, QXKXpcPS::OptError) { cb(ok); });
        });
    };
    auto remove = [&](const std::string& p) {
        return ask<bool>(*app, [&](QXKXpcPSProxy& x, auto cb) {
            x.deletePlist(p, [cb](bool ok, QXKXpcPS::OptError) { cb(ok); });
        });
    };
    EXPECT_TRUE(enable(d + "/a.plist", false));
    EXPECT_TRUE(fs::exists(d + "/a.plist.disable"));
    EXPECT_TRUE(enable(d + "/a.plist.disable", true));
    EXPECT_TRUE(fs::exists(d + "/a.plist"));
    EXPECT_TRUE(enable(a + "/g.plist.disable", true));
    EXPECT_TRUE(fs::exists(a + "/g.plist"));
    EXPECT_TRUE(enable(hd + "/h.plist", false));
    EXPECT_TRUE(remove(hd + "/h.plist.disable"));
    EXPECT_FALSE(fs::exists(hd + "/h.plist.disable"));
    EXPECT_FALSE(enable(d + "/none.plist", true));
    EXPECT_TRUE(remove(d + "/none.plist"));

    for (const std::string& p :
         {std::string("/"), d + "/dir.plist", d + "/link.plist", launchd + "/elsewhere/o.plist",
          launchd + "/home/someone/Library/LaunchDaemons/x.plist"}) {
        EXPECT_FALSE(enable(p, false)) << p;
        EXPECT_FALSE(remove(p)) << p;
    }
    EXPECT_TRUE(fs::is_symlink(d + "/link.plist"));
    EXPECT_TRUE(fs::is_directory(d + "/dir.plist"));
    EXPECT_TRUE(fs::exists(launchd + "/elsewhere/o.plist"));
}

} // namespace

int cpuBurner(int live, int ms);

int main(int argc, char** argv) {
    if (argc > 3 && std::string(argv[1]) == "--cpu-burner")
        return cpuBurner(std::atoi(argv[2]), std::atoi(argv[3]));
    int rc = e2e::prepare(argc, argv);
    if (rc >= 0)
        return rc;
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
