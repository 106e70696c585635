#pragma once
// The app's data side as a process of its own, recording from a real service: its client and its
// record store (XPCClient, LocalMap), started from this program (which runs from the trusted bundle)
// and asked over a pipe what its store holds. Being a process, it can be stopped as an app that reads
// nothing. And a program that opens one file in a loop, as fast as it goes or at a given rate.
//
// The program's main hands its arguments to RecordingApp::main() first.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace recording {

// What the store holds.
struct StoreCount {
    int64_t opens = 0;      // records of the opener's opens of its file
    int64_t stored = 0;     // records in all
    uint64_t lost = 0;      // records lost since recording started, as the service last told
    uint64_t linkBytes = 0; // bytes that came over the link
    uint64_t missing = 0;   // what 丢失 shows: the records missing from the store
    bool told = false;      // a later connection was told what the last recording missed
};

class RecordingApp {
  public:
    ~RecordingApp() { stop(); }
    // Starts the app's data side on the service socket in `socketDir`, its store in a temporary
    // folder under `tmpRoot`, and switches recording on; false when it did not get that far.
    bool start(const std::string& socketDir, const std::string& tmpRoot);
    // What the store holds, `pid`'s opens of `path` among it.
    std::optional<StoreCount> count(pid_t pid, const std::string& path);
    // Waits until the store holds `opens` records of the opener, or none more arrives for `quiet`.
    StoreCount waitFor(pid_t pid, const std::string& path, int64_t opens,
                       std::chrono::seconds quiet = std::chrono::seconds(10));
    // Switches recording off or on again; true when the service agreed.
    bool recorder(bool on);
    void pause(); // stops the process: it reads nothing
    void resume();
    void stop();
    pid_t pid() const { return pid_; }

    // For the program's main: runs a child of either kind when the arguments ask for one, and
    // answers its exit code; -1 otherwise.
    static int main(int argc, char** argv);

  private:
    bool ask(const std::string& line);
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1;
};

// A process that opens and closes `path` `count` times, at `rate` opens a second (0: as fast as it
// goes), once it is let; `program` runs it (this program by default), which hands its arguments to
// RecordingApp::main().
class Opener {
  public:
    Opener(const std::string& path, int64_t count, int64_t rate, const std::string& program = "");
    ~Opener();
    pid_t pid() const { return pid_; } // also once it ended; -1 when it could not start
    // Lets it open.
    bool start();
    // Waits for it to end; the seconds its opens took (-1 when it failed).
    double wait();
    double run() { return start() ? wait() : -1; }
    // Runs it while `app` reads nothing from `after` the start for `pauseFor`; the seconds, as run().
    double runPausing(RecordingApp& app, std::chrono::milliseconds after, std::chrono::milliseconds pauseFor);

  private:
    pid_t pid_ = -1;
    bool ended_ = false;
    int go_ = -1, done_ = -1;
};

} // namespace recording
