#include <gtest/gtest.h>

#include "E2EService.h"

int main(int argc, char** argv) {
    int rc = e2e::prepare(argc, argv);
    if (rc >= 0)
        return rc;
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
