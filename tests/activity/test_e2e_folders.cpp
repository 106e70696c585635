// The temporary folders of the service and the app when another user made their predictable names first:
// recording goes on as before.

#include <dirent.h>
#include <sys/stat.h>

#include <thread>

#include "ActivityE2E.h"
#include "RecordingApp.h"

using namespace activity_e2e;

namespace {

constexpr uid_t kOtherUser = 4242; // a user that is not root (and owns nothing else)

} // namespace

// The folders "tarvex-0" of the service's and the app's temporary roots were made beforehand by another user:
// a burst of opens during which the app reads nothing for a while reaches the app's store whole, none lost, and
// the store lies in a private folder of the app's beside the taken one.
TEST_F(Activity, FoldersThatAnotherUserMadeBeforehandChangeNothingOfTheRecording) {
    if (OCUtil::tryNewEsClient() != 0)
        GTEST_SKIP() << "the live event sources are not available here";
    const std::string appRoot = dir + "/tmp";
    ASSERT_EQ(mkdir(appRoot.c_str(), 0700), 0);
    for (const std::string& taken : {dir + "/tarvex-0", appRoot + "/tarvex-0"}) {
        ASSERT_EQ(mkdir(taken.c_str(), 0700), 0);
        ASSERT_EQ(chown(taken.c_str(), kOtherUser, kOtherUser), 0);
    }
    startService(false);
    recording::RecordingApp app;
    ASSERT_TRUE(app.start(dir + "/sock", appRoot)) << service->log();
    const std::string file = dir + "/opened";
    ::close(::open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
    // A burst of 200,000 opens; the app reads nothing from its start until what waits for it goes to a file
    // of the service's, for 3 s at most (within the link's stall limit).
    constexpr int64_t kOpens = 200000;
    recording::Opener opener(file, kOpens, 0);
    ASSERT_GT(opener.pid(), 0);
    app.pause();
    bool spilled = false;
    std::thread stall([&] {
        const auto until = std::chrono::steady_clock::now() + 3s;
        while (!spilled && std::chrono::steady_clock::now() < until) {
            spilled = service->log().find("temporary files go to " + dir + "/tarvex-0-") != std::string::npos;
            std::this_thread::sleep_for(10ms);
        }
        app.resume();
    });
    const double took = opener.run();
    stall.join();
    ASSERT_GE(took, 0);
    const auto c = app.waitFor(opener.pid(), file, kOpens);
    EXPECT_EQ(c.opens, kOpens);
    EXPECT_EQ(c.lost, 0u);
    // The app's store lies in a folder of its own beside the taken one.
    bool stored = false;
    if (DIR* d = opendir(appRoot.c_str())) {
        while (dirent* e = readdir(d)) {
            struct stat st {};
            const std::string store = appRoot + "/" + e->d_name + "/cn.morvane.Tarvex/0";
            stored = stored || (std::string(e->d_name).rfind("tarvex-0-", 0) == 0 && stat(store.c_str(), &st) == 0);
        }
        closedir(d);
    }
    EXPECT_TRUE(stored);
    struct stat taken {};
    ASSERT_EQ(stat((dir + "/tarvex-0").c_str(), &taken), 0);
    EXPECT_EQ(taken.st_uid, kOtherUser);
}
