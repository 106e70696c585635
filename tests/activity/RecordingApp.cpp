#include "RecordingApp.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>
#include <unordered_map>
#include <vector>

#include "LocalMap.h"
#include "XPCClient.h"
#include "dispatch/Queue.h"
#include "foundation/NotificationCenter.h"
#include "foundation/Settings.h"

namespace recording {

namespace {

constexpr const char* kAppFlag = "--recording-app";
constexpr const char* kOpenerFlag = "--open-file";

// Runs the main queue, as the app's event loop would, until `pred` or `seconds` passed.
template <class Pred> bool pumpUntil(Pred pred, double seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        dispatch::drainMain(0.01);
    }
    return true;
}

// The child: the app's data side, answering the lines "count <pid> <path>" and "recorder <0|1>" read
// from `in` on `out`.
int appMain(const char* socketDir, const char* tmpRoot, int in, int out) {
    ns::Settings::shared().setSocketDir(socketDir);
    ns::Settings::shared().setTmpRoot(tmpRoot);
    auto store = LocalMap::shared();
    if (!store->actionArray)
        return 3;
    auto client = XPCClient::shared();
    if (!pumpUntil([&] { return client->connected() && client->proxy(); }, 30))
        return 4;
    std::atomic<int> answer{-1};
    client->proxy()->recorder(true, [&](bool ok, std::optional<ns::Error>) { answer = ok ? 1 : 0; });
    if (!pumpUntil([&] { return answer.load() >= 0; }, 30) || answer.load() != 1)
        return 5;
    // The service tells a later connection what the last recording missed.
    std::atomic<bool> told{false};
    ns::NotificationCenter::defaultCenter().addObserver(XPCClient::kActionsDropped, nullptr,
                                                        [&](const ns::Notification&) { told = true; });
    dprintf(out, "ready\n");
    // Counted as they arrive, by pid, for the path asked last: the next count goes on from where the
    // last one ended.
    std::string countedPath;
    std::unordered_map<pid_t, int64_t> opens;
    int64_t scanned = 0;
    std::string line;
    for (;;) {
        pollfd p{in, POLLIN, 0};
        if (poll(&p, 1, 10) == 1) {
            char buf[512];
            const ssize_t n = read(in, buf, sizeof buf);
            if (n <= 0)
                return 0;
            line.append(buf, size_t(n));
        }
        dispatch::drainMain(0);
        size_t nl;
        while ((nl = line.find('\n')) != std::string::npos) {
            std::istringstream in(line.substr(0, nl));
            line.erase(0, nl + 1);
            std::string cmd, path;
            pid_t pid = 0;
            in >> cmd >> pid >> path;
            if (cmd == "recorder") {
                // Recording off (0) or on again (1), with the store as the page keeps it: saving from the
                // start on, its lost count anew, and no longer saving once the stop is answered; what came
                // before that answer is all in once the store's writer is through.
                const bool on = pid != 0;
                if (on) {
                    store->save = true;
                    store->resetLost();
                }
                answer = -1;
                client->proxy()->recorder(on, [&, on](bool ok, std::optional<ns::Error>) {
                    if (ok && on)
                        store->resetLost();
                    answer = ok ? 1 : 0;
                });
                pumpUntil([&] { return answer.load() >= 0; }, 30);
                if (!on && answer.load() == 1) {
                    store->save = false;
                    store->flushReceived();
                }
                dprintf(out, "%d\n", answer.load());
                continue;
            }
            if (path != countedPath) {
                countedPath = path;
                opens.clear();
                scanned = 0;
            }
            const int64_t stored = store->count();
            for (; scanned < stored; ++scanned) {
                const qxk_uvetra_moninfo* r = store->line(scanned);
                if (r && r->info.header.mon_type == MT_filemon && r->info.header.act == FILE_open &&
                    path == r->info.filemon.path)
                    ++opens[r->info.header.pid];
            }
            auto conn = client->connection();
            dprintf(out, "%lld %lld %llu %llu %llu %d\n", static_cast<long long>(opens[pid]),
                    static_cast<long long>(stored), static_cast<unsigned long long>(store->lost.load()),
                    static_cast<unsigned long long>(conn ? conn->bytesReceived() : 0),
                    static_cast<unsigned long long>(store->lostCount()), told.load() ? 1 : 0);
        }
    }
}

// The child that opens: waits for a byte on `go`, opens, and writes the seconds it took to `done`.
int openerMain(int64_t count, int64_t rate, const char* path, int go, int done) {
    char c;
    if (read(go, &c, 1) != 1)
        return 2;
    const auto start = std::chrono::steady_clock::now();
    for (int64_t i = 0; i < count; ++i) {
        if (rate > 0 && (i & 63) == 0) {
            const auto due = start + std::chrono::nanoseconds(i * 1000000000 / rate);
            while (std::chrono::steady_clock::now() < due) {
            }
        }
        const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
        if (fd >= 0)
            ::close(fd);
    }
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return write(done, &took, sizeof took) == ssize_t(sizeof took) ? 0 : 3;
}

// The next line that a child writes to `fd`; nothing at its end or after a minute of silence.
std::optional<std::string> readLine(int fd) {
    std::string line;
    char ch;
    pollfd p{fd, POLLIN, 0};
    while (poll(&p, 1, 60000) == 1 && read(fd, &ch, 1) == 1) {
        if (ch == '\n')
            return line;
        line += ch;
    }
    return std::nullopt;
}

std::string selfPath() {
    char buf[4096];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, size_t(n)) : std::string();
}

