// The halftone screen: the threshold matrix and the per-pixel decision. The tile walks that use
// them are in tile_ops/ (the plain one in plain_walk.cpp).
//
// The decision is defined in IEEE double arithmetic (v = D * (A / 255.0), black when T <= v),
// but the library never does that arithmetic at run time: a 32-bit x87 build would round it
// with excess precision, and a host thread running with another rounding mode would move
// some results. Instead the rounded products are evaluated once, at compile time, by an
// exact integer model of round-to-nearest-even double arithmetic, and the run-time decision
// is an integer comparison. The outcome is then the same on every compiler and target and in
// every floating-point environment.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

namespace dotw {

constexpr int kTileSide = 64;
constexpr int kTilePixels = kTileSide * kTileSide;
constexpr int kScreenSide = 16;

// The 16 x 16 clustered-dot screen, row by row. Values 1..255, 128 twice, no 0.
inline constexpr std::uint8_t screen_thresholds[kScreenSide][kScreenSide] = {
    {252, 244, 220, 188, 82, 46, 22, 8, 4, 12, 36, 68, 174, 210, 234, 248},
    {240, 228, 204, 164, 102, 62, 32, 20, 16, 28, 52, 92, 154, 194, 224, 236},
    {216, 200, 184, 148, 118, 88, 60, 44, 40, 56, 72, 108, 138, 168, 196, 212},
    {180, 160, 144, 132, 128, 116, 100, 80, 76, 96, 112, 124, 128, 140, 156, 176},
    {73, 93, 109, 121, 131, 143, 159, 179, 183, 163, 147, 135, 125, 113, 97, 77},
    {37, 53, 69, 105, 137, 171, 199, 215, 219, 203, 187, 151, 119, 85, 57, 41},
    {13, 25, 49, 89, 153, 193, 227, 239, 243, 231, 207, 167, 103, 63, 29, 17},
    {1, 9, 33, 65, 173, 209, 233, 251, 255, 247, 223, 191, 83, 47, 23, 5},
    {3, 11, 35, 67, 175, 211, 235, 249, 253, 245, 221, 189, 81, 45, 21, 7},
    {15, 27, 51, 91, 155, 195, 225, 237, 241, 229, 205, 165, 101, 61, 31, 19},
    {39, 55, 71, 107, 139, 169, 197, 213, 217, 201, 185, 149, 117, 87, 59, 43},
    {75, 95, 111, 123, 129, 141, 157, 177, 181, 161, 145, 133, 127, 115, 99, 79},
    {182, 162, 146, 134, 126, 114, 98, 78, 74, 94, 110, 122, 130, 142, 158, 178},
    {218, 202, 186, 150, 120, 86, 58, 42, 38, 54, 70, 106, 136, 170, 198, 214},
    {242, 230, 206, 166, 104, 64, 30, 18, 14, 26, 50, 90, 152, 192, 226, 238},
    {254, 246, 222, 190, 84, 48, 24, 6, 2, 10, 34, 66, 172, 208, 232, 250},
};

// Threshold of tile pixel n: the matrix repeats four times across and down each tile.
constexpr int threshold_at(int n) {
    return screen_thresholds[(n / kTileSide) % kScreenSide][(n % kTileSide) % kScreenSide];
}

namespace detail {

// A positive double as an integer significand m (2^52 <= m < 2^53) times 2^-scale.
struct ScaledDouble {
    std::uint64_t significand;
    int scale;
};

// A / 255.0 rounded to nearest double, for coverage A in 1..255. 255 is odd, so the exact
// quotient is never halfway between two doubles and plain round-half-up is exact. The quotient
// lies in (2^-8, 1], so the scale is 52 to 60.
constexpr ScaledDouble coverage_quotient(int coverage) {
    const std::uint64_t a = static_cast<std::uint64_t>(coverage);
    int scale = 52;
    while (((a << scale) / 255u) < (std::uint64_t{1} << 52)) {
        ++scale;
    }
    const std::uint64_t numerator = a << scale;
    std::uint64_t m = numerator / 255u;
    if (2u * (numerator % 255u) > 255u) {
        ++m;
    }
    if (m == (std::uint64_t{1} << 53)) {  // rounded up to the next power of two
        m >>= 1;
        --scale;
    }
    return {m, scale};
}

// floor(D * q) where the product is rounded to nearest double, ties to even. The compiler
// evaluates 65,280 of these, so it is a few statements and no loop.
constexpr int floor_of_rounded_product(int darkness, ScaledDouble q) {
    const std::uint64_t product = static_cast<std::uint64_t>(darkness) * q.significand;  // < 2^61
    // How many low bits do not fit the 53 of a double: the bit length of product >> 53 (< 256).
    const std::uint64_t top = product >> 53;
    const int excess = (top >= 1u) + (top >= 2u) + (top >= 4u) + (top >= 8u) + (top >= 16u) +
                       (top >= 32u) + (top >= 64u) + (top >= 128u);
    // Rounding to a multiple of 2^excess, ties to even, is floor((product + bias) / 2^excess)
    // times 2^excess with this bias: below half it never carries, above half it always does, and
    // at exactly half only when the kept part is odd. Since scale >= 52 > excess, the floor of
    // the rounded product over 2^scale is then a single shift.
    const std::uint64_t bias =
        excess == 0 ? 0u : (std::uint64_t{1} << (excess - 1)) - 1u + ((product >> excess) & 1u);
    return static_cast<int>((product + bias) >> q.scale);
}

// One coverage's row of the table, indexed by darkness. It converts to a pointer to its first
// byte, so a row reads like a plain byte array: level[A][D].
struct DotLevelRow {
    std::uint8_t by_darkness[256];
    constexpr operator const std::uint8_t*() const { return by_darkness; }
};

// Coverage 0 is never decided; its row is 0.
constexpr DotLevelRow make_dot_level_row(int coverage) {
    DotLevelRow row{};
    if (coverage == 0) return row;
    const ScaledDouble q = coverage_quotient(coverage);
    for (int darkness = 0; darkness < 256; ++darkness)
        row.by_darkness[darkness] =
            static_cast<std::uint8_t>(floor_of_rounded_product(darkness, q));
    return row;
}

// Each row is a constant of its own, so no single constant evaluation has to cover all 65,536
// entries: the limits compilers put on one evaluation are far away whatever they count.
template <int Coverage>
inline constexpr DotLevelRow dot_level_row = make_dot_level_row(Coverage);

struct DotLevelTable {
    // level[A][D]: the integer part of the dot value; a pixel is black when T <= level.
    DotLevelRow level[256];
};

template <int... Coverage>
constexpr DotLevelTable assemble_dot_level_table(std::integer_sequence<int, Coverage...>) {
    return {{dot_level_row<Coverage>...}};
}

}  // namespace detail

// Integer part of the dot value D * (A / 255.0) for every coverage A and darkness D.
inline constexpr detail::DotLevelTable dot_levels =
    detail::assemble_dot_level_table(std::make_integer_sequence<int, 256>{});

// Known awkward pairs of the double arithmetic, checked where the table is made.
static_assert(dot_levels.level[147][85] == 48, "85 * (147/255.0) rounds to just below 49");
static_assert(dot_levels.level[33][255] == 33, "255 * (33/255.0) is exactly 33");
static_assert(dot_levels.level[255][255] == 255 && dot_levels.level[255][0] == 0, "full cover");
static_assert(dot_levels.level[1][255] == 1, "full darkness at coverage 1 gives 1");

constexpr int luminance_grey(const std::uint8_t* pixel) { return pixel[0]; }

// Pixel bytes are blue, green, red; the weights add up to 256 so a neutral grey keeps its level.
constexpr int luminance_bgr(const std::uint8_t* pixel) {
    return (77 * pixel[2] + 150 * pixel[1] + 29 * pixel[0]) >> 8;
}

constexpr int luminance(const std::uint8_t* pixel, int channels) {
    return channels == 1 ? luminance_grey(pixel) : luminance_bgr(pixel);
}

// The per-pixel decision for a covered pixel (coverage 1..255).
constexpr bool is_black_dot(int threshold, int luminance_value, int coverage) {
    return threshold <= dot_levels.level[coverage][255 - luminance_value];
}

// Address of pixel n in a buffer with the given byte stride.
template <typename Byte>
constexpr Byte* pixel_at(Byte* base, int n, std::int32_t stride) {
    return base + static_cast<std::ptrdiff_t>(n) * stride;
}

}  // namespace dotw
