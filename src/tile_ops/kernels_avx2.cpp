// AVX2 kernels: colour steps of 32 pixels (half a tile row, so the 16 thresholds of one screen
// row serve each step twice over) and grey steps of 64 (a whole tile row, two vectors). How a
// row is chosen, the step kinds, what a kernel may load and store, and the decision with its
// 255 T + 1 tie trick are described once, in README.md in this folder.
//
// Memory. Loads stay inside the span the call's contract gives each buffer (the last colour
// step reads copies of its colour inputs, step_driver.hpp). Blend stores the colour bytes of its
// covered pixels and nothing else: whole vectors where every byte of a vector is one (grey
// vectors and stride-3 steps whose pixels are all covered), narrow stores of the covered run or
// pixels elsewhere, and narrow stores for every pixel at stride 4 (AVX2 has no byte-masked
// store). Merge stores whole vectors: every byte of its output is written.
//
// This file alone is built with AVX2 enabled, and its kernels run only where the processor and
// system support AVX2. It calls no inline function of the shared headers and reads their tables
// directly: an out-of-line copy built here could stand in for the one the other paths call
// (tests/check_kernel_symbols.sh).
#include "tile_ops/kernels.hpp"

#if DOTW_HAVE_AVX2 && defined(__AVX2__)

#include <immintrin.h>

#include <cstddef>
#include <cstring>

#include "halftone_screen/screen.hpp"
#include "tile_ops/step_driver.hpp"
#include "tile_ops/vector_tables.hpp"

namespace dotw::avx2 {

namespace {

constexpr int kStep = 32;

inline __m256i load(const void* p) { return _mm256_loadu_si256(static_cast<const __m256i*>(p)); }
inline void store(void* p, __m256i v) { _mm256_storeu_si256(static_cast<__m256i*>(p), v); }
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

// Lanes where x == 255 T below full coverage: the exact table decides (0xFF black, 0 white).
#if defined(__GNUC__)
__attribute__((noinline))
#endif
__m256i
decide_exactly(__m256i black, unsigned lanes, __m256i darkness_lo, __m256i darkness_hi,
               __m256i coverage, int row) {
    alignas(32) std::uint8_t k[32];
    alignas(32) std::uint8_t a[32];
    alignas(32) std::uint16_t d[2][16];
    _mm256_store_si256(reinterpret_cast<__m256i*>(k), black);
    _mm256_store_si256(reinterpret_cast<__m256i*>(a), coverage);
    _mm256_store_si256(reinterpret_cast<__m256i*>(d[0]), darkness_lo);
    _mm256_store_si256(reinterpret_cast<__m256i*>(d[1]), darkness_hi);
    for (int h = 0; h < 2; ++h)
        for (int j = 0; j < 16; ++j) {
            const int i = unpacked_pixel(j, h == 1);
            if ((lanes >> i) & 1u) {
                // The table itself, not the header's inline helper or the row's conversion
                // operator: nothing compiled for AVX2 may stand in for code the other paths share.
                const bool is_black =
                    screen_thresholds[row][i % 16] <= dot_levels.level[a[i]].by_darkness[d[h][j]];
                k[i] = is_black ? 0xFF : 0;
            }
        }
    return _mm256_load_si256(reinterpret_cast<const __m256i*>(k));
}

// Ink mask (0xFF black) of 32 pixels, from their darkness in the unpacked order above and
// their coverage in pixel order; 0 wherever the coverage is 0 (x = 0 is below every 255 T).
inline __m256i decide(__m256i darkness_lo, __m256i darkness_hi, __m256i coverage, int row) {
    const __m256i zero = _mm256_setzero_si256();
    // 1 in every byte, from the all-ones idiom: cheaper to remake after the rare call below than
    // a broadcast from a general register.
    const __m256i one = _mm256_abs_epi8(_mm256_cmpeq_epi8(zero, zero));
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
    const __m256i black = _mm256_cmpeq_epi8(_mm256_max_epu8(u, one), one);
    const unsigned ties = static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(u, one)));
    if (ties == 0) return black;
    const unsigned lanes = ties & ~static_cast<unsigned>(_mm256_movemask_epi8(
                                      _mm256_cmpeq_epi8(coverage, _mm256_set1_epi8(-1))));
    if (lanes == 0) return black;
    return decide_exactly(black, lanes, darkness_lo, darkness_hi, coverage, row);
}

