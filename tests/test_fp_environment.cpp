// The result must not depend on the calling thread's rounding mode, and the library must
// leave that mode as it found it.
#include <gtest/gtest.h>

#include <cfenv>
#include <vector>

#include "support/plugin_api.hpp"
#include "support/tile_cases.hpp"

using namespace testing_support;

TEST(FloatingPointEnvironment, EveryRoundingModeGivesTheSameResults) {
    const int saved = std::fegetround();
    ASSERT_EQ(std::fesetround(FE_TONEAREST), 0);
    const auto nearest = run_pair_sweep(plugin());
    struct Mode {
        int mode;
        const char* name;
    };
    const Mode modes[] = {{FE_DOWNWARD, "downward"},
                          {FE_UPWARD, "upward"},
                          {FE_TOWARDZERO, "toward zero"},
                          {FE_TONEAREST, "nearest"}};
    for (const auto& m : modes) {
        ASSERT_EQ(std::fesetround(m.mode), 0) << m.name;
        const auto got = run_pair_sweep(plugin());
        const int after = std::fegetround();
        std::fesetround(FE_TONEAREST);
        EXPECT_EQ(after, m.mode) << "the library changed the rounding mode";
        EXPECT_TRUE(got == nearest) << "results differ when rounding " << m.name;
    }
    std::fesetround(saved);
}

TEST(FloatingPointEnvironment, RandomTilesAreTheSameInEveryRoundingMode) {
    Rng rng(0xFE);
    std::vector<BlendCase> blends;
    std::vector<MergeCase> merges;
    for (int i = 0; i < 200; ++i) {
        blends.push_back(random_blend_case(rng, Layout::separate));
        merges.push_back(random_merge_case(rng, Layout::separate));
    }
    auto expect_b = blends;
    auto expect_m = merges;
    for (auto& c : expect_b) run_reference(c);
    for (auto& c : expect_m) run_reference(c);
    for (int mode : {FE_DOWNWARD, FE_UPWARD, FE_TOWARDZERO}) {
        auto got_b = blends;
        auto got_m = merges;
        ASSERT_EQ(std::fesetround(mode), 0);
        for (auto& c : got_b) run_plugin(plugin(), c);
        for (auto& c : got_m) run_plugin(plugin(), c);
        std::fesetround(FE_TONEAREST);
        for (std::size_t i = 0; i < blends.size(); ++i) {
            ASSERT_EQ(got_b[i].arena, expect_b[i].arena)
                << "mode " << mode << " " << got_b[i].describe();
            ASSERT_EQ(got_m[i].arena, expect_m[i].arena)
                << "mode " << mode << " " << got_m[i].describe();
        }
    }
}
