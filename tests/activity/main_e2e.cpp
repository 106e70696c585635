/*
 * Lets one binary play several roles: each helper mode is tried first and returns its own exit
 * code, and the tests run only when none of them applies.
 */
#include <gtest/gtest.h>

#include <string>

#include "E2EService.h"
#include "RecordingApp.h"

int runAppChild(const char* socketDir);
int runActivityScript(const char* folder);

int main(int argc, char** argv) {
    if (int rc = recording::RecordingApp::main(argc, argv); rc >= 0)
        return rc;
    if (argc > 2 && std::string(argv[1]) == "--app-child")
        return runAppChild(argv[2]);
    if (argc > 2 && std::string(argv[1]) == "--activity-script")
        return runActivityScript(argv[2]);
    // A negative result means carry on to the tests.
    int rc = e2e::prepare(argc, argv);
    if (rc >= 0)
        return rc;
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