inline __m256i covered_mask(__m256i coverage) {
    return _mm256_xor_si256(_mm256_cmpeq_epi8(coverage, _mm256_setzero_si256()),
                            _mm256_set1_epi8(-1));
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

// Widening mask bytes to pixel lanes. The 32 mask bytes (pixel order) are first copied into
// both halves of a vector, the low 16 in one and the high 16 in another; a byte shuffle within
// each half then spreads the bytes of pixels 8g..8g+7 over their eight 32-bit lanes.
struct Halves {
    __m256i low, high;
};
inline Halves halves(__m256i mask) {
    return {_mm256_permute2x128_si256(mask, mask, 0x00),
            _mm256_permute2x128_si256(mask, mask, 0x11)};
}

// Shuffle controls for pixels 0-7 of a half (even) and 8-15 (odd), kept in memory: built in
// registers they would be rebuilt on every step wherever the loop also calls out.
struct Spread {
    __m256i even, odd;
};
struct SpreadTables {
    // The colour bytes of pixels 0-7 (even) or 8-15 (odd) of a half.
    alignas(32) std::int8_t colour[2][32];
    // From (decided byte, fourth byte) pairs of eight pixels, in both halves: a lane per pixel.
    alignas(32) std::int8_t pair_ctl[32];
};
constexpr SpreadTables make_spread_tables() {
    SpreadTables t{};
    for (int half = 0; half < 2; ++half)
        for (int i = 0; i < 32; ++i)
            t.colour[half][i] = static_cast<std::int8_t>(i % 4 == 3 ? -1 : i / 4 + 8 * half);
    for (int i = 0; i < 32; ++i)
        t.pair_ctl[i] = static_cast<std::int8_t>(2 * (i / 4) + (i % 4 == 3 ? 1 : 0));
    return t;
}
constexpr SpreadTables kSpread = make_spread_tables();

template <int g>
inline __m256i widen8(const Halves& mask, const Spread& ctl) {
    return _mm256_shuffle_epi8(g < 2 ? mask.low : mask.high, (g % 2) ? ctl.odd : ctl.even);
}

// Controls for widen8: the three colour bytes.
inline Spread ctl_colour() { return {load(kSpread.colour[0]), load(kSpread.colour[1])}; }

// 32 pixels' mask bytes spread over their 96 bytes at stride 3: piece v holds bytes
// 32v..32v+31. Each 16-byte half draws on the mask bytes of its own pixels, which lie in the
// low 16 mask bytes for the first three halves and in the high 16 for the last three.
struct Stride3Spread {
    __m256i piece[3];
};
inline Stride3Spread spread_stride3(__m256i mask) {
    alignas(32) static constexpr std::int8_t ctl[3][32] = {
        {0, 0, 0, 1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4,  5,
         5, 5, 6, 6, 6, 7, 7, 7, 8, 8, 8, 9, 9, 9, 10, 10},
        {10, 11, 11, 11, 12, 12, 12, 13, 13, 13, 14, 14, 14, 15, 15, 15,
         0,  0,  0,  1,  1,  1,  2,  2,  2,  3,  3,  3,  4,  4,  4,  5},
        {5,  5,  6,  6,  6,  7,  7,  7,  8,  8,  8,  9,  9,  9,  10, 10,
         10, 11, 11, 11, 12, 12, 12, 13, 13, 13, 14, 14, 14, 15, 15, 15},
    };
    const __m256i low = _mm256_permute2x128_si256(mask, mask, 0x00);
    const __m256i high = _mm256_permute2x128_si256(mask, mask, 0x11);
    return {{_mm256_shuffle_epi8(low, load(ctl[0])), _mm256_shuffle_epi8(mask, load(ctl[1])),
             _mm256_shuffle_epi8(high, load(ctl[2]))}};
}

// Packs 32 output pixels: covered ones become paper or ink with alpha 255, the others the
// lower layer's colour with its alpha in the fourth byte. Each pixel's decided byte (paper, or
// 0 for ink and uncovered pixels) is first paired with its fourth byte (255 where covered, the
// lower layer's alpha elsewhere: the bitwise or of the two), so that one shuffle makes the
// value of each output lane; the lower layer's colour bytes fill in where uncovered.
template <typename LoadBase>
inline void merge_bgr_pixels(std::uint8_t* o, __m256i black, __m256i coverage, __m256i base_alpha,
                             LoadBase base_pixels) {
    const __m256i covered = covered_mask(coverage);
    const __m256i paper = _mm256_andnot_si256(black, covered);
    const __m256i fourth = _mm256_or_si256(covered, base_alpha);
    // Pairs of pixels 0-7 and 16-23 (lo), 8-15 and 24-31 (hi), per half.
    const __m256i lo = _mm256_unpacklo_epi8(paper, fourth),
                  hi = _mm256_unpackhi_epi8(paper, fourth);
    const __m256i pairs[4] = {
        _mm256_permute2x128_si256(lo, lo, 0x00), _mm256_permute2x128_si256(hi, hi, 0x00),
        _mm256_permute2x128_si256(lo, lo, 0x11), _mm256_permute2x128_si256(hi, hi, 0x11)};
    const Halves c = halves(covered);
    const __m256i pair_ctl = load(kSpread.pair_ctl);
    const __m256i opaque = _mm256_set1_epi32(-0x1000000);
    const auto out8 = [&](auto g, __m256i replaced) {
        const __m256i value = _mm256_shuffle_epi8(pairs[g], pair_ctl);
        store(o + 32 * g,
              _mm256_or_si256(
                  value, _mm256_andnot_si256(_mm256_or_si256(replaced, opaque), base_pixels(g))));
    };
    out8(0, widen8<0>(c, ctl_colour()));
    out8(1, widen8<1>(c, ctl_colour()));
    out8(2, widen8<2>(c, ctl_colour()));
    out8(3, widen8<3>(c, ctl_colour()));
}

// One bit per byte of a vector, in byte order.
inline std::uint64_t bits_of(__m256i mask) {
    return static_cast<std::uint32_t>(_mm256_movemask_epi8(mask));
}
constexpr std::uint64_t kAllPixels = 0xFFFFFFFFu;

// Bytes 8q..8q+7 of the 32-byte vectors v[0], v[1], ... taken as one sequence, stored at p.
template <std::size_t n>
inline void store_qword(std::uint8_t* p, const __m256i (&v)[n], unsigned q) {
    const __m256i piece = v[q / 4];
    const __m128i half =
        (q % 4) < 2 ? _mm256_castsi256_si128(piece) : _mm256_extracti128_si256(piece, 1);
    if (q % 2 == 0)
        _mm_storel_epi64(reinterpret_cast<__m128i*>(p), half);
    else
        _mm_storeh_pi(reinterpret_cast<__m64*>(p), _mm_castsi128_ps(half));
}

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

// Ink mask of 32 mixed grey pixels; 0 where uncovered.
inline __m256i grey_black_mixed(__m256i grey, __m256i coverage, int row) {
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

// The lower layer's eight pixels 8g..8g+7 as output pixels: colour bytes and alpha.
template <int stride>
inline __m256i lower_pixels8(const std::uint8_t* b, const std::uint8_t* ba, int g) {
    const __m256i alpha = _mm256_slli_epi32(
        _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(ba + 8 * g))), 24);
    if constexpr (stride == 4) {
        return _mm256_blendv_epi8(load(b + 32 * g), alpha, _mm256_set1_epi32(-0x1000000));
    } else {
        const __m256i ctl = _mm256_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1,
                                             0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
        const std::uint8_t* q = b + 24 * g;
        return _mm256_or_si256(_mm256_shuffle_epi8(pair(load128(q), load128(q + 12)), ctl), alpha);
    }
}

