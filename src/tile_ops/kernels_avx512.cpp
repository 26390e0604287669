// AVX-512 blend kernels (AVX-512BW and VL, on 256-bit vectors): the steps and the decision of the
// AVX2 kernels, with blend's stores made byte-masked. A masked store (vmovdqu8 with a mask)
// writes exactly the colour bytes of the covered pixels of a vector and leaves every other byte
// alone, so a mixed step takes a fixed few stores whatever its pattern, and a fully covered step
// at stride 4 four stores of 32 bytes where AVX2 needs two for every pixel. How a row is chosen,
// the step kinds, what a kernel may load and store, and the decision with its 255 T + 1 tie
// trick are described once, in README.md in this folder.
//
// Only blend is here: merge writes every byte of its packed output, stores whole vectors in
// every row, and its AVX2 kernels serve the AVX-512 rows (kernel_table.cpp).
//
// Memory. Loads stay inside the span the call's contract gives each buffer (the last colour
// step reads copies of its colour inputs, step_driver.hpp). Stores are whole vectors where every
// byte of a vector is a colour byte of a covered pixel (fully covered grey vectors and stride-3
// steps), masked stores elsewhere; a byte outside the mask is neither read nor written, and
// cannot fault.
//
// This file alone is built with AVX-512BW and VL enabled, and its kernels run only where the
// processor has them and the system saves their registers. It calls no inline function of the
// shared headers and reads their tables directly (tests/check_kernel_symbols.sh).
#include "tile_ops/kernels.hpp"

#if DOTW_HAVE_AVX512 && defined(__AVX512BW__) && defined(__AVX512VL__)

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "halftone_screen/screen.hpp"
#include "tile_ops/step_driver.hpp"
#include "tile_ops/vector_tables.hpp"

