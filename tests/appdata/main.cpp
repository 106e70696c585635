// Runs the tests with the service socket and the temporary folder redirected to folders of
// this run. End-to-end tests re-run this program from a root-owned bundle (see E2EService).

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include <string>

#include "../xpc/E2EService.h"
#include "TestDirs.h"
#include "foundation/Settings.h"

int feederMain(int argc, char** argv);

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "--feeder")
        return feederMain(argc, argv);
    int rc = e2e::prepare(argc, argv);
    if (rc >= 0)
        return rc;
    const std::string run = testdirs::make("run");
    ns::Settings::shared().setSocketDir(run + "/sock");
    mkdir((run + "/tmp").c_str(), 0700);
    ns::Settings::shared().setTmpRoot(run + "/tmp");
    ::testing::InitGoogleTest(&argc, argv);
    int result = RUN_ALL_TESTS();
    testdirs::remove(run);
    // The app's client lives for the whole run and keeps reconnecting; like the app, the tests
    // end without running static destructors under its feet.
    std::fflush(nullptr);
    _exit(result);
}