// Two pipes (closed on exec): `in` for the child to read, `out` for it to write.
bool makePipes(int in[2], int out[2]) {
    if (pipe2(in, O_CLOEXEC) != 0)
        return false;
    if (pipe2(out, O_CLOEXEC) == 0)
        return true;
    close(in[0]);
    close(in[1]);
    return false;
}

// Runs `program` (this one when empty) with `flag`, `args` and the child's ends of the pipes, which it
// keeps over its exec; the parent keeps the other ends in `toChild` and `fromChild`.
pid_t spawn(const std::string& program, const char* flag, const std::vector<std::string>& args, int in[2],
            int out[2], int& toChild, int& fromChild) {
    // Made before the fork: a child of a process with threads may only make system calls until its exec.
    std::vector<std::string> all{program.empty() ? selfPath() : program, flag};
    all.insert(all.end(), args.begin(), args.end());
    all.push_back(std::to_string(in[0]));
    all.push_back(std::to_string(out[1]));
    std::vector<char*> argv;
    for (auto& a : all)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        fcntl(in[0], F_SETFD, 0);
        fcntl(out[1], F_SETFD, 0);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    toChild = in[1];
    fromChild = out[0];
    return pid;
}

} // namespace

int RecordingApp::main(int argc, char** argv) {
    if (argc >= 6 && std::strcmp(argv[1], kAppFlag) == 0)
        return appMain(argv[2], argv[3], std::atoi(argv[4]), std::atoi(argv[5]));
    if (argc >= 7 && std::strcmp(argv[1], kOpenerFlag) == 0)
        return openerMain(std::atoll(argv[2]), std::atoll(argv[3]), argv[4], std::atoi(argv[5]),
                          std::atoi(argv[6]));
    return -1;
}

bool RecordingApp::start(const std::string& socketDir, const std::string& tmpRoot) {
    stop();
    int in[2], out[2];
    if (!makePipes(in, out))
        return false;
    pid_ = spawn("", kAppFlag, {socketDir, tmpRoot}, in, out, in_, out_);
    if (pid_ <= 0) {
        stop();
        return false;
    }
    if (readLine(out_) == "ready")
        return true;
    stop();
    return false;
}

bool RecordingApp::ask(const std::string& line) {
    const std::string l = line + "\n";
    return pid_ > 0 && write(in_, l.data(), l.size()) == ssize_t(l.size());
}

std::optional<StoreCount> RecordingApp::count(pid_t pid, const std::string& path) {
    if (!ask("count " + std::to_string(pid) + " " + path))
        return std::nullopt;
    auto line = readLine(out_);
    unsigned long long lost = 0, bytes = 0, missing = 0;
    long long opens = 0, stored = 0;
    int told = 0;
    if (line && std::sscanf(line->c_str(), "%lld %lld %llu %llu %llu %d", &opens, &stored, &lost, &bytes,
                            &missing, &told) == 6)
        return StoreCount{opens, stored, lost, bytes, missing, told != 0};
    return std::nullopt;
}

StoreCount RecordingApp::waitFor(pid_t pid, const std::string& path, int64_t opens,
                                 std::chrono::seconds quiet) {
    StoreCount last;
    auto moved = std::chrono::steady_clock::now();
    for (;;) {
        auto c = count(pid, path);
        if (!c)
            return last;
        if (c->opens != last.opens)
            moved = std::chrono::steady_clock::now();
        last = *c;
        if (last.opens >= opens || std::chrono::steady_clock::now() - moved > quiet)
            return last;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

bool RecordingApp::recorder(bool on) {
    if (!ask(std::string("recorder ") + (on ? "1" : "0")))
        return false;
    return readLine(out_) == "1";
}

void RecordingApp::pause() {
    if (pid_ > 0)
        kill(pid_, SIGSTOP);
}

void RecordingApp::resume() {
    if (pid_ > 0)
        kill(pid_, SIGCONT);
}

void RecordingApp::stop() {
    if (in_ >= 0)
        close(in_);
    if (out_ >= 0)
        close(out_);
    in_ = out_ = -1;
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
}

Opener::Opener(const std::string& path, int64_t count, int64_t rate, const std::string& program) {
    int go[2], done[2];
    if (makePipes(go, done))
        pid_ = spawn(program, kOpenerFlag, {std::to_string(count), std::to_string(rate), path}, go, done, go_,
                     done_);
}

Opener::~Opener() {
    if (go_ >= 0)
        close(go_);
    if (done_ >= 0)
        close(done_);
    if (pid_ > 0 && !ended_) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

bool Opener::start() {
    return pid_ > 0 && !ended_ && write(go_, "g", 1) == 1;
}

double Opener::runPausing(RecordingApp& app, std::chrono::milliseconds after,
                          std::chrono::milliseconds pauseFor) {
    std::thread pause([&] {
        std::this_thread::sleep_for(after);
        app.pause();
        std::this_thread::sleep_for(pauseFor);
        app.resume();
    });
    const double took = run();
    pause.join();
    return took;
}

double Opener::wait() {
    if (pid_ <= 0 || ended_)
        return -1;
    double took = -1;
    if (read(done_, &took, sizeof took) != ssize_t(sizeof took))
        took = -1;
    waitpid(pid_, nullptr, 0);
    ended_ = true;
    return took;
}

} // namespace recording
