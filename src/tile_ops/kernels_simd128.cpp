// WebAssembly SIMD128 kernels, for the web module built with -msimd128: colour steps of 16
// pixels (one screen row's thresholds) and grey steps of 64 (a whole tile row, four vectors).
// Steps and decision are those of the x86 kernels, described once in README.md in this folder:
// uncovered steps need no decision, fully covered ones no coverage product, mixed ones the
// general decision with its 255 T + 1 tie trick and the exact table for the rare ties.
//
// The colour layouts first reduce 16 pixels to their luminance bytes, (29 B + 150 G + 77 R) >> 8
// in 32-bit lanes, exactly as the plain walk computes it. From there colour and grey take the
// same decision.
//
// Memory. Loads lie inside the bytes the call was given. A colour step reads exactly the 48
// bytes of its 16 pixels at stride 3, so blend reads every step directly
// (LastStep::read_directly: the copy cost it 2 % on random tiles); merge keeps the driver's
// copies of its last step, which cost it nothing measurable. At stride 4 a step reads 64 bytes,
// and the last step reads copies (its last pixel has no fourth byte inside the buffer). blend
// stores only the colour bytes of covered pixels: whole vectors where every byte they cover is one
// of those (grey and stride 3, all 16 pixels covered), narrow stores per pixel everywhere else;
// never a fourth byte, never an uncovered pixel. merge writes every byte of its packed output.
//
// This file alone is built with SIMD128 enabled (dotw_core_simd128). It calls no inline function
// of the shared headers and reads their tables directly.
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
            const bool is_black =
                screen_thresholds[row][i] <= dot_levels.level[a[i]].by_darkness[d[i]];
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
    // u = (255 T + 1) - x, saturated, then narrowed to bytes with signed saturation: 0 black, 1
    // a tie, more white; a tie is black at full coverage, the others go to the exact table (the
    // tie trick, README.md).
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

// Pixels 4k..4k+3 of a colour step at four bytes a pixel (the fourth byte is anything): at
// stride 3, 12 bytes from offset 12 k of the step's 48; k == 3 from its last 16, so that no
// load reaches past them. One-vector rearrangements are swizzles with constant indices, which
// the engines tested here run as one byte shuffle; the general shuffle of the same pattern
// measured slower.
template <int stride, int k>
inline v128_t pixels4(const std::uint8_t* p) {
    if constexpr (stride == 4) {
        return load(p + 16 * k);
    } else if constexpr (k < 3) {
        return wasm_i8x16_swizzle(
            load(p + 12 * k), wasm_i8x16_const(0, 1, 2, 0, 3, 4, 5, 0, 6, 7, 8, 0, 9, 10, 11, 0));
    } else {
        return wasm_i8x16_swizzle(
            load(p + 32), wasm_i8x16_const(4, 5, 6, 0, 7, 8, 9, 0, 10, 11, 12, 0, 13, 14, 15, 0));
    }
}

// Luminance sums 29 B + 150 G + 77 R of pixels 4k..4k+3, one to a 32-bit lane, shifted by 8:
// the bytes widened to 16 bits, pairwise products (29 B + 150 G and 77 R + 0 X) added.
template <int stride, int k>
inline v128_t luminance4(const std::uint8_t* p) {
    const v128_t v = pixels4<stride, k>(p);
    const v128_t weights = wasm_i16x8_make(29, 150, 77, 0, 29, 150, 77, 0);
    const v128_t lo = wasm_i32x4_dot_i16x8(wasm_u16x8_extend_low_u8x16(v), weights);
    const v128_t hi = wasm_i32x4_dot_i16x8(wasm_u16x8_extend_high_u8x16(v), weights);
    return wasm_u32x4_shr(wasm_i32x4_add(wasm_i32x4_shuffle(lo, hi, 0, 2, 4, 6),
                                         wasm_i32x4_shuffle(lo, hi, 1, 3, 5, 7)),
                          8);
}

