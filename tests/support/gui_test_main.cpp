// Runs GoogleTest programs with a window inside a real toolkit application.
#include "tests/support/toolkit.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Listing needs no display, so ctest can discover the tests anywhere.
    if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
    if (!test_support::start_toolkit(argc, argv)) return 2;
    const int rc = RUN_ALL_TESTS();
    test_support::stop_toolkit();
    // Scripted searches left waiting are abandoned, as in the program.
    std::fflush(nullptr);
    std::quick_exit(rc);
}
