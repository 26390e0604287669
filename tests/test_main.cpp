#include <gtest/gtest.h>

#include "support/plugin_api.hpp"

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    testing_support::plugin();  // fail fast if the library cannot be loaded
    return RUN_ALL_TESTS();
}
