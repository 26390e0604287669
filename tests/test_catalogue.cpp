// The catalogue as a host reads it, through the loader.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>

#include "support/plugin_api.hpp"

using testing_support::plugin;

TEST(Catalogue, CountIsOneOnEveryCall) {
    for (int i = 0; i < 3; ++i) EXPECT_EQ(plugin().get_blend_func_count(), 1);
}

TEST(Catalogue, KeyOfTheOneModeAndNullOutside) {
    const char* key = plugin().get_blend_func_key(0);
    ASSERT_NE(key, nullptr);
    EXPECT_STREQ(key, "dotw");
    // Both sides are pointers, so this compares addresses and not text; a fresh copy with equal
    // letters would fail.
    EXPECT_EQ(plugin().get_blend_func_key(0), key) << "the same static string every time";
    // 1 is the first index past the end, and the two extremes catch a check that tests only one
    // side.
    for (int index : {1, 2, -1, INT_MAX, INT_MIN}) {
        EXPECT_EQ(plugin().get_blend_func_key(index), nullptr) << "index " << index;
    }
}

TEST(Catalogue, DisplayNameIsTheShiftJisBytes) {
    // The closing 0x00 is part of the array, so the memcmp below covers 17 bytes: the 16 of the
    // name and its terminator.
    static const unsigned char expected[] = {0x36, 0x30, 0x30, 0x64, 0x70, 0x69, 0x20, 0x35, 0x30,
                                             0x90, 0xFC, 0x20, 0x8D, 0x95, 0x94, 0x92, 0x00};
    const char* name = plugin().get_blend_func_name(0);
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(std::memcmp(name, expected, sizeof expected), 0);
    EXPECT_EQ(std::strlen(name), 16u);
    EXPECT_EQ(plugin().get_blend_func_name(0), name);
}

TEST(Catalogue, NameOutsideIsOneEmptyStringNeverNull) {
    const char* first = plugin().get_blend_func_name(1);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first[0], '\0');
    // Compared by address, so each index outside must give the very pointer that index 1 gave.
    for (int index : {1, 7, -1, INT_MAX, INT_MIN}) {
        const char* name = plugin().get_blend_func_name(index);
        ASSERT_NE(name, nullptr) << "index " << index;
        EXPECT_EQ(name, first) << "index " << index;
    }
}
