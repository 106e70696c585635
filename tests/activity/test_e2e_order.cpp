// The order of the records that the app receives from this machine's live event sources: the steps of one
// file's life, which the file events and kernel tracing report, in the order a process took them.

#include <thread>

#include "ActivityE2E.h"
#include "FileSteps.h"

using namespace activity_e2e;

namespace {

// The six steps of one file's life as the app received them for `pid`, written as kFileSteps writes them (the
// opens and closes left out).
std::string stepsReceived(App& app, int32_t pid, const std::string& folder, const std::string& tag) {
    auto name = [&](const std::string& path) -> std::string {
        for (const char* n : {"f", "r", "l"})
            if (path == folder + "/" + n + tag)
                return n;
        return "?" + path;
    };
    std::string steps;
    auto add = [&](const std::string& step) { steps += (steps.empty() ? "" : ", ") + step; };
    for (const auto& r : app.records(pid)) {
        if (r.info.header.mon_type != MT_filemon)
            continue;
        const auto& f = r.info.filemon;
        switch (r.info.header.act) {
        case FILE_touch:
            add("made " + name(f.path));
            break;
        case FILE_rename:
            add("renamed " + name(f.path) + " to " + name(f.u.dest_fn));
            break;
        case FILE_chmod:
            add("mode of " + name(f.path));
            break;
        case FILE_truncate:
            add("truncated " + name(f.path));
            break;
        case FILE_mklink:
            add("linked " + name(f.path) + " to " + name(f.u.link_fn));
            break;
        case FILE_remove:
            add("removed " + name(f.path));
            break;
        default:
            break;
        }
    }
    return steps;
}

} // namespace

// A process makes a file, renames it, changes its mode, truncates it, links it and removes it, each once: the
// app receives the six records in that order, round after round, also while other processes keep every
// processor busy.
TEST_F(Activity, TheStepsOfOneFilesLifeReachTheAppInTheOrderTaken) {
    if (OCUtil::tryNewEsClient() != 0)
        GTEST_SKIP() << "the live event sources are not available here";
    const std::string folder = resolved(dir) + "/steps";
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    startService(false, "TARVEX_WATCH_ROOTS=" + folder);
    auto c = client();
    ASSERT_TRUE(c->waitConnected());
    auto [ok, err] = c->recorder(true);
    ASSERT_TRUE(ok) << (err ? err->description() : "");
    if (!waitForTracing(*c, folder))
        GTEST_SKIP() << "kernel tracing is not available here";
    for (bool busy : {false, true}) {
        SCOPED_TRACE(busy ? "beside busy processes" : "quiet");
        estest::BusyLoops loops(busy ? std::thread::hardware_concurrency() : 0);
        std::vector<std::pair<pid_t, std::string>> rounds;
        for (int i = 0; i < 20; ++i) {
            const std::string tag = std::string(busy ? "b" : "q") + std::to_string(i);
            const pid_t child = estest::stepsOfOneFile(folder, tag);
            ASSERT_GT(child, 0);
            rounds.emplace_back(child, tag);
        }
        for (const auto& [child, tag] : rounds) {
            std::string steps;
            e2e::waitUntil(
                [&] {
                    steps = stepsReceived(*c->app, child, folder, tag);
                    return std::count(steps.begin(), steps.end(), ',') >= 5;
                },
                30);
            EXPECT_EQ(steps, estest::kFileSteps) << tag;
        }
    }
}
