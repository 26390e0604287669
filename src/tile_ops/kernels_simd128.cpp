// WebAssembly SIMD128 kernels, for the web module built with -msimd128: 16 pixels to a vector,
// one screen row's worth of thresholds. Steps and decision are those of the x86 kernels
// (kernels_ssse3.cpp): uncovered steps need no decision, fully covered ones no coverage
// product, mixed ones the general decision x = D * A against 255 T + 1, with the screen's exact
// table for the rare ties below full coverage.
//
// The colour layouts first reduce 16 pixels to their luminance bytes: 29 B + 150 G + 77 R is at
// most 65,280 and fits an unsigned 16-bit lane, so the sum and its shift by 8 are exact. From
// there colour and grey take the same decision.
//
// Memory. Loads lie inside the bytes the call was given: a colour step reads exactly the
// 48 bytes of its 16 pixels at stride 3, and 64 bytes at stride 4, where the last step reads a
// copy of its source (its last pixel has no fourth byte inside the buffer). blend stores only
// the colour bytes of covered pixels: whole vectors where every byte they cover is one of
// those (grey and stride 3, all 16 pixels covered), narrow stores per pixel everywhere else;
// never a fourth byte, never an uncovered pixel. merge writes every byte of its packed output.
//
// This file alone is built with SIMD128 enabled (dotw_core_simd128). It uses no inline function
// of the shared headers.
#include "tile_ops/kernels.hpp"

#if DOTW_HAVE_SIMD128 && defined(__wasm_simd128__)

#include <wasm_simd128.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "halftone_screen/screen.hpp"
#include "tile_ops/step_driver.hpp"
#include "tile_ops/vector_tables.hpp"

