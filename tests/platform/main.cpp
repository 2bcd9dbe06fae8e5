#include "platform/https_client.h"

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    // As in the program: libcurl is set up before any thread starts.
    platform::https::global_init();
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
