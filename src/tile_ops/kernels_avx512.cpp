// AVX-512 kernels (AVX-512BW, in 512-bit vectors; VL for the 256-bit loads among them): the
// steps and the decision of the AVX2 kernels, a whole tile row (64 pixels, one screen row) a step
// in every layout, with blend's stores made byte-masked. A masked store (vmovdqu8 with a mask)
// writes exactly the colour bytes of the covered pixels of a vector and leaves every other byte
// alone, so a mixed step takes a fixed few stores whatever its pattern, and a fully covered step
// at stride 4 four stores of 64 bytes where AVX2 needs two for every pixel. Merge writes every
// byte of its output; the masks choose, lane by lane, between the decided pixel and the lower
// layer's. How a row is chosen, the step kinds, what a kernel may load and store, and the
// decision with its 255 T + 1 tie trick are described once, in README.md in this folder.
//
// Memory. Loads stay inside the span the call's contract gives each buffer (the last colour
// step reads copies of its colour inputs, step_driver.hpp). Stores are whole vectors where every
// byte of a vector is a colour byte of a covered pixel (fully covered grey and stride-3 steps),
// masked stores elsewhere; a byte outside the mask is neither read nor written, and cannot
// fault. Merge stores whole vectors.
//
// This file alone is built with AVX-512BW and VL enabled, and its kernels run only where the
// processor has them and the system saves their registers. It calls no inline function of the
// shared headers and reads their tables directly (tests/check_kernel_symbols.sh).
#include "tile_ops/kernels.hpp"

#if DOTW_HAVE_AVX512 && defined(__AVX512BW__) && defined(__AVX512VL__)

// GCC 12's 512-bit intrinsics start from an undefined vector, which its own uninitialised-use
// check then reports at every call (GCC bug 105593, fixed in GCC 13).
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ < 13
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "halftone_screen/screen.hpp"
#include "tile_ops/step_driver.hpp"
#include "tile_ops/vector_tables.hpp"