namespace dotw::avx512 {

namespace {

constexpr int kStep = 32;

inline __m256i load(const void* p) { return _mm256_loadu_si256(static_cast<const __m256i*>(p)); }
inline void store(void* p, __m256i v) { _mm256_storeu_si256(static_cast<__m256i*>(p), v); }
inline void store_masked(void* p, __mmask32 bytes, __m256i v) {
    _mm256_mask_storeu_epi8(p, bytes, v);
}
inline __m128i load128(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }
inline __m256i pair(__m128i lo, __m128i hi) {
    return _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1);
}

// Screen row of step s: two steps to a tile row of 64 pixels.
inline int step_row(int s) { return (s / 2) % kScreenSide; }

// Unpacking a vector of 32 bytes to 16-bit lanes works within each 128-bit half: the low
// result holds pixels 0-7 and 16-23, the high one 8-15 and 24-31. Lane j of a half holds
// pixel (j / 8) * 16 + j % 8 (low) or that plus 8 (high).
inline int unpacked_pixel(int j, bool high) { return (j / 8) * 16 + j % 8 + (high ? 8 : 0); }

// Lanes where x == 255 T below full coverage: the exact table decides (bit set: black).
#if defined(__GNUC__)
__attribute__((noinline))
#endif
__mmask32
decide_exactly(__mmask32 black, __mmask32 lanes, __m256i darkness_lo, __m256i darkness_hi,
               __m256i coverage, int row) {
    alignas(32) std::uint8_t a[32];
    alignas(32) std::uint16_t d[2][16];
    _mm256_store_si256(reinterpret_cast<__m256i*>(a), coverage);
    _mm256_store_si256(reinterpret_cast<__m256i*>(d[0]), darkness_lo);
    _mm256_store_si256(reinterpret_cast<__m256i*>(d[1]), darkness_hi);
    std::uint32_t k = black;
    for (int h = 0; h < 2; ++h)
        for (int j = 0; j < 16; ++j) {
            const int i = unpacked_pixel(j, h == 1);
            const std::uint32_t bit = 1u << i;
            if (lanes & bit) {
                // The table itself, not the header's inline helper or the row's conversion
                // operator: nothing compiled for AVX-512 may stand in for code the other paths
                // share.
                const bool is_black =
                    screen_thresholds[row][i % 16] <= dot_levels.level[a[i]].by_darkness[d[h][j]];
                k = is_black ? (k | bit) : (k & ~bit);
            }
        }
    return static_cast<__mmask32>(k);
}

// Black pixels (bit i: pixel i) of 32, from their darkness in the unpacked order above and their
// coverage in pixel order; never an uncovered one (x = 0 is below every 255 T).
inline __mmask32 decide(__m256i darkness_lo, __m256i darkness_hi, __m256i coverage, int row) {
    const __m256i zero = _mm256_setzero_si256();
    const __m256i one = _mm256_set1_epi8(1);
    const __m256i t_lo =
        _mm256_broadcastsi128_si256(load128(&vector_tables::tie_thresholds.above[row][0]));
    const __m256i t_hi =
        _mm256_broadcastsi128_si256(load128(&vector_tables::tie_thresholds.above[row][8]));
    const __m256i x_lo = _mm256_mullo_epi16(darkness_lo, _mm256_unpacklo_epi8(coverage, zero));
    const __m256i x_hi = _mm256_mullo_epi16(darkness_hi, _mm256_unpackhi_epi8(coverage, zero));
    // u = (255 T + 1) - x, saturated, then packed to bytes with signed saturation: 0 black, 1 a
    // tie, more white; a tie is black at full coverage, the others go to the exact table (the
    // tie trick, README.md).
    const __m256i u =
        _mm256_packs_epi16(_mm256_subs_epu16(t_lo, x_lo), _mm256_subs_epu16(t_hi, x_hi));
    const __mmask32 black = _mm256_cmple_epu8_mask(u, one);
    const __mmask32 ties = _mm256_cmpeq_epi8_mask(u, one);
    if (ties == 0) return black;
    const __mmask32 lanes = _mm256_mask_cmpneq_epi8_mask(ties, coverage, _mm256_set1_epi8(-1));
    if (lanes == 0) return black;
    return decide_exactly(black, lanes, darkness_lo, darkness_hi, coverage, row);
}

// Covered pixels of 32 (bit i: pixel i): coverage not 0.
inline __mmask32 covered_pixels(__m256i coverage) {
    return _mm256_test_epi8_mask(coverage, coverage);
}

// Luminance weights split over two byte pairs so that each pair's sum fits a signed 16-bit
// lane: with a pixel's bytes arranged as [B, G, R, G], 29 B + 99 G and 77 R + 51 G are each at
// most 255 * 128, and together they are 29 B + 150 G + 77 R.
inline __m256i luminance_weights() { return _mm256_set1_epi32(0x334D631D); }  // 29, 99, 77, 51

// The two partial sums of eight pixels laid out as [B, G, R, G] in 32-bit lanes.
inline __m256i partial_luminance8(__m256i bgrg) {
    return _mm256_maddubs_epi16(bgrg, luminance_weights());
}

// Eight stride-4 pixels as [B, G, R, G]: the fourth byte is never used.
inline __m256i bgrg_from_bgrx(__m256i px) {
    const __m256i ctl = _mm256_setr_epi8(0, 1, 2, 1, 4, 5, 6, 5, 8, 9, 10, 9, 12, 13, 14, 13, 0, 1,
                                         2, 1, 4, 5, 6, 5, 8, 9, 10, 9, 12, 13, 14, 13);
    return _mm256_shuffle_epi8(px, ctl);
}

// Darkness of 32 pixels in the unpacked order, from the partial sums of pixels 0-7, 8-15,
// 16-23 and 24-31. The horizontal add completes each sum (at most 65280, exact in an unsigned
// 16-bit lane) and works per half: [0-3, 16-19 | 4-7, 20-23]; the permute restores
// [0-7 | 16-23].
inline void darkness32(const __m256i partial[4], __m256i& lo, __m256i& hi) {
    const __m256i max = _mm256_set1_epi16(255);
    const __m256i s_lo = _mm256_permute4x64_epi64(_mm256_hadd_epi16(partial[0], partial[2]), 0xD8);
    const __m256i s_hi = _mm256_permute4x64_epi64(_mm256_hadd_epi16(partial[1], partial[3]), 0xD8);
    lo = _mm256_sub_epi16(max, _mm256_srli_epi16(s_lo, 8));
    hi = _mm256_sub_epi16(max, _mm256_srli_epi16(s_hi, 8));
}

// Eight stride-3 pixels, one to a 32-bit lane as [B, G, R, G]. Reads 28 bytes from p.
inline __m256i gather_bgrg3(const std::uint8_t* p) {
    const __m256i ctl = _mm256_setr_epi8(0, 1, 2, 1, 3, 4, 5, 4, 6, 7, 8, 7, 9, 10, 11, 10, 0, 1, 2,
                                         1, 3, 4, 5, 4, 6, 7, 8, 7, 9, 10, 11, 10);
    return _mm256_shuffle_epi8(pair(load128(p), load128(p + 12)), ctl);
}

// Eight blue-green-red pixels at stride 3 or 4 as [B, G, R, G] in 32-bit lanes.
template <int stride>
inline __m256i bgrg8(const std::uint8_t* p) {
    if constexpr (stride == 4) {
        return bgrg_from_bgrx(load(p));
    } else {
        return gather_bgrg3(p);
    }
}

// Darkness of 32 blue-green-red pixels in the unpacked order.
template <int stride>
inline void darkness_of(const std::uint8_t* p, __m256i& lo, __m256i& hi) {
    const __m256i partial[4] = {partial_luminance8(bgrg8<stride>(p)),
                                partial_luminance8(bgrg8<stride>(p + 8 * stride)),
                                partial_luminance8(bgrg8<stride>(p + 16 * stride)),
                                partial_luminance8(bgrg8<stride>(p + 24 * stride))};
    darkness32(partial, lo, hi);
}

// 32 pixels' bytes (pixel order) spread over their 96 bytes at stride 3: piece v holds bytes
// 32v..32v+31. Each 16-byte half draws on the bytes of its own pixels, which lie in the low 16
// bytes for the first three halves and in the high 16 for the last three.
struct Stride3Spread {
    __m256i piece[3];
};
inline Stride3Spread spread_stride3(__m256i bytes) {
    alignas(32) static constexpr std::int8_t ctl[3][32] = {
        {0, 0, 0, 1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4,  5,
         5, 5, 6, 6, 6, 7, 7, 7, 8, 8, 8, 9, 9, 9, 10, 10},
        {10, 11, 11, 11, 12, 12, 12, 13, 13, 13, 14, 14, 14, 15, 15, 15,
         0,  0,  0,  1,  1,  1,  2,  2,  2,  3,  3,  3,  4,  4,  4,  5},
        {5,  5,  6,  6,  6,  7,  7,  7,  8,  8,  8,  9,  9,  9,  10, 10,
         10, 11, 11, 11, 12, 12, 12, 13, 13, 13, 14, 14, 14, 15, 15, 15},
    };
    const __m256i low = _mm256_permute2x128_si256(bytes, bytes, 0x00);
    const __m256i high = _mm256_permute2x128_si256(bytes, bytes, 0x11);
    return {{_mm256_shuffle_epi8(low, load(ctl[0])), _mm256_shuffle_epi8(bytes, load(ctl[1])),
             _mm256_shuffle_epi8(high, load(ctl[2]))}};
}

// The pixels of a mixed colour step as one byte each, in pixel order: 0x7F uncovered, 0 ink,
// 0xFF paper. Spread over a pixel's colour bytes, a byte is stored where it is not 0x7F, with
// its own value: the bytes of covered pixels, no other (a fourth byte is outside every mask).
constexpr char kUncovered = 0x7F;
inline __m256i pixel_codes(__mmask32 covered, __mmask32 paper) {
    return _mm256_mask_mov_epi8(_mm256_set1_epi8(kUncovered), covered, _mm256_movm_epi8(paper));
}
inline void store_codes(std::uint8_t* d, __mmask32 bytes, __m256i codes) {
    store_masked(d, _mm256_mask_cmpneq_epi8_mask(bytes, codes, _mm256_set1_epi8(kUncovered)),
                 codes);
}

// Codes of pixels 8g..8g+7 (g = 0..3) spread over their 32 bytes at stride 4: each pixel's code
// in its three colour bytes, 0 in its fourth. The 32 codes are first copied into both halves of
// a vector, the low 16 in one and the high 16 in another; a byte shuffle within each half then
// spreads the codes of eight pixels.
struct Stride4Spread {
    __m256i piece[4];
};
inline Stride4Spread spread_stride4(__m256i codes) {
    alignas(32) static constexpr std::int8_t ctl[2][32] = {
        {0, 0, 0, -1, 1, 1, 1, -1, 2, 2, 2, -1, 3,  3,  3,  -1,
         4, 4, 4, -1, 5, 5, 5, -1, 6, 6, 6, -1, 7,  7,  7,  -1},
        {8,  8,  8,  -1, 9,  9,  9,  -1, 10, 10, 10, -1, 11, 11, 11, -1,
         12, 12, 12, -1, 13, 13, 13, -1, 14, 14, 14, -1, 15, 15, 15, -1},
    };
    const __m256i low = _mm256_permute2x128_si256(codes, codes, 0x00);
    const __m256i high = _mm256_permute2x128_si256(codes, codes, 0x11);
    const __m256i even = load(ctl[0]), odd = load(ctl[1]);
    return {{_mm256_shuffle_epi8(low, even), _mm256_shuffle_epi8(low, odd),
             _mm256_shuffle_epi8(high, even), _mm256_shuffle_epi8(high, odd)}};
}

// The three colour bytes of each of eight stride-4 pixels, not the fourth.
constexpr __mmask32 kEveryColourByte4 = 0x77777777u;

// What a step's coverage asks for: all bits clear, all set, or neither (one test, two flags).
inline Cover classify(__m256i coverage) {
    const __m256i ones = _mm256_set1_epi8(-1);
    if (_mm256_testz_si256(coverage, ones)) return Cover::none;
    if (_mm256_testc_si256(coverage, ones)) return Cover::full;
    return Cover::mixed;
}
// The same for two vectors, from their bitwise or and and.
inline Cover classify(__m256i any, __m256i all) {
    if (_mm256_testz_si256(any, any)) return Cover::none;
    if (_mm256_testc_si256(all, _mm256_set1_epi8(-1))) return Cover::full;
    return Cover::mixed;
}
inline Cover colour_cover(const std::uint8_t* a) { return classify(load(a)); }

// 32 fully covered grey pixels: white (0xFF) where the grey byte is at least 256 - T.
inline __m256i grey_white_full(__m256i grey, int row) {
    const __m256i from =
        _mm256_broadcastsi128_si256(load128(vector_tables::full_coverage.grey_white_from[row]));
    return _mm256_cmpeq_epi8(_mm256_max_epu8(grey, from), grey);
}

// Black pixels of 32 mixed grey pixels; never an uncovered one.
inline __mmask32 grey_black_mixed(__m256i grey, __m256i coverage, int row) {
    const __m256i zero = _mm256_setzero_si256();
    const __m256i darkness = _mm256_xor_si256(grey, _mm256_set1_epi8(-1));
    return decide(_mm256_unpacklo_epi8(darkness, zero), _mm256_unpackhi_epi8(darkness, zero),
                  coverage, row);
}

// Luminance sums 29 B + 150 G + 77 R of eight [B, G, R, G] pixels, in pixel order.
inline __m256i luminance_sums8(__m256i bgrg) {
    return _mm256_madd_epi16(partial_luminance8(bgrg), _mm256_set1_epi16(1));
}

// Eight fully covered pixels, pixels 8g..8g+7 of a step: all-ones lanes where white.
template <int stride>
inline __m256i colour_white_full8(const std::uint8_t* p, int g, int row) {
    const __m256i above =
        load(&vector_tables::full_coverage.sum_white_above[row][(8 * g) % kScreenSide]);
    return _mm256_cmpgt_epi32(luminance_sums8(bgrg8<stride>(p + 8 * stride * g)), above);
}

// Grey steps are a whole tile row, two vectors under one screen row: one look at the coverage
// and one set of thresholds serve 64 pixels. A row neither wholly uncovered nor wholly covered
// is a mixed step, deciding each vector that has a covered pixel.
constexpr int kGreyStep = 64;

inline Cover grey_cover(const std::uint8_t* a) {
    const __m256i c0 = load(a), c1 = load(a + 32);
    return classify(_mm256_or_si256(c0, c1), _mm256_and_si256(c0, c1));
}

DOTW_STEP void blend_grey_step(Cover cover, int s, std::uint8_t* d, const std::uint8_t* p,
                               const std::uint8_t* a) {
    const int row = s % kScreenSide;
    switch (cover) {
        case Cover::none:
            return;
        case Cover::full:
            store(d, grey_white_full(load(p), row));
            store(d + 32, grey_white_full(load(p + 32), row));
            return;
        case Cover::mixed:
            break;
    }
    // Each half: paper (0xFF) or ink (0) into the bytes of its covered pixels.
    for (int h = 0; h < 2; ++h) {
        const __m256i c = load(a + 32 * h);
        const __mmask32 covered = covered_pixels(c);
        if (covered == 0) continue;
        const __mmask32 paper = covered & ~grey_black_mixed(load(p + 32 * h), c, row);
        store_masked(d + 32 * h, covered, _mm256_movm_epi8(paper));
    }
}

// A fully covered colour step: every pixel's colour bytes, the decision spread over them.
template <int stride>
DOTW_STEP void blend_bgr_full(int row, std::uint8_t* d, const std::uint8_t* p) {
    if constexpr (stride == 4) {
        // Each white lane all ones; the three colour bytes of every pixel, not the fourth.
        for (int g = 0; g < 4; ++g)
            store_masked(d + 32 * g, kEveryColourByte4, colour_white_full8<4>(p, g, row));
    } else {
        // Every byte of the step is a colour byte: packed to one byte per pixel first (the
        // packs work per half; the permute restores order), then spread, in whole stores.
        const __m256i w01 =
            _mm256_packs_epi32(colour_white_full8<3>(p, 0, row), colour_white_full8<3>(p, 1, row));
        const __m256i w23 =
            _mm256_packs_epi32(colour_white_full8<3>(p, 2, row), colour_white_full8<3>(p, 3, row));
        const __m256i white = _mm256_permutevar8x32_epi32(
            _mm256_packs_epi16(w01, w23), _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
        const Stride3Spread bytes = spread_stride3(white);
        for (int v = 0; v < 3; ++v) store(d + 32 * v, bytes.piece[v]);
    }
}

template <int stride>
DOTW_STEP void blend_bgr_step(Cover cover, int s, std::uint8_t* d, const std::uint8_t* p,
                              const std::uint8_t* a) {
    const int row = step_row(s);
    if (cover == Cover::none) return;
    if (cover == Cover::full) return blend_bgr_full<stride>(row, d, p);
    __m256i d_lo, d_hi;
    darkness_of<stride>(p, d_lo, d_hi);
    const __m256i coverage = load(a);
    const __mmask32 covered = covered_pixels(coverage);
    const __mmask32 paper = covered & ~decide(d_lo, d_hi, coverage, row);
    const __m256i codes = pixel_codes(covered, paper);
    if constexpr (stride == 4) {
        const Stride4Spread spread = spread_stride4(codes);
        for (int g = 0; g < 4; ++g) store_codes(d + 32 * g, kEveryColourByte4, spread.piece[g]);
    } else {
        const Stride3Spread spread = spread_stride3(codes);
        for (int v = 0; v < 3; ++v) store_codes(d + 32 * v, ~__mmask32{0}, spread.piece[v]);
    }
}

}  // namespace

// The three blend kernels (kernels.hpp). Each hands the walk of step_driver.hpp its step size,
// its classifier and its step; the lambdas make those calls direct, so each step is inlined.

void blend_grey_stride1(std::uint8_t* dst, const std::uint8_t* src, const std::uint8_t* src_alpha) {
    blend_steps<kGreyStep, 1>(
        dst, src, src_alpha, [](const std::uint8_t* a) { return grey_cover(a); },
        [](auto... step) { blend_grey_step(step...); });
}

void blend_bgr_stride3(std::uint8_t* dst, const std::uint8_t* src, const std::uint8_t* src_alpha) {
    blend_steps<kStep, 3>(
        dst, src, src_alpha, [](const std::uint8_t* a) { return colour_cover(a); },
        [](auto... step) { blend_bgr_step<3>(step...); });
}

void blend_bgr_stride4(std::uint8_t* dst, const std::uint8_t* src, const std::uint8_t* src_alpha) {
    blend_steps<kStep, 4>(
        dst, src, src_alpha, [](const std::uint8_t* a) { return colour_cover(a); },
        [](auto... step) { blend_bgr_step<4>(step...); });
}

}  // namespace dotw::avx512

#endif  // DOTW_HAVE_AVX512