// Grey steps are a whole tile row, two vectors under one screen row: one look at the coverage
// and one set of thresholds serve 64 pixels. A row neither wholly uncovered nor wholly covered
// is a mixed step: blend decides each vector that has a covered pixel, merge both.
constexpr int kGreyStep = 64;

inline Cover grey_cover(const std::uint8_t* a) {
    const __m256i c0 = load(a), c1 = load(a + 32);
    return classify(_mm256_or_si256(c0, c1), _mm256_and_si256(c0, c1));
}

// Where a pixel's bytes go from: its decision where covered, `kept` elsewhere. The ink mask is
// 0 where uncovered, so covered bytes become 0xFF and then lose the ink.
inline __m256i decided_or_kept(__m256i black, __m256i covered, __m256i kept) {
    return _mm256_andnot_si256(black, _mm256_or_si256(kept, covered));
}

DOTW_STEP void blend_grey_step(Cover cover, int s, std::uint8_t* d, const std::uint8_t* p,
                               const std::uint8_t* a) {
    const __m256i c0 = load(a), c1 = load(a + 32);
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
    // Each half: one store where all 32 pixels are covered, narrow stores of the covered run or
    // pixels otherwise.
    const __m256i c[2] = {c0, c1};
    for (int h = 0; h < 2; ++h) {
        const std::uint64_t covered = bits_of(covered_mask(c[h]));
        if (covered == 0) continue;
        const __m256i value =
            _mm256_xor_si256(grey_black_mixed(load(p + 32 * h), c[h], row), _mm256_set1_epi8(-1));
        if (covered == kAllPixels) {
            store(d + 32 * h, value);
        } else {
            alignas(32) std::uint8_t bytes[32];
            if (store_one_run<1, 1>(d + 32 * h, covered, [&] {
                    _mm256_store_si256(reinterpret_cast<__m256i*>(bytes), value);
                    return bytes;
                }))
                continue;
            const __m256i v[1] = {value};
            store_covered_pixels<32, 1, 1>(
                d + 32 * h, covered, bits_of(value),
                [&](unsigned k, std::uint8_t* q) { store_qword(q, v, k); });
        }
    }
}

