// The screen's own pieces: the matrix, the walk's thresholds, the luminance and the dot-level
// table that stands in for run-time double arithmetic.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <iostream>

#include "halftone_screen/screen.hpp"
#include "support/reference_model.hpp"

TEST(Screen, MatrixMatchesTheReferenceCopyAndHoldsEveryLevel) {
    std::array<int, 257> seen{};
    for (int r = 0; r < 16; ++r) {
        for (int c = 0; c < 16; ++c) {
            EXPECT_EQ(dotw::screen_thresholds[r][c], ref::kMatrix[r][c]) << r << "," << c;
            ++seen[dotw::screen_thresholds[r][c]];
        }
    }
    EXPECT_EQ(seen[0], 0);
    EXPECT_EQ(seen[128], 2);
    EXPECT_EQ(std::count(seen.begin() + 1, seen.begin() + 256, 1), 254);
}

TEST(Screen, ThresholdPhaseRepeatsAcrossAndDownTheTile) {
    struct Case {
        int n, expected;
    };
    const Case cases[] = {{0, 252},         {16, 252},        {64, 240},      {7 * 64, 1},
                          {7 * 64 + 48, 1}, {15 * 64 + 8, 2}, {16 * 64, 252}, {4095, 250}};
    for (const auto& c : cases) EXPECT_EQ(dotw::threshold_at(c.n), c.expected) << "pixel " << c.n;
    for (int n = 0; n < 4096; ++n) ASSERT_EQ(dotw::threshold_at(n), ref::threshold(n));
}

TEST(Screen, LuminanceWeightsBlueGreenRed) {
    struct Case {
        std::uint8_t bgr[3];
        int expected;
    };
    const Case cases[] = {{{0, 0, 255}, 76},      {{255, 0, 0}, 28}, {{0, 255, 0}, 149},
                          {{255, 255, 255}, 255}, {{0, 0, 0}, 0},    {{37, 37, 37}, 37}};
    for (const auto& c : cases) EXPECT_EQ(dotw::luminance_bgr(c.bgr), c.expected);
    for (int g = 0; g < 256; ++g) {
        const std::uint8_t px[3] = {std::uint8_t(g), std::uint8_t(g), std::uint8_t(g)};
        ASSERT_EQ(dotw::luminance_bgr(px), g) << "a neutral grey keeps its level";
    }
}

// Every darkness/coverage pair against every threshold: the table must decide exactly as the
// double arithmetic does.
TEST(Screen, DotLevelTableAgreesWithDoubleArithmeticForAllPairs) {
    long decisions = 0, mismatches = 0, off_exact_quotient = 0;
    for (int a = 1; a < 256; ++a) {
        for (int d = 0; d < 256; ++d) {
            for (int t = 1; t <= 255; ++t) {
                const bool lib = dotw::is_black_dot(t, 255 - d, a);
                const bool model = ref::black(t, 255 - d, a);
                ++decisions;
                if (lib != model) ++mismatches;
            }
            if (dotw::dot_levels.level[a][d] != d * a / 255) ++off_exact_quotient;
        }
    }
    EXPECT_EQ(mismatches, 0);
    // Pairs where the double result sits just below an integer the exact quotient reaches:
    // the reason the rule cannot be replaced by D * A / 255 in integers.
    EXPECT_GT(off_exact_quotient, 0);
    std::cout << "[ figures ] " << decisions << " decisions checked, " << off_exact_quotient
              << " pairs differ from the exact integer quotient\n";
}