// Luminance bytes of 16 colour pixels at stride 3 (48 bytes) or 4 (64 bytes).
template <int stride>
inline v128_t luminance16(const std::uint8_t* p) {
    return wasm_u8x16_narrow_i16x8(
        wasm_i16x8_narrow_i32x4(luminance4<stride, 0>(p), luminance4<stride, 1>(p)),
        wasm_i16x8_narrow_i32x4(luminance4<stride, 2>(p), luminance4<stride, 3>(p)));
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
            store(d, wasm_i8x16_swizzle(
                         value, wasm_i8x16_const(0, 0, 0, 1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4, 5)));
            store(d + 16, wasm_i8x16_swizzle(value, wasm_i8x16_const(5, 5, 6, 6, 6, 7, 7, 7, 8, 8,
                                                                     8, 9, 9, 9, 10, 10)));
            store(d + 32,
                  wasm_i8x16_swizzle(value, wasm_i8x16_const(10, 11, 11, 11, 12, 12, 12, 13, 13, 13,
                                                             14, 14, 14, 15, 15, 15)));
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

// Byte and 16-bit interleaves: shuffles that engines lower to one unpack instruction, where a
// general byte shuffle of two vectors costs several.
inline v128_t bytes_lo(v128_t a, v128_t b) {
    return wasm_i8x16_shuffle(a, b, 0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23);
}
inline v128_t bytes_hi(v128_t a, v128_t b) {
    return wasm_i8x16_shuffle(a, b, 8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31);
}
inline v128_t words_lo(v128_t a, v128_t b) {
    return wasm_i16x8_shuffle(a, b, 0, 8, 1, 9, 2, 10, 3, 11);
}
inline v128_t words_hi(v128_t a, v128_t b) {
    return wasm_i16x8_shuffle(a, b, 4, 12, 5, 13, 6, 14, 7, 15);
}

// Each pixel's byte of x three times and its byte of y once, [x x x y], for pixels 0-3, 4-7,
// 8-11 and 12-15: two rounds of interleaves.
struct Spread4 {
    v128_t q[4];
};
inline Spread4 spread_xxxy(v128_t x, v128_t y) {
    const v128_t xx_lo = bytes_lo(x, x), xx_hi = bytes_hi(x, x);
    const v128_t xy_lo = bytes_lo(x, y), xy_hi = bytes_hi(x, y);
    return {{words_lo(xx_lo, xy_lo), words_hi(xx_lo, xy_lo), words_lo(xx_hi, xy_hi),
             words_hi(xx_hi, xy_hi)}};
}

// Every pixel of 16 covered at stride 4: two narrow stores a pixel (bytes 0-1 and byte 2), none
// on the fourth byte.
template <int j>
DOTW_STEP void store_pixel4(std::uint8_t* d, v128_t spread) {
    wasm_v128_store16_lane(d + 4 * (j % 4), spread, 2 * (j % 4));
    wasm_v128_store8_lane(d + 4 * (j % 4) + 2, spread, 4 * (j % 4) + 2);
}
DOTW_STEP void store_four_pixels4(std::uint8_t* d, v128_t spread) {
    store_pixel4<0>(d, spread);
    store_pixel4<1>(d, spread);
    store_pixel4<2>(d, spread);
    store_pixel4<3>(d, spread);
}
DOTW_STEP void store_all4(std::uint8_t* d, v128_t value) {
    const Spread4 spread = spread_xxxy(value, value);
    for (int k = 0; k < 4; ++k) store_four_pixels4(d + 16 * k, spread.q[k]);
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
    return pixels4<stride, k>(b);
}

// Output pixels 0-15: the value byte three times and the alpha byte where `replaced` (one byte a
// pixel) is set; the lower layer's bytes and alpha elsewhere.
template <int stride>
DOTW_STEP void merge_out16(std::uint8_t* o, const std::uint8_t* b, v128_t value, v128_t alpha,
                           v128_t replaced) {
    const Spread4 decided = spread_xxxy(value, alpha);
    const Spread4 take = spread_xxxy(replaced, wasm_i8x16_splat(-1));
    store(o, wasm_v128_bitselect(decided.q[0], lower4<stride, 0>(b), take.q[0]));
    store(o + 16, wasm_v128_bitselect(decided.q[1], lower4<stride, 1>(b), take.q[1]));
    store(o + 32, wasm_v128_bitselect(decided.q[2], lower4<stride, 2>(b), take.q[2]));
    store(o + 48, wasm_v128_bitselect(decided.q[3], lower4<stride, 3>(b), take.q[3]));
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

}  // namespace

// The six kernels (kernels.hpp). Each hands the walk of step_driver.hpp its step size, its
// classifier and its step; the lambdas make those calls direct, so each step is inlined.

void blend_grey_stride1(std::uint8_t* dst, const std::uint8_t* src, const std::uint8_t* src_alpha) {
    blend_steps<kGreyStep, 1>(
        dst, src, src_alpha, [](const std::uint8_t* a) { return grey_cover(a); },
        [](auto... step) { blend_grey_step(step...); });
}

void blend_bgr_stride3(std::uint8_t* dst, const std::uint8_t* src, const std::uint8_t* src_alpha) {
    blend_steps<kStep, 3, LastStep::read_directly>(
        dst, src, src_alpha, [](const std::uint8_t* a) { return colour_cover(a); },
        [](auto... step) { blend_bgr_step<3>(step...); });
}

void blend_bgr_stride4(std::uint8_t* dst, const std::uint8_t* src, const std::uint8_t* src_alpha) {
    blend_steps<kStep, 4>(
        dst, src, src_alpha, [](const std::uint8_t* a) { return colour_cover(a); },
        [](auto... step) { blend_bgr_step<4>(step...); });
}

void merge_grey_stride1(std::uint8_t* out, const std::uint8_t* src, const std::uint8_t* base,
                        const std::uint8_t* src_alpha, const std::uint8_t* base_alpha) {
    merge_steps<kGreyStep, 1>(
        out, src, base, src_alpha, base_alpha, [](const std::uint8_t* a) { return grey_cover(a); },
        [](auto... step) { merge_grey_step(step...); });
}

void merge_bgr_stride3(std::uint8_t* out, const std::uint8_t* src, const std::uint8_t* base,
                       const std::uint8_t* src_alpha, const std::uint8_t* base_alpha) {
    merge_steps<kStep, 3>(
        out, src, base, src_alpha, base_alpha,
        [](const std::uint8_t* a) { return colour_cover(a); },
        [](auto... step) { merge_bgr_step<3>(step...); });
}

void merge_bgr_stride4(std::uint8_t* out, const std::uint8_t* src, const std::uint8_t* base,
                       const std::uint8_t* src_alpha, const std::uint8_t* base_alpha) {
    merge_steps<kStep, 4>(
        out, src, base, src_alpha, base_alpha,
        [](const std::uint8_t* a) { return colour_cover(a); },
        [](auto... step) { merge_bgr_step<4>(step...); });
}

}  // namespace dotw::simd128

#endif  // DOTW_HAVE_SIMD128