DOTW_STEP void merge_grey_step(Cover cover, int s, std::uint8_t* o, const std::uint8_t* p,
                               const std::uint8_t* b, const std::uint8_t* a,
                               const std::uint8_t* ba) {
    const __m256i c[2] = {load(a), load(a + 32)};
    const int row = s % kScreenSide;
    for (int h = 0; h < 2; ++h) {
        __m256i grey, alpha;
        if (cover == Cover::none) {
            grey = load(b + 32 * h);
            alpha = load(ba + 32 * h);
        } else if (cover == Cover::full) {
            grey = grey_white_full(load(p + 32 * h), row);
            alpha = _mm256_set1_epi8(-1);
        } else {
            const __m256i covered = covered_mask(c[h]);
            grey = decided_or_kept(grey_black_mixed(load(p + 32 * h), c[h], row), covered,
                                   load(b + 32 * h));
            alpha = _mm256_or_si256(covered, load(ba + 32 * h));
        }
        const __m256i lo = _mm256_unpacklo_epi8(grey, alpha),
                      hi = _mm256_unpackhi_epi8(grey, alpha);
        store(o + 64 * h, _mm256_permute2x128_si256(lo, hi, 0x20));
        store(o + 64 * h + 32, _mm256_permute2x128_si256(lo, hi, 0x31));
    }
}