namespace dotw::simd128 {

namespace {

constexpr int kStep = 16;

inline v128_t load(const void* p) { return wasm_v128_load(p); }
inline void store(void* p, v128_t v) { wasm_v128_store(p, v); }

// Screen row of colour step s: four steps to a tile row of 64 pixels.
inline int step_row(int s) { return (s / 4) % kScreenSide; }

inline bool all_zero(v128_t v) { return !wasm_v128_any_true(v); }
inline bool all_ones(v128_t v) { return !wasm_v128_any_true(wasm_v128_not(v)); }
// A vector with bytes both below and above 128 is neither all 0 nor all 255.
inline bool signs_say_mixed(v128_t v) {
    const std::uint32_t signs = wasm_i8x16_bitmask(v);
    return signs != 0 && signs != 0xFFFF;
}

// Lanes where x == 255 T below full coverage: the exact table decides (0xFF black, 0 white).
__attribute__((noinline)) v128_t decide_exactly(v128_t black, std::uint32_t lanes, v128_t darkness,
                                                v128_t coverage, int row) {
    alignas(16) std::uint8_t k[16];
    alignas(16) std::uint8_t a[16];
    alignas(16) std::uint8_t d[16];
    store(k, black);
    store(a, coverage);
    store(d, darkness);
    for (int i = 0; i < 16; ++i) {
        if ((lanes >> i) & 1u) {
            const bool is_black = screen_thresholds[row][i] <= dot_levels.level[a[i]][d[i]];
            k[i] = is_black ? 0xFF : 0;
        }
    }
    return load(k);
}

// Ink mask (0xFF black) of 16 pixels from their darkness bytes and coverage; 0 wherever the
// coverage is 0 (x = 0 is below every 255 T).
inline v128_t decide(v128_t darkness, v128_t coverage, int row) {
    const v128_t x_lo = wasm_u16x8_extmul_low_u8x16(darkness, coverage);
    const v128_t x_hi = wasm_u16x8_extmul_high_u8x16(darkness, coverage);
    // u = (255 T + 1) - x, saturated: 0 black, 1 a tie, more white. The signed narrowing keeps
    // 0 and 1 and takes every larger u to 2..127 or (from the sign) 0x80, both above 1
    // unsigned. A tie counts as black, right at full coverage (D == T there); the other ties
    // go to the exact table.
    const v128_t u = wasm_i8x16_narrow_i16x8(
        wasm_u16x8_sub_sat(load(&vector_tables::tie_thresholds.above[row][0]), x_lo),
        wasm_u16x8_sub_sat(load(&vector_tables::tie_thresholds.above[row][8]), x_hi));
    const v128_t one = wasm_i8x16_splat(1);
    const v128_t black = wasm_u8x16_le(u, one);
    const std::uint32_t ties = wasm_i8x16_bitmask(wasm_i8x16_eq(u, one));
    if (ties == 0) return black;
    const std::uint32_t lanes =
        ties & ~wasm_i8x16_bitmask(wasm_i8x16_eq(coverage, wasm_i8x16_splat(-1)));
    if (lanes == 0) return black;
    return decide_exactly(black, lanes, darkness, coverage, row);
}

// Fully covered pixels: white (0xFF) iff the luminance L >= 256 - T.
inline v128_t white_full(v128_t lum, int row) {
    return wasm_u8x16_ge(lum, load(vector_tables::full_coverage.grey_white_from[row]));
}

// Paper (0xFF) or ink (0) for 16 covered or uncovered pixels of luminance `lum`; uncovered
// pixels come out as ink, and the caller leaves or replaces them.
inline v128_t paper_mixed(v128_t lum, v128_t coverage, int row) {
    const v128_t covered = wasm_v128_not(wasm_i8x16_eq(coverage, wasm_i8x16_splat(0)));
    return wasm_v128_andnot(covered, decide(wasm_v128_not(lum), coverage, row));
}

inline std::uint32_t covered_bits(v128_t coverage) {
    return ~wasm_i8x16_bitmask(wasm_i8x16_eq(coverage, wasm_i8x16_splat(0))) & 0xFFFFu;
}

// Luminance bytes of 16 colour pixels at stride 3 (48 bytes) or 4 (64 bytes).
template <int stride>
inline v128_t luminance16(const std::uint8_t* p) {
    v128_t b, g, r;
    if constexpr (stride == 4) {
        const v128_t v0 = load(p), v1 = load(p + 16), v2 = load(p + 32), v3 = load(p + 48);
        // Channel c of pixels 0-7 and 8-15, then of all 16.
        const auto channel = [&](auto c) {
            constexpr int k = decltype(c)::value;
            const v128_t lo = wasm_i8x16_shuffle(v0, v1, k, k + 4, k + 8, k + 12, k + 16, k + 20,
                                                 k + 24, k + 28, 0, 0, 0, 0, 0, 0, 0, 0);
            const v128_t hi = wasm_i8x16_shuffle(v2, v3, k, k + 4, k + 8, k + 12, k + 16, k + 20,
                                                 k + 24, k + 28, 0, 0, 0, 0, 0, 0, 0, 0);
            return wasm_i64x2_shuffle(lo, hi, 0, 2);
        };
        b = channel(std::integral_constant<int, 0>{});
        g = channel(std::integral_constant<int, 1>{});
        r = channel(std::integral_constant<int, 2>{});
    } else {
        const v128_t v0 = load(p), v1 = load(p + 16), v2 = load(p + 32);
        // Channel c: bytes c, c+3, ..., c+45 of the 48; pixels 0-10 (or fewer) from v0 and v1,
        // the rest from v2.
        const auto channel = [&](auto c) {
            constexpr int k = decltype(c)::value;
            // Pixels whose byte lies in v0..v1 (offset < 32): indices k + 3 i < 32.
            const v128_t first = wasm_i8x16_shuffle(
                v0, v1, k, k + 3, k + 6, k + 9, k + 12, k + 15, k + 18, k + 21, k + 24, k + 27,
                (k + 30) < 32 ? k + 30 : 0, 0, 0, 0, 0, 0);
            // Bytes from v2: pixel i has offset k + 3 i - 32 there.
            return wasm_i8x16_shuffle(first, v2, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9,
                                      (k + 30) < 32 ? 10 : k + 30 - 32 + 16, k + 33 - 32 + 16,
                                      k + 36 - 32 + 16, k + 39 - 32 + 16, k + 42 - 32 + 16,
                                      k + 45 - 32 + 16);
        };
        b = channel(std::integral_constant<int, 0>{});
        g = channel(std::integral_constant<int, 1>{});
        r = channel(std::integral_constant<int, 2>{});
    }
    const auto sum = [](v128_t lo_b, v128_t lo_g, v128_t lo_r) {
        return wasm_u16x8_shr(
            wasm_i16x8_add(wasm_i16x8_add(wasm_i16x8_mul(lo_b, wasm_i16x8_splat(29)),
                                          wasm_i16x8_mul(lo_g, wasm_i16x8_splat(150))),
                           wasm_i16x8_mul(lo_r, wasm_i16x8_splat(77))),
            8);
    };
    const v128_t lo = sum(wasm_u16x8_extend_low_u8x16(b), wasm_u16x8_extend_low_u8x16(g),
                          wasm_u16x8_extend_low_u8x16(r));
    const v128_t hi = sum(wasm_u16x8_extend_high_u8x16(b), wasm_u16x8_extend_high_u8x16(g),
                          wasm_u16x8_extend_high_u8x16(r));
    return wasm_u8x16_narrow_i16x8(lo, hi);
}

// Lowest set bit's index.
inline unsigned lowest_bit(std::uint32_t m) { return static_cast<unsigned>(__builtin_ctz(m)); }

// blend's stores for 16 pixels: the colour bytes of the pixels whose bit is set in `covered`
// take the pixel's byte of `value` (0 ink, 255 paper); no other byte is stored. Packed layouts
// with all 16 pixels covered take whole vectors, every byte of which is such a colour byte.
template <int stride>
DOTW_STEP void store_covered(std::uint8_t* d, v128_t value, std::uint32_t covered) {
    if constexpr (stride == 1) {
        if (covered == 0xFFFF) return store(d, value);
    } else if constexpr (stride == 3) {
        if (covered == 0xFFFF) {
            store(d, wasm_i8x16_shuffle(value, value, 0, 0, 0, 1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4,
                                        5));
            store(d + 16, wasm_i8x16_shuffle(value, value, 5, 5, 6, 6, 6, 7, 7, 7, 8, 8, 8, 9, 9,
                                             9, 10, 10));
            store(d + 32, wasm_i8x16_shuffle(value, value, 10, 11, 11, 11, 12, 12, 12, 13, 13, 13,
                                             14, 14, 14, 15, 15, 15));
            return;
        }
    }
    alignas(16) std::uint8_t bytes[16];
    store(bytes, value);
    while (covered != 0) {
        const unsigned i = lowest_bit(covered);
        covered &= covered - 1;
        std::uint8_t* px = d + i * unsigned(stride);
        if constexpr (stride == 1) {
            *px = bytes[i];
        } else {
            const std::uint16_t two = static_cast<std::uint16_t>(bytes[i] * 0x0101u);
            std::memcpy(px, &two, 2);
            px[2] = bytes[i];
        }
    }
}

// Every pixel of 16 covered at stride 4: two narrow stores a pixel (bytes 0-1 and byte 2), none
// on the fourth byte.
template <int j>
DOTW_STEP void store_pixel4(std::uint8_t* d, v128_t spread) {
    wasm_v128_store16_lane(d + 4 * (j % 4), spread, 2 * (j % 4));
    wasm_v128_store8_lane(d + 4 * (j % 4) + 2, spread, 4 * (j % 4) + 2);
}
template <int k>
DOTW_STEP void store_four_pixels4(std::uint8_t* d, v128_t value) {
    constexpr int q = 4 * k;
    const v128_t spread = wasm_i8x16_shuffle(value, value, q, q, q, q, q + 1, q + 1, q + 1, q + 1,
                                             q + 2, q + 2, q + 2, q + 2, q + 3, q + 3, q + 3, q + 3);
    std::uint8_t* at = d + 16 * k;
    store_pixel4<0>(at, spread);
    store_pixel4<1>(at, spread);
    store_pixel4<2>(at, spread);
    store_pixel4<3>(at, spread);
}
DOTW_STEP void store_all4(std::uint8_t* d, v128_t value) {
    store_four_pixels4<0>(d, value);
    store_four_pixels4<1>(d, value);
    store_four_pixels4<2>(d, value);
    store_four_pixels4<3>(d, value);
}

// Grey steps are a whole tile row, four vectors under one screen row: one look at the coverage
// and one set of thresholds serve 64 pixels.
constexpr int kGreyStep = 64;

inline Cover classify(v128_t any, v128_t all) {
    if (all_zero(any)) return Cover::none;
    if (all_ones(all)) return Cover::full;
    return Cover::mixed;
}
inline Cover grey_cover(const std::uint8_t* a) {
    const v128_t c0 = load(a);
    if (signs_say_mixed(c0)) return Cover::mixed;
    const v128_t c1 = load(a + 16), c2 = load(a + 32), c3 = load(a + 48);
    return classify(wasm_v128_or(wasm_v128_or(c0, c1), wasm_v128_or(c2, c3)),
                    wasm_v128_and(wasm_v128_and(c0, c1), wasm_v128_and(c2, c3)));
}
// The zero test first, so that a run of uncovered steps costs one test a step.
inline Cover colour_cover(const std::uint8_t* a) {
    const v128_t c = load(a);
    if (all_zero(c)) return Cover::none;
    if (signs_say_mixed(c)) return Cover::mixed;
    return all_ones(c) ? Cover::full : Cover::mixed;
}

DOTW_STEP void blend_grey_step(Cover cover, int s, std::uint8_t* d, const std::uint8_t* p,
                               const std::uint8_t* a) {
    const int row = s % kScreenSide;
    switch (cover) {
        case Cover::none:
            return;
        case Cover::full:
            for (int h = 0; h < 4; ++h) store(d + 16 * h, white_full(load(p + 16 * h), row));
            return;
        case Cover::mixed:
            break;
    }
    for (int h = 0; h < 4; ++h) {
        const v128_t c = load(a + 16 * h);
        const std::uint32_t covered = covered_bits(c);
        if (covered == 0) continue;
        store_covered<1>(d + 16 * h, paper_mixed(load(p + 16 * h), c, row), covered);
    }
}

template <int stride>
DOTW_STEP void blend_bgr_step(Cover cover, int s, std::uint8_t* d, const std::uint8_t* p,
                              const std::uint8_t* a) {
    const int row = step_row(s);
    if (cover == Cover::none) return;
    const v128_t lum = luminance16<stride>(p);
    if (cover == Cover::full) {
        if constexpr (stride == 4)
            store_all4(d, white_full(lum, row));
        else
            store_covered<3>(d, white_full(lum, row), 0xFFFF);
        return;
    }
    const v128_t c = load(a);
    store_covered<stride>(d, paper_mixed(lum, c, row), covered_bits(c));
}

DOTW_STEP void merge_grey_step(Cover cover, int s, std::uint8_t* o, const std::uint8_t* p,
                               const std::uint8_t* b, const std::uint8_t* a,
                               const std::uint8_t* ba) {
    const int row = s % kScreenSide;
    for (int h = 0; h < 4; ++h) {
        v128_t grey, alpha;
        if (cover == Cover::none) {
            grey = load(b + 16 * h);
            alpha = load(ba + 16 * h);
        } else if (cover == Cover::full) {
            grey = white_full(load(p + 16 * h), row);
            alpha = wasm_i8x16_splat(-1);
        } else {
            const v128_t c = load(a + 16 * h);
            const v128_t covered = wasm_v128_not(wasm_i8x16_eq(c, wasm_i8x16_splat(0)));
            grey = wasm_v128_bitselect(paper_mixed(load(p + 16 * h), c, row), load(b + 16 * h),
                                       covered);
            alpha = wasm_v128_or(covered, load(ba + 16 * h));
        }
        store(o + 32 * h, wasm_i8x16_shuffle(grey, alpha, 0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21,
                                             6, 22, 7, 23));
        store(o + 32 * h + 16, wasm_i8x16_shuffle(grey, alpha, 8, 24, 9, 25, 10, 26, 11, 27, 12, 28,
                                                  13, 29, 14, 30, 15, 31));
    }
}

// The lower layer's pixels 4k..4k+3 at four bytes a pixel; the fourth byte is replaced.
template <int stride, int k>
inline v128_t lower4(const std::uint8_t* b) {
    if constexpr (stride == 4) {
        return load(b + 16 * k);
    } else {
        // 12 bytes from offset 12 k of the 48: k < 3 from one load, k == 3 from the last 16.
        if constexpr (k < 3) {
            const v128_t v = load(b + 12 * k);
            return wasm_i8x16_shuffle(v, v, 0, 1, 2, 0, 3, 4, 5, 0, 6, 7, 8, 0, 9, 10, 11, 0);
        } else {
            const v128_t v = load(b + 32);
            return wasm_i8x16_shuffle(v, v, 4, 5, 6, 0, 7, 8, 9, 0, 10, 11, 12, 0, 13, 14, 15, 0);
        }
    }
}

// Output pixels 4k..4k+3: value bytes three times and the alpha byte, where `replaced` (one
// byte a pixel) is set; the lower layer's bytes and alpha elsewhere.
template <int stride, int k>
DOTW_STEP void merge_out4(std::uint8_t* o, const std::uint8_t* b, v128_t value, v128_t alpha,
                          v128_t replaced) {
    constexpr int q = 4 * k;
    const v128_t decided =
        wasm_i8x16_shuffle(value, alpha, q, q, q, 16 + q, q + 1, q + 1, q + 1, 17 + q, q + 2,
                           q + 2, q + 2, 18 + q, q + 3, q + 3, q + 3, 19 + q);
    const v128_t take = wasm_v128_or(
        wasm_i8x16_shuffle(replaced, replaced, q, q, q, q, q + 1, q + 1, q + 1, q + 1, q + 2,
                           q + 2, q + 2, q + 2, q + 3, q + 3, q + 3, q + 3),
        wasm_i32x4_splat(static_cast<std::int32_t>(0xFF000000u)));
    store(o + 16 * k, wasm_v128_bitselect(decided, lower4<stride, k>(b), take));
}

template <int stride>
DOTW_STEP void merge_out16(std::uint8_t* o, const std::uint8_t* b, v128_t value, v128_t alpha,
                           v128_t replaced) {
    merge_out4<stride, 0>(o, b, value, alpha, replaced);
    merge_out4<stride, 1>(o, b, value, alpha, replaced);
    merge_out4<stride, 2>(o, b, value, alpha, replaced);
    merge_out4<stride, 3>(o, b, value, alpha, replaced);
}

template <int stride>
DOTW_STEP void merge_bgr_step(Cover cover, int s, std::uint8_t* o, const std::uint8_t* p,
                              const std::uint8_t* b, const std::uint8_t* a,
                              const std::uint8_t* ba) {
    const int row = step_row(s);
    const v128_t zero = wasm_i8x16_splat(0);
    switch (cover) {
        case Cover::none:
            merge_out16<stride>(o, b, zero, load(ba), zero);
            return;
        case Cover::full: {
            const v128_t ones = wasm_i8x16_splat(-1);
            merge_out16<stride>(o, b, white_full(luminance16<stride>(p), row), ones, ones);
            return;
        }
        case Cover::mixed:
            break;
    }
    const v128_t c = load(a);
    const v128_t covered = wasm_v128_not(wasm_i8x16_eq(c, zero));
    // Fourth byte: 255 where covered, the lower layer's alpha elsewhere: the bitwise or.
    merge_out16<stride>(o, b, paper_mixed(luminance16<stride>(p), c, row),
                        wasm_v128_or(covered, load(ba)), covered);
}

// blend over a whole tile, steps in order as runs of one kind (step_driver.hpp). At stride 4
// the last step's loads would reach one byte past the last pixel's colour bytes: that step reads
// a copy of its source, and stores into dst itself (its stores are narrow).
template <std::size_t kStepPixels, std::size_t kStride, typename Classify, typename Step>
DOTW_STEP void blend_walk(std::uint8_t* dst, const std::uint8_t* src,
                          const std::uint8_t* src_alpha, Classify cover_of, Step step) {
    constexpr int kSteps = static_cast<int>(std::size_t{kTilePixels} / kStepPixels);
    constexpr bool kCopyLast = kStride == 4;
    constexpr int kDirect = kCopyLast ? kSteps - 1 : kSteps;
    const auto at = [](int s) { return static_cast<std::size_t>(s) * kStepPixels; };
    const auto run = [&](auto cover, int s) {
        step(cover(), s, dst + at(s) * kStride, src + at(s) * kStride, src_alpha + at(s));
    };
    walk_runs<kDirect, kStepPixels>(src_alpha, cover_of, run);
    if constexpr (kCopyLast) {
        const std::size_t n = at(kSteps - 1);
        using Copy = StepCopy<kStepPixels, kStride>;
        Copy p{};
        std::memcpy(p.data, src + n * kStride, Copy::bytes);
        step(cover_of(src_alpha + n), kSteps - 1, dst + n * kStride, p.data, src_alpha + n);
    }
}

}  // namespace

#define DOTW_SIMD128_BLEND(f)                                                           \
    [](Cover c, int s, std::uint8_t* d, const std::uint8_t* p, const std::uint8_t* a) { \
        f(c, s, d, p, a);                                                               \
    }
#define DOTW_SIMD128_COVER(f) [](const std::uint8_t* a) { return f(a); }
#define DOTW_SIMD128_MERGE(f)                                                         \
    [](Cover c, int s, std::uint8_t* o, const std::uint8_t* p, const std::uint8_t* b, \
       const std::uint8_t* a, const std::uint8_t* ba) { f(c, s, o, p, b, a, ba); }

void blend_grey_stride1(std::uint8_t* dst, const std::uint8_t* src,
                        const std::uint8_t* src_alpha) {
    blend_walk<kGreyStep, 1>(dst, src, src_alpha, DOTW_SIMD128_COVER(grey_cover),
                             DOTW_SIMD128_BLEND(blend_grey_step));
}
void blend_bgr_stride3(std::uint8_t* dst, const std::uint8_t* src, const std::uint8_t* src_alpha) {
    blend_walk<kStep, 3>(dst, src, src_alpha, DOTW_SIMD128_COVER(colour_cover),
                         DOTW_SIMD128_BLEND(blend_bgr_step<3>));
}
void blend_bgr_stride4(std::uint8_t* dst, const std::uint8_t* src, const std::uint8_t* src_alpha) {
    blend_walk<kStep, 4>(dst, src, src_alpha, DOTW_SIMD128_COVER(colour_cover),
                         DOTW_SIMD128_BLEND(blend_bgr_step<4>));
}
void merge_grey_stride1(std::uint8_t* out, const std::uint8_t* src, const std::uint8_t* base,
                        const std::uint8_t* src_alpha, const std::uint8_t* base_alpha) {
    merge_steps<kGreyStep, 1>(out, src, base, src_alpha, base_alpha,
                              DOTW_SIMD128_COVER(grey_cover), DOTW_SIMD128_MERGE(merge_grey_step));
}
void merge_bgr_stride3(std::uint8_t* out, const std::uint8_t* src, const std::uint8_t* base,
                       const std::uint8_t* src_alpha, const std::uint8_t* base_alpha) {
    merge_steps<kStep, 3>(out, src, base, src_alpha, base_alpha, DOTW_SIMD128_COVER(colour_cover),
                          DOTW_SIMD128_MERGE(merge_bgr_step<3>));
}
void merge_bgr_stride4(std::uint8_t* out, const std::uint8_t* src, const std::uint8_t* base,
                       const std::uint8_t* src_alpha, const std::uint8_t* base_alpha) {
    merge_steps<kStep, 4>(out, src, base, src_alpha, base_alpha, DOTW_SIMD128_COVER(colour_cover),
                          DOTW_SIMD128_MERGE(merge_bgr_step<4>));
}

#undef DOTW_SIMD128_BLEND
#undef DOTW_SIMD128_COVER
#undef DOTW_SIMD128_MERGE

}  // namespace dotw::simd128

#endif  // DOTW_HAVE_SIMD128
