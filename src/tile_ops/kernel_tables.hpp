// Constant tables shared by the vector kernels: pixel masks widened to the bytes they cover.
#pragma once

#include <cstdint>

namespace dotw::kernel_tables {

// Mask bits of 16 pixels spread over their 48 bytes at stride 3, one table per 16-byte
// vector: vector v holds bytes 16v..16v+15, which belong to pixels 5v..5v+5.
struct Spread3 {
    alignas(16) std::uint8_t bytes[3][64][16];
};
constexpr Spread3 make_spread3() {
    Spread3 t{};
    for (int v = 0; v < 3; ++v)
        for (int m = 0; m < 64; ++m)
            for (int i = 0; i < 16; ++i) {
                const int pixel = (16 * v + i) / 3;
                t.bytes[v][m][i] = ((m >> (pixel - 5 * v)) & 1) ? 0xFF : 0;
            }
    return t;
}
inline constexpr Spread3 spread3 = make_spread3();

// Four mask bits widened to four 32-bit pixel lanes: all four bytes, the three colour bytes,
// and for merge's output the value of a covered pixel ([paper x3, 0xFF] by paper and cover bits).
struct Widen4 {
    alignas(16) std::uint32_t all[16][4];
    alignas(16) std::uint32_t colour[16][4];
    alignas(16) std::uint32_t covered_value[256][4];
};
constexpr Widen4 make_widen4() {
    Widen4 t{};
    for (int m = 0; m < 16; ++m)
        for (int k = 0; k < 4; ++k) {
            t.all[m][k] = ((m >> k) & 1) ? 0xFFFFFFFFu : 0u;
            t.colour[m][k] = ((m >> k) & 1) ? 0x00FFFFFFu : 0u;
        }
    for (int i = 0; i < 256; ++i)
        for (int k = 0; k < 4; ++k) {
            const bool paper = (i >> k) & 1, covered = (i >> (4 + k)) & 1;
            t.covered_value[i][k] = (paper ? 0x00FFFFFFu : 0u) | (covered ? 0xFF000000u : 0u);
        }
    return t;
}
inline constexpr Widen4 widen4 = make_widen4();

}  // namespace dotw::kernel_tables