// The paths of uncovered and fully covered colour steps.
template <int stride>
DOTW_STEP void blend_bgr_full(int row, std::uint8_t* d, const std::uint8_t* p) {
    if constexpr (stride == 4) {
        // Every pixel's three colour bytes, none of the fourth bytes: narrow stores.
        std::uint64_t white = 0;
        for (int g = 0; g < 4; ++g)
            white |= std::uint64_t(static_cast<unsigned>(
                         _mm256_movemask_ps(_mm256_castsi256_ps(colour_white_full8<4>(p, g, row)))))
                     << (8 * g);
        store_all_pixels4<32>(d, white);
    } else {
        // Every byte of the step is a colour byte: the decision spread over them, packed
        // to one byte per pixel first (the packs work per half; the permute restores order).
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
DOTW_STEP void merge_bgr_none(std::uint8_t* o, const std::uint8_t* b, const std::uint8_t* ba) {
    for (int g = 0; g < 4; ++g) store(o + 32 * g, lower_pixels8<stride>(b, ba, g));
}

template <int stride>
DOTW_STEP void merge_bgr_full(int row, std::uint8_t* o, const std::uint8_t* p) {
    const __m256i opaque = _mm256_set1_epi32(-0x1000000);
    for (int g = 0; g < 4; ++g)
        store(o + 32 * g, _mm256_or_si256(colour_white_full8<stride>(p, g, row), opaque));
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
    const __m256i covered = covered_mask(coverage);
    const __m256i paper = _mm256_andnot_si256(decide(d_lo, d_hi, coverage, row), covered);
    const std::uint64_t covered_bits = bits_of(covered);
    if constexpr (stride == 4) {
        store_covered_pixels<32, 4, 3>(d, covered_bits, bits_of(paper),
                                       [](unsigned, std::uint8_t*) {});
    } else {
        // Whole vectors where all 32 pixels are covered (96 colour bytes, no other byte),
        // narrow stores of the covered run or pixels otherwise.
        const Stride3Spread paper3 = spread_stride3(paper);
        if (covered_bits == kAllPixels) {
            for (int v = 0; v < 3; ++v) store(d + 32 * v, paper3.piece[v]);
        } else {
            alignas(32) std::uint8_t bytes[96];
            if (store_one_run<3, 16>(d, covered_bits, [&] {
                    for (int v = 0; v < 3; ++v)
                        _mm256_store_si256(reinterpret_cast<__m256i*>(bytes + 32 * v),
                                           paper3.piece[v]);
                    return bytes;
                }))
                return;
            const __m256i v[3] = {paper3.piece[0], paper3.piece[1], paper3.piece[2]};
            store_covered_pixels<32, 3, 3>(d, covered_bits, bits_of(paper),
                                           [&](unsigned k, std::uint8_t* q) {
                                               for (unsigned j = 0; j < 3; ++j)
                                                   store_qword(q + 8 * j, v, 3 * k + j);
                                           });
        }
    }
}

template <int stride>
DOTW_STEP void merge_bgr_step(Cover cover, int s, std::uint8_t* o, const std::uint8_t* p,
                              const std::uint8_t* b, const std::uint8_t* a,
                              const std::uint8_t* ba) {
    const int row = step_row(s);
    switch (cover) {
        case Cover::none:
            return merge_bgr_none<stride>(o, b, ba);
        case Cover::full:
            return merge_bgr_full<stride>(row, o, p);
        case Cover::mixed:
            break;
    }
    __m256i d_lo, d_hi;
    darkness_of<stride>(p, d_lo, d_hi);
    const __m256i coverage = load(a);
    const __m256i black = decide(d_lo, d_hi, coverage, row);
    // The lower layer's colour bytes as loaded (stride 4) or gathered (stride 3); the fourth
    // byte of each lane is replaced.
    merge_bgr_pixels(o, black, coverage, load(ba), [b](int k) {
        if constexpr (stride == 4) {
            return load(b + 32 * k);
        } else {
            return gather_bgrg3(b + 24 * k);
        }
    });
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
    blend_steps<kStep, 3>(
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

}  // namespace dotw::avx2

#endif  // DOTW_HAVE_AVX2
