// Constant forms of the screen that the vector kernels compare against.
#pragma once

#include <cstdint>

#include "halftone_screen/screen.hpp"

namespace dotw::vector_tables {

// For fully covered pixels, where the dot value is exactly the darkness D and a pixel is white
// iff D < T, that is iff its luminance L >= 256 - T:
//   grey_white_from: 256 - T, compared with the grey byte (T >= 1, so it fits a byte);
//   sum_white_above: 256 * (256 - T) - 1, compared with the luminance sum
//                    29 B + 150 G + 77 R = 256 L + remainder, before the shift.
struct FullCoverage {
    alignas(32) std::uint8_t grey_white_from[kScreenSide][kScreenSide];
    alignas(32) std::int32_t sum_white_above[kScreenSide][kScreenSide];
};
constexpr FullCoverage make_full_coverage() {
    FullCoverage t{};
    for (int r = 0; r < kScreenSide; ++r)
        for (int c = 0; c < kScreenSide; ++c) {
            const int threshold = screen_thresholds[r][c];
            t.grey_white_from[r][c] = static_cast<std::uint8_t>(256 - threshold);
            t.sum_white_above[r][c] = 256 * (256 - threshold) - 1;
        }
    return t;
}
inline constexpr FullCoverage full_coverage = make_full_coverage();

// For the general decision of mixed steps: 255 T + 1 per cell (at most 65026, a 16-bit lane),
// from which one saturating subtraction of x = D * A tells black, tie and white apart (the tie
// trick, README.md in this folder).
struct TieThresholds {
    alignas(32) std::uint16_t above[kScreenSide][kScreenSide];
};
constexpr TieThresholds make_tie_thresholds() {
    TieThresholds t{};
    for (int r = 0; r < kScreenSide; ++r)
        for (int c = 0; c < kScreenSide; ++c)
            t.above[r][c] = static_cast<std::uint16_t>(255 * screen_thresholds[r][c] + 1);
    return t;
}
inline constexpr TieThresholds tie_thresholds = make_tie_thresholds();

}  // namespace dotw::vector_tables
