// One start of an app in the start tests: waits until its standard input ends (the test releases it), decides
// whether it runs as the app does, and reports on its standard output: "end" (then it ends with 0), or "run"
// once it listens for reopen requests. A run first loads for LOAD_MS (as the app loads its parts before it
// opens its reopen channel); after listening it stays busy for BUSY_MS without handling requests, then reports
// "reopened" for each request it takes, until it is told to end.
// usage: shell_start_run TEMP_ROOT NAME LOAD_MS BUSY_MS
#include <QCoreApplication>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "ReopenChannel.h"
#include "foundation/Settings.h"

namespace {
void report(const char* line) {
    std::printf("%s\n", line);
    std::fflush(stdout);
}
} // namespace

int main(int argc, char** argv) {
    if (argc != 5)
        return 2;
    signal(SIGPIPE, SIG_IGN);
    alarm(60); // never outlives a test that stopped early
    ns::Settings::shared().setTmpRoot(argv[1]);
    QCoreApplication app(argc, argv);
    char byte;
    while (::read(STDIN_FILENO, &byte, 1) > 0) {
    }
    const QString name = QString::fromUtf8(argv[2]);
    if (!ReopenChannel::claimRun(name)) {
        report("end");
        return 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(argv[3])));
    ReopenChannel channel;
    report(channel.listen(name, [] { report("reopened"); }) ? "run" : "run without a channel");
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(argv[4])));
    return app.exec();
}