namespace dotw::avx512 {

namespace {

// Every step is a tile row: s is its screen row's index (s % 16).
constexpr int kStepPixels = 64;

inline __m256i load(const void* p) { return _mm256_loadu_si256(static_cast<const __m256i*>(p)); }
inline __m128i load128(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }
inline __m512i load512(const void* p) { return _mm512_loadu_si512(p); }
inline void store_masked512(void* p, __mmask64 bytes, __m512i v) {
    _mm512_mask_storeu_epi8(p, bytes, v);
}

// What a step's coverage asks for: all 64 bytes 0, all 255, or neither, from the bitwise or and
// and of its two halves (one test, two flags each).
inline Cover step_cover(const std::uint8_t* a) {
    const __m256i c0 = load(a), c1 = load(a + 32);
    const __m256i any = _mm256_or_si256(c0, c1), all = _mm256_and_si256(c0, c1);
    if (_mm256_testz_si256(any, any)) return Cover::none;
    if (_mm256_testc_si256(all, _mm256_set1_epi8(-1))) return Cover::full;
    return Cover::mixed;
}

// Lanes where x == 255 T below full coverage: the exact table decides (bit i set: pixel i
// black), from the step's darkness as 16-bit lanes in pixel order (pixels 0-31, 32-63).
#if defined(__GNUC__)
__attribute__((noinline))
#endif
__mmask64
decide_exactly(__mmask64 black, __mmask64 lanes, __m512i d01, __m512i d23, __m512i coverage,
               int row) {
    alignas(64) std::uint8_t a[64];
    alignas(64) std::uint16_t d[64];
    _mm512_store_si512(a, coverage);
    _mm512_store_si512(d, d01);
    _mm512_store_si512(d + 32, d23);
    std::uint64_t k = black;
    for (std::uint64_t rest = lanes; rest != 0; rest &= rest - 1) {
        const unsigned i = lowest_bit(rest);
        // The table itself, not the header's inline helper or the row's conversion operator:
        // nothing compiled for AVX-512 may stand in for code the other paths share.
        const bool is_black =
            screen_thresholds[row][i % 16] <= dot_levels.level[a[i]].by_darkness[d[i]];
        const std::uint64_t bit = std::uint64_t{1} << i;
        k = is_black ? (k | bit) : (k & ~bit);
    }
    return k;
}

// The black pixels of a step (bit i: pixel i) from u = (255 T + 1) - x, saturated and packed to
// bytes with signed saturation, in pixel order: 0 black, 1 a tie, more white; a tie is black at
// full coverage, the others go to exact(black, lanes) (the tie trick, README.md). Never an
// uncovered pixel (x = 0 is below every 255 T).
template <typename Exact>
inline __mmask64 black_from(__m512i u, __m512i coverage, Exact exact) {
    const __m512i one = _mm512_set1_epi8(1);
    const __mmask64 black = _mm512_cmple_epu8_mask(u, one);
    const __mmask64 ties = _mm512_cmpeq_epi8_mask(u, one);
    if (ties == 0) return black;
    const __mmask64 lanes = _mm512_mask_cmpneq_epi8_mask(ties, coverage, _mm512_set1_epi8(-1));
    if (lanes == 0) return black;
    return exact(black, lanes);
}

// Grey steps: one vector of 64 pixels.

// Black pixels of 64 mixed grey pixels. Unpacking to 16-bit lanes works within each 128-bit
// lane l (pixels 16l..16l+7 low, 16l+8..16l+15 high), and the packs undo it: u comes out in
// pixel order.
inline __mmask64 grey_black_mixed(__m512i grey, __m512i coverage, int row) {
    const __m512i zero = _mm512_setzero_si512();
    const __m512i darkness = _mm512_xor_si512(grey, _mm512_set1_epi8(-1));
    const __m512i t_lo =
        _mm512_broadcast_i32x4(load128(&vector_tables::tie_thresholds.above[row][0]));
    const __m512i t_hi =
        _mm512_broadcast_i32x4(load128(&vector_tables::tie_thresholds.above[row][8]));
    const __m512i x_lo = _mm512_mullo_epi16(_mm512_unpacklo_epi8(darkness, zero),
                                            _mm512_unpacklo_epi8(coverage, zero));
    const __m512i x_hi = _mm512_mullo_epi16(_mm512_unpackhi_epi8(darkness, zero),
                                            _mm512_unpackhi_epi8(coverage, zero));
    const __m512i u =
        _mm512_packs_epi16(_mm512_subs_epu16(t_lo, x_lo), _mm512_subs_epu16(t_hi, x_hi));
    return black_from(u, coverage, [&](__mmask64 black, __mmask64 lanes) {
        return decide_exactly(black, lanes, _mm512_cvtepu8_epi16(_mm512_castsi512_si256(darkness)),
                              _mm512_cvtepu8_epi16(_mm512_extracti64x4_epi64(darkness, 1)),
                              coverage, row);
    });
}

DOTW_STEP void blend_grey_step(Cover cover, int s, std::uint8_t* d, const std::uint8_t* p,
                               const std::uint8_t* a) {
    const int row = s % kScreenSide;
    switch (cover) {
        case Cover::none:
            return;
        case Cover::full: {
            // No coverage product: white (0xFF) where the grey byte is at least 256 - T.
            const __m512i from =
                _mm512_broadcast_i32x4(load128(vector_tables::full_coverage.grey_white_from[row]));
            _mm512_storeu_si512(d, _mm512_movm_epi8(_mm512_cmpge_epu8_mask(load512(p), from)));
            return;
        }
        case Cover::mixed:
            break;
    }
    // Paper (0xFF) or ink (0) into the bytes of the covered pixels.
    const __m512i coverage = load512(a);
    const __mmask64 covered = _mm512_test_epi8_mask(coverage, coverage);
    const __mmask64 paper = covered & ~grey_black_mixed(load512(p), coverage, row);
    store_masked512(d, covered, _mm512_movm_epi8(paper));
}

// Colour steps: four vectors of 16 pixels at stride 4, three at stride 3.

// Byte-shuffle controls and lane choices of the colour steps, made once at compile time.
struct ColourTables {
    // Sixteen pixels as [B, G, R, G] in 32-bit lanes, from each 128-bit lane's four pixels at
    // stride 4, or at stride 3 once each lane holds its four pixels' 12 bytes.
    alignas(64) std::int8_t bgrg4[64], bgrg3[64];
    // merge's lower layer at stride 3: each pixel's three bytes in its lane, 0 in the fourth.
    alignas(64) std::int8_t bgr3[64];
    // packus_epi32 of the lightness of pixels 0-15 and 16-31 leaves, in each 128-bit lane l,
    // pixels 4l..4l+3 and 16+4l..16+4l+3: the word each pixel takes back.
    alignas(64) std::int16_t pixel_order[32];
    // A pixel's code over its bytes at stride 4: lane l of a 64-byte piece takes the codes of
    // pixels 4l..4l+3 of its 16-pixel lane, each in its three colour bytes (the fourth: -1, 0).
    alignas(64) std::int8_t spread4[64];
    // The same at stride 3: piece v, lane l (bytes 16j..16j+15 of the step, j = 4v + l) takes
    // pixels (16j + b) / 3 from the codes' lane j / 3, which holds all of them.
    alignas(64) std::int8_t spread3[3][64];
};
constexpr ColourTables make_colour_tables() {
    ColourTables t{};
    for (int i = 0; i < 64; ++i) {
        const int l = i / 16, k = i % 16, pixel = k / 4, byte = k % 4;
        t.bgrg4[i] = static_cast<std::int8_t>(4 * pixel + (byte == 3 ? 1 : byte));
        t.bgrg3[i] = static_cast<std::int8_t>(3 * pixel + (byte == 3 ? 1 : byte));
        t.bgr3[i] = static_cast<std::int8_t>(byte == 3 ? -1 : 3 * pixel + byte);
        t.spread4[i] = static_cast<std::int8_t>(byte == 3 ? -1 : 4 * l + pixel);
        for (int v = 0; v < 3; ++v) {
            const int j = 4 * v + l;
            t.spread3[v][i] = static_cast<std::int8_t>((16 * j + k) / 3 - 16 * (j / 3));
        }
    }
    for (int i = 0; i < 32; ++i)
        t.pixel_order[i] = static_cast<std::int16_t>(i < 16 ? 8 * (i / 4) + i % 4
                                                            : 8 * ((i - 16) / 4) + 4 + i % 4);
    return t;
}
constexpr ColourTables kColour = make_colour_tables();

// The three colour bytes of each of 16 stride-4 pixels, not the fourth.
constexpr __mmask64 kEveryColourByte4 = 0x7777777777777777ull;

// Sixteen pixels 16q..16q+15 of a step as [B, G, R, G] in 32-bit lanes. At stride 3 the 48 bytes
// are first moved into place a 32-bit word at a time: lane l takes words 3l..3l+2.
template <int stride>
inline __m512i bgrg16(const std::uint8_t* p, int q) {
    if constexpr (stride == 4) {
        return _mm512_shuffle_epi8(load512(p + 64 * q), load512(kColour.bgrg4));
    } else {
        const __m512i words = _mm512_setr_epi32(0, 1, 2, 2, 3, 4, 5, 5, 6, 7, 8, 8, 9, 10, 11, 11);
        return _mm512_shuffle_epi8(_mm512_permutexvar_epi32(words, load512(p + 48 * q)),
                                   load512(kColour.bgrg3));
    }
}

// Luminance sums 29 B + 150 G + 77 R of sixteen [B, G, R, G] pixels, in pixel order: the weights
// split over two byte pairs so that each pair's sum fits a signed 16-bit lane (29 B + 99 G and
// 77 R + 51 G are each at most 255 * 128).
inline __m512i luminance_sums16(__m512i bgrg) {
    return _mm512_madd_epi16(_mm512_maddubs_epi16(bgrg, _mm512_set1_epi32(0x334D631D)),
                             _mm512_set1_epi16(1));
}

// Darkness 255 - L of the step's 64 pixels as 16-bit lanes in pixel order: pixels 0-31, 32-63.
template <int stride>
inline void darkness64(const std::uint8_t* p, __m512i& d01, __m512i& d23) {
    __m512i lightness[4];
    for (int q = 0; q < 4; ++q)
        lightness[q] = _mm512_srli_epi32(luminance_sums16(bgrg16<stride>(p, q)), 8);
    const __m512i order = load512(kColour.pixel_order);
    const __m512i max = _mm512_set1_epi16(255);
    d01 = _mm512_sub_epi16(
        max, _mm512_permutexvar_epi16(order, _mm512_packus_epi32(lightness[0], lightness[1])));
    d23 = _mm512_sub_epi16(
        max, _mm512_permutexvar_epi16(order, _mm512_packus_epi32(lightness[2], lightness[3])));
}

// Black pixels of a colour step's 64, from their darkness (pixel order) and coverage. The packs
// leave, in each 128-bit lane l, pixels 8l..8l+7 and 32+8l..32+8l+7; the permute restores pixel
// order.
inline __mmask64 colour_black_mixed(__m512i d01, __m512i d23, __m512i coverage, int row) {
    const __m512i t = _mm512_broadcast_i64x4(load(&vector_tables::tie_thresholds.above[row][0]));
    const __m512i x01 =
        _mm512_mullo_epi16(d01, _mm512_cvtepu8_epi16(_mm512_castsi512_si256(coverage)));
    const __m512i x23 =
        _mm512_mullo_epi16(d23, _mm512_cvtepu8_epi16(_mm512_extracti64x4_epi64(coverage, 1)));
    const __m512i u = _mm512_permutexvar_epi64(
        _mm512_setr_epi64(0, 2, 4, 6, 1, 3, 5, 7),
        _mm512_packs_epi16(_mm512_subs_epu16(t, x01), _mm512_subs_epu16(t, x23)));
    return black_from(u, coverage, [&](__mmask64 black, __mmask64 lanes) {
        return decide_exactly(black, lanes, d01, d23, coverage, row);
    });
}

// The pixels of a colour step as one code byte each, in pixel order: 0x7F uncovered, 0 ink,
// 0xFF paper. Spread over a pixel's colour bytes, a byte is stored where it is not 0x7F, with its
// own value: the colour bytes of covered pixels, no other (a fourth byte is outside every mask).
constexpr char kUncovered = 0x7F;
inline void store_codes(std::uint8_t* d, __mmask64 bytes, __m512i codes) {
    store_masked512(d, _mm512_mask_cmpneq_epi8_mask(bytes, codes, _mm512_set1_epi8(kUncovered)),
                    codes);
}

// The 64 codes spread over the step's bytes and stored: where `bytes` allows and the code is
// not 0x7F (stride 4), or every byte where no code is 0x7F (stride 3, a fully covered step).
template <int stride>
DOTW_STEP void store_step(std::uint8_t* d, __m512i codes, bool every_byte) {
    if constexpr (stride == 4) {
        // Piece q: the 16 codes of pixels 16q..16q+15 in every lane, then spread.
        const __m512i spread = load512(kColour.spread4);
        const auto piece = [&](auto q) {
            constexpr int lane = decltype(q)::value;
            return _mm512_shuffle_epi8(_mm512_shuffle_i64x2(codes, codes, lane * 0x55), spread);
        };
        store_codes(d, kEveryColourByte4, piece(std::integral_constant<int, 0>{}));
        store_codes(d + 64, kEveryColourByte4, piece(std::integral_constant<int, 1>{}));
        store_codes(d + 128, kEveryColourByte4, piece(std::integral_constant<int, 2>{}));
        store_codes(d + 192, kEveryColourByte4, piece(std::integral_constant<int, 3>{}));
    } else {
        // Piece v, lane l draws on the codes' lane (4v + l) / 3: lanes 0 0 0 1, 1 1 2 2, 2 3 3 3.
        const __m512i v0 = _mm512_shuffle_epi8(_mm512_shuffle_i64x2(codes, codes, 0x40),
                                               load512(kColour.spread3[0]));
        const __m512i v1 = _mm512_shuffle_epi8(_mm512_shuffle_i64x2(codes, codes, 0xA5),
                                               load512(kColour.spread3[1]));
        const __m512i v2 = _mm512_shuffle_epi8(_mm512_shuffle_i64x2(codes, codes, 0xFE),
                                               load512(kColour.spread3[2]));
        if (every_byte) {
            _mm512_storeu_si512(d, v0);
            _mm512_storeu_si512(d + 64, v1);
            _mm512_storeu_si512(d + 128, v2);
        } else {
            store_codes(d, ~__mmask64{0}, v0);
            store_codes(d + 64, ~__mmask64{0}, v1);
            store_codes(d + 128, ~__mmask64{0}, v2);
        }
    }
}

template <int stride>
DOTW_STEP void blend_bgr_step(Cover cover, int s, std::uint8_t* d, const std::uint8_t* p,
                              const std::uint8_t* a) {
    const int row = s % kScreenSide;
    if (cover == Cover::none) return;
    if (cover == Cover::full) {
        // No coverage product: white where the luminance sum passes 256 (256 - T) - 1; the 16
        // sums of a vector meet the 16 cells of the screen row in order.
        const __m512i above = load512(vector_tables::full_coverage.sum_white_above[row]);
        if constexpr (stride == 4) {
            // Each white pixel's lane all ones, stored into its three colour bytes.
            for (int q = 0; q < 4; ++q)
                store_masked512(
                    d + 64 * q, kEveryColourByte4,
                    _mm512_maskz_mov_epi32(
                        _mm512_cmpgt_epi32_mask(luminance_sums16(bgrg16<4>(p, q)), above),
                        _mm512_set1_epi8(-1)));
        } else {
            std::uint64_t white = 0;
            for (int q = 0; q < 4; ++q)
                white |=
                    std::uint64_t{_mm512_cmpgt_epi32_mask(luminance_sums16(bgrg16<3>(p, q)), above)}
                    << (16 * q);
            store_step<3>(d, _mm512_movm_epi8(white), true);
        }
        return;
    }
    __m512i d01, d23;
    darkness64<stride>(p, d01, d23);
    const __m512i coverage = load512(a);
    const __mmask64 covered = _mm512_test_epi8_mask(coverage, coverage);
    const __mmask64 paper = covered & ~colour_black_mixed(d01, d23, coverage, row);
    store_step<stride>(
        d, _mm512_mask_mov_epi8(_mm512_set1_epi8(kUncovered), covered, _mm512_movm_epi8(paper)),
        false);
}

// merge of colour: output pixels are 32-bit lanes, so a covered pixel's lane takes its decided
// value (paper 0xFFFFFFFF, ink 0xFF000000) and an uncovered one the lower layer's colour bytes
// with its alpha as the fourth byte, by one masked blend of 32-bit lanes.
constexpr __mmask64 kFourthBytes = 0x8888888888888888ull;

// The lower layer's pixels 16q..16q+15 as output pixels: at stride 4 its fourth bytes replaced,
// at stride 3 its 48 bytes moved into lanes as for bgrg16, with the alpha in the fourth byte.
template <int stride>
inline __m512i lower_pixels16(const std::uint8_t* b, const std::uint8_t* ba, int q) {
    const __m512i alpha = _mm512_slli_epi32(_mm512_cvtepu8_epi32(load128(ba + 16 * q)), 24);
    if constexpr (stride == 4) {
        return _mm512_mask_blend_epi8(kFourthBytes, load512(b + 64 * q), alpha);
    } else {
        const __m512i words = _mm512_setr_epi32(0, 1, 2, 2, 3, 4, 5, 5, 6, 7, 8, 8, 9, 10, 11, 11);
        const __m512i bgr = _mm512_shuffle_epi8(
            _mm512_permutexvar_epi32(words, load512(b + 48 * q)), load512(kColour.bgr3));
        return _mm512_or_si512(bgr, alpha);
    }
}

// Sixteen decided pixels: all ones where `paper`, else opaque ink.
inline __m512i decided16(__mmask16 paper) {
    return _mm512_mask_mov_epi32(_mm512_set1_epi32(-0x1000000), paper, _mm512_set1_epi8(-1));
}

template <int stride>
DOTW_STEP void merge_bgr_step(Cover cover, int s, std::uint8_t* o, const std::uint8_t* p,
                              const std::uint8_t* b, const std::uint8_t* a,
                              const std::uint8_t* ba) {
    const int row = s % kScreenSide;
    if (cover == Cover::none) {
        for (int q = 0; q < 4; ++q)
            _mm512_storeu_si512(o + 64 * q, lower_pixels16<stride>(b, ba, q));
        return;
    }
    if (cover == Cover::full) {
        const __m512i above = load512(vector_tables::full_coverage.sum_white_above[row]);
        for (int q = 0; q < 4; ++q)
            _mm512_storeu_si512(o + 64 * q, decided16(_mm512_cmpgt_epi32_mask(
                                                luminance_sums16(bgrg16<stride>(p, q)), above)));
        return;
    }
    __m512i d01, d23;
    darkness64<stride>(p, d01, d23);
    const __m512i coverage = load512(a);
    const __mmask64 covered = _mm512_test_epi8_mask(coverage, coverage);
    const __mmask64 paper = covered & ~colour_black_mixed(d01, d23, coverage, row);
    // Each group's lower pixels are read before its output is stored: out may be base at
    // stride 4.
    for (int q = 0; q < 4; ++q) {
        const auto sixteen = [q](__mmask64 m) { return static_cast<__mmask16>(m >> (16 * q)); };
        _mm512_storeu_si512(
            o + 64 * q, _mm512_mask_blend_epi32(sixteen(covered), lower_pixels16<stride>(b, ba, q),
                                                decided16(sixteen(paper))));
    }
}

// merge of grey: the output's (grey, alpha) pairs of 64 pixels, two vectors. Unpacking works per
// 128-bit lane (pixels 16l..16l+7 low, 16l+8..16l+15 high); the permutes restore pixel order.
DOTW_STEP void store_grey_pairs(std::uint8_t* o, __m512i grey, __m512i alpha) {
    const __m512i lo = _mm512_unpacklo_epi8(grey, alpha), hi = _mm512_unpackhi_epi8(grey, alpha);
    _mm512_storeu_si512(
        o, _mm512_permutex2var_epi64(lo, _mm512_setr_epi64(0, 1, 8, 9, 2, 3, 10, 11), hi));
    _mm512_storeu_si512(
        o + 64, _mm512_permutex2var_epi64(lo, _mm512_setr_epi64(4, 5, 12, 13, 6, 7, 14, 15), hi));
}

DOTW_STEP void merge_grey_step(Cover cover, int s, std::uint8_t* o, const std::uint8_t* p,
                               const std::uint8_t* b, const std::uint8_t* a,
                               const std::uint8_t* ba) {
    const int row = s % kScreenSide;
    const __m512i ones = _mm512_set1_epi8(-1);
    switch (cover) {
        case Cover::none:
            return store_grey_pairs(o, load512(b), load512(ba));
        case Cover::full: {
            const __m512i from =
                _mm512_broadcast_i32x4(load128(vector_tables::full_coverage.grey_white_from[row]));
            return store_grey_pairs(o, _mm512_movm_epi8(_mm512_cmpge_epu8_mask(load512(p), from)),
                                    ones);
        }
        case Cover::mixed:
            break;
    }
    // Covered pixels: paper or ink, opaque; the others keep the lower layer's grey and alpha.
    const __m512i coverage = load512(a);
    const __mmask64 covered = _mm512_test_epi8_mask(coverage, coverage);
    const __mmask64 paper = covered & ~grey_black_mixed(load512(p), coverage, row);
    store_grey_pairs(o, _mm512_mask_mov_epi8(load512(b), covered, _mm512_movm_epi8(paper)),
                     _mm512_mask_mov_epi8(load512(ba), covered, ones));
}

}  // namespace

// The three blend kernels (kernels.hpp). Each hands the walk of step_driver.hpp its step size,
// its classifier and its step; the lambdas make those calls direct, so each step is inlined.

void blend_grey_stride1(std::uint8_t* dst, const std::uint8_t* src, const std::uint8_t* src_alpha) {
    blend_steps<kStepPixels, 1>(
        dst, src, src_alpha, [](const std::uint8_t* a) { return step_cover(a); },
        [](auto... step) { blend_grey_step(step...); });
}

void blend_bgr_stride3(std::uint8_t* dst, const std::uint8_t* src, const std::uint8_t* src_alpha) {
    blend_steps<kStepPixels, 3>(
        dst, src, src_alpha, [](const std::uint8_t* a) { return step_cover(a); },
        [](auto... step) { blend_bgr_step<3>(step...); });
}

void blend_bgr_stride4(std::uint8_t* dst, const std::uint8_t* src, const std::uint8_t* src_alpha) {
    blend_steps<kStepPixels, 4>(
        dst, src, src_alpha, [](const std::uint8_t* a) { return step_cover(a); },
        [](auto... step) { blend_bgr_step<4>(step...); });
}

void merge_grey_stride1(std::uint8_t* out, const std::uint8_t* src, const std::uint8_t* base,
                        const std::uint8_t* src_alpha, const std::uint8_t* base_alpha) {
    merge_steps<kStepPixels, 1>(
        out, src, base, src_alpha, base_alpha, [](const std::uint8_t* a) { return step_cover(a); },
        [](auto... step) { merge_grey_step(step...); });
}

void merge_bgr_stride3(std::uint8_t* out, const std::uint8_t* src, const std::uint8_t* base,
                       const std::uint8_t* src_alpha, const std::uint8_t* base_alpha) {
    merge_steps<kStepPixels, 3>(
        out, src, base, src_alpha, base_alpha, [](const std::uint8_t* a) { return step_cover(a); },
        [](auto... step) { merge_bgr_step<3>(step...); });
}

void merge_bgr_stride4(std::uint8_t* out, const std::uint8_t* src, const std::uint8_t* base,
                       const std::uint8_t* src_alpha, const std::uint8_t* base_alpha) {
    merge_steps<kStepPixels, 4>(
        out, src, base, src_alpha, base_alpha, [](const std::uint8_t* a) { return step_cover(a); },
        [](auto... step) { merge_bgr_step<4>(step...); });
}

}  // namespace dotw::avx512

#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ < 13
#pragma GCC diagnostic pop
#endif

#endif  // DOTW_HAVE_AVX512
