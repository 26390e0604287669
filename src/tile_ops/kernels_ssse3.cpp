// SSSE3 kernels, for processors without AVX2: colour steps of 16 pixels (one screen row's
// thresholds) and grey steps of 64 (a whole tile row, four vectors). The byte shuffle (pshufb)
// arranges blue-green-red pixels for the luminance and spreads each pixel's decision over its
// bytes. Steps, decision and memory rules are those of the AVX2 kernels, and are described once,
// in README.md in this folder: blend stores only the colour bytes of covered pixels.
//
// This file alone is built with SSSE3 enabled, and its kernels run only where the processor
// has SSSE3. It calls no inline function of the shared headers and reads their tables directly
// (tests/check_kernel_symbols.sh).
#include "tile_ops/kernels.hpp"

#if DOTW_HAVE_SSSE3 && defined(__SSSE3__)

#include <tmmintrin.h>

#include <cstddef>
#include <cstdint>

#include "halftone_screen/screen.hpp"
#include "tile_ops/step_driver.hpp"
#include "tile_ops/vector_tables.hpp"

namespace dotw::ssse3 {

namespace {

constexpr int kStep = 16;

inline __m128i load(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }
inline void store(void* p, __m128i v) { _mm_storeu_si128(static_cast<__m128i*>(p), v); }

// Screen row of colour step s: four steps to a tile row of 64 pixels.
inline int step_row(int s) { return (s / 4) % kScreenSide; }

// Byte shuffle controls (-1 clears the byte).
struct Controls {
    // Mask byte of pixel 4k+j to the colour bytes / the fourth byte of lane j.
    alignas(16) std::int8_t colour[4][16];
    alignas(16) std::int8_t fourth[4][16];
    // Mask byte of each pixel to its three bytes at stride 3: vector v holds bytes 16v..16v+15.
    alignas(16) std::int8_t stride3[3][16];
    // From pairs (colour mask, fourth byte) of pixels 4h..4h+3: the pair spread over the lane.
    alignas(16) std::int8_t paired[2][16];
};
constexpr Controls make_controls() {
    Controls c{};
    for (int k = 0; k < 4; ++k)
        for (int i = 0; i < 16; ++i) {
            const auto pixel = static_cast<std::int8_t>(4 * k + i / 4);
            c.colour[k][i] = i % 4 == 3 ? std::int8_t{-1} : pixel;
            c.fourth[k][i] = i % 4 == 3 ? pixel : std::int8_t{-1};
        }
    for (int v = 0; v < 3; ++v)
        for (int i = 0; i < 16; ++i) c.stride3[v][i] = static_cast<std::int8_t>((16 * v + i) / 3);
    for (int h = 0; h < 2; ++h)
        for (int i = 0; i < 16; ++i)
            c.paired[h][i] = static_cast<std::int8_t>(2 * (4 * h + i / 4) + (i % 4 == 3 ? 1 : 0));
    return c;
}
constexpr Controls kControls = make_controls();

inline __m128i spread(__m128i mask, const std::int8_t (&ctl)[16]) {
    return _mm_shuffle_epi8(mask, _mm_load_si128(reinterpret_cast<const __m128i*>(ctl)));
}

// Lanes where x == 255 T below full coverage: the exact table decides (0xFF black, 0 white).
#if defined(__GNUC__)
__attribute__((noinline))
#endif
__m128i
decide_exactly(__m128i black, int lanes, __m128i darkness_lo, __m128i darkness_hi, __m128i coverage,
               int row) {
    alignas(16) std::uint8_t k[16];
    alignas(16) std::uint8_t a[16];
    alignas(16) std::uint16_t d[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(k), black);
    _mm_store_si128(reinterpret_cast<__m128i*>(a), coverage);
    _mm_store_si128(reinterpret_cast<__m128i*>(d), darkness_lo);
    _mm_store_si128(reinterpret_cast<__m128i*>(d + 8), darkness_hi);
    for (int i = 0; i < 16; ++i) {
        if ((lanes >> i) & 1) {
            const bool is_black =
                screen_thresholds[row][i] <= dot_levels.level[a[i]].by_darkness[d[i]];
            k[i] = is_black ? 0xFF : 0;
        }
    }
    return _mm_load_si128(reinterpret_cast<const __m128i*>(k));
}

// Ink mask (0xFF black) of 16 pixels from their darkness (two vectors of eight 16-bit lanes,
// pixel order) and coverage; 0 wherever the coverage is 0 (x = 0 is below every 255 T).
inline __m128i decide(__m128i darkness_lo, __m128i darkness_hi, __m128i coverage, int row) {
    const __m128i zero = _mm_setzero_si128();
    // 1 in every byte, from the all-ones idiom: cheaper to remake after the rare call below than
    // a broadcast from a general register.
    const __m128i one = _mm_abs_epi8(_mm_cmpeq_epi8(zero, zero));
    const __m128i x_lo = _mm_mullo_epi16(darkness_lo, _mm_unpacklo_epi8(coverage, zero));
    const __m128i x_hi = _mm_mullo_epi16(darkness_hi, _mm_unpackhi_epi8(coverage, zero));
    // u = (255 T + 1) - x, saturated, then packed to bytes with signed saturation: 0 black, 1 a
    // tie, more white; a tie is black at full coverage, the others go to the exact table (the
    // tie trick, README.md).
    const __m128i u =
        _mm_packs_epi16(_mm_subs_epu16(load(&vector_tables::tie_thresholds.above[row][0]), x_lo),
                        _mm_subs_epu16(load(&vector_tables::tie_thresholds.above[row][8]), x_hi));
    const __m128i black = _mm_cmpeq_epi8(_mm_max_epu8(u, one), one);
    const int ties = _mm_movemask_epi8(_mm_cmpeq_epi8(u, one));
    if (ties == 0) return black;
    const int lanes = ties & ~_mm_movemask_epi8(_mm_cmpeq_epi8(coverage, _mm_set1_epi8(-1)));
    if (lanes == 0) return black;
    return decide_exactly(black, lanes, darkness_lo, darkness_hi, coverage, row);
}

inline __m128i covered_mask(__m128i coverage) {
    return _mm_xor_si128(_mm_cmpeq_epi8(coverage, _mm_setzero_si128()), _mm_set1_epi8(-1));
}

// Where a pixel's bytes go from: its decision where covered, `kept` elsewhere. The ink mask is
// 0 where uncovered, so covered bytes become 0xFF and then lose the ink.
inline __m128i decided_or_kept(__m128i black, __m128i covered, __m128i kept) {
    return _mm_andnot_si128(black, _mm_or_si128(kept, covered));
}

inline bool all_zero(__m128i v) {
    return _mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_setzero_si128())) == 0xFFFF;
}
inline bool all_ones(__m128i v) {
    return _mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(-1))) == 0xFFFF;
}

// What a step's coverage asks for, from the bitwise or and and of its vectors.
inline Cover classify(__m128i any, __m128i all) {
    if (all_zero(any)) return Cover::none;
    if (all_ones(all)) return Cover::full;
    return Cover::mixed;
}

// A vector with bytes both below and above 128 is neither all 0 nor all 255: its sign bits
// alone tell nearly every step of a noisy layer mixed, at the cost of one movemask.
inline bool signs_say_mixed(__m128i v) {
    const int signs = _mm_movemask_epi8(v);
    return signs != 0 && signs != 0xFFFF;
}

// Luminance sums 29 B + 150 G + 77 R of pixels 4k..4k+3, one to a 32-bit lane. The pixel is
// arranged as [B, G, R, G] so that each byte pair's weighted sum (29 B + 99 G, 77 R + 51 G)
// fits a signed 16-bit lane.
template <int stride>
inline __m128i luminance_sums4(const std::uint8_t* p, int k) {
    const __m128i ctl = stride == 4
                            ? _mm_setr_epi8(0, 1, 2, 1, 4, 5, 6, 5, 8, 9, 10, 9, 12, 13, 14, 13)
                            : _mm_setr_epi8(0, 1, 2, 1, 3, 4, 5, 4, 6, 7, 8, 7, 9, 10, 11, 10);
    const __m128i bgrg = _mm_shuffle_epi8(load(p + 4 * stride * k), ctl);
    return _mm_madd_epi16(_mm_maddubs_epi16(bgrg, _mm_set1_epi32(0x334D631D)), _mm_set1_epi16(1));
}

// Darkness of 16 pixels in two vectors of eight 16-bit lanes, pixel order.
template <int stride>
inline void darkness16(const std::uint8_t* p, __m128i& lo, __m128i& hi) {
    const __m128i max = _mm_set1_epi16(255);
    const auto lum = [p](int k) { return _mm_srli_epi32(luminance_sums4<stride>(p, k), 8); };
    lo = _mm_sub_epi16(max, _mm_packs_epi32(lum(0), lum(1)));
    hi = _mm_sub_epi16(max, _mm_packs_epi32(lum(2), lum(3)));
}

// Fully covered pixels 4k..4k+3: all-ones lanes where white.
template <int stride>
inline __m128i colour_white_full4(const std::uint8_t* p, int k, int row) {
    return _mm_cmpgt_epi32(luminance_sums4<stride>(p, k),
                           load(&vector_tables::full_coverage.sum_white_above[row][4 * k]));
}

// The lower layer's pixels 4k..4k+3, one to a lane; at stride 4 with their fourth bytes.
template <int stride>
inline __m128i lower_bytes4(const std::uint8_t* b, int k) {
    if constexpr (stride == 4) {
        return load(b + 16 * k);
    } else {
        return _mm_shuffle_epi8(
            load(b + 12 * k), _mm_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1));
    }
}

// The lower layer's colour bytes of pixels 4k..4k+3, one pixel to a lane, fourth byte 0.
template <int stride>
inline __m128i lower_colour4(const std::uint8_t* b, int k) {
    if constexpr (stride == 4) {
        return _mm_and_si128(load(b + 16 * k), _mm_set1_epi32(0x00FFFFFF));
    } else {
        return _mm_shuffle_epi8(
            load(b + 12 * k), _mm_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1));
    }
}

// One bit per byte of a vector, in byte order; a vector's 16 pixels all covered.
inline std::uint64_t bits_of(__m128i mask) {
    return static_cast<std::uint32_t>(_mm_movemask_epi8(mask));
}
constexpr std::uint64_t kAllPixels = 0xFFFFu;

// Bytes 8q..8q+7 of the 16-byte vectors v[0], v[1], ... taken as one sequence, stored at p.
template <std::size_t n>
inline void store_qword(std::uint8_t* p, const __m128i (&v)[n], unsigned q) {
    if (q % 2 == 0)
        _mm_storel_epi64(reinterpret_cast<__m128i*>(p), v[q / 2]);
    else
        _mm_storeh_pi(reinterpret_cast<__m64*>(p), _mm_castsi128_ps(v[q / 2]));
}

inline __m128i grey_white_full(__m128i grey, int row) {
    const __m128i from = load(vector_tables::full_coverage.grey_white_from[row]);
    return _mm_cmpeq_epi8(_mm_max_epu8(grey, from), grey);
}

inline __m128i grey_black_mixed(__m128i grey, __m128i coverage, int row) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i darkness = _mm_xor_si128(grey, _mm_set1_epi8(-1));
    return decide(_mm_unpacklo_epi8(darkness, zero), _mm_unpackhi_epi8(darkness, zero), coverage,
                  row);
}

// Grey steps are a whole tile row, four vectors under one screen row: one look at the coverage
// and one set of thresholds serve 64 pixels, and the four vectors are independent work. A row
// neither wholly uncovered nor wholly covered is a mixed step: blend decides each vector that
// has a covered pixel, merge all four.
constexpr int kGreyStep = 64;

inline Cover grey_cover(const std::uint8_t* a) {
    const __m128i c0 = load(a);
    if (signs_say_mixed(c0)) return Cover::mixed;
    const __m128i c1 = load(a + 16), c2 = load(a + 32), c3 = load(a + 48);
    return classify(_mm_or_si128(_mm_or_si128(c0, c1), _mm_or_si128(c2, c3)),
                    _mm_and_si128(_mm_and_si128(c0, c1), _mm_and_si128(c2, c3)));
}
// The zero test first, so that a run of uncovered steps costs one test a step.
inline Cover colour_cover(const std::uint8_t* a) {
    const __m128i c = load(a);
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
            for (int h = 0; h < 4; ++h) store(d + 16 * h, grey_white_full(load(p + 16 * h), row));
            return;
        case Cover::mixed:
            break;
    }
    // Each vector: one store where all 16 pixels are covered, narrow stores of the covered run or
    // pixels otherwise.
    for (int h = 0; h < 4; ++h) {
        const __m128i c = load(a + 16 * h);
        const std::uint64_t covered = bits_of(covered_mask(c));
        if (covered == 0) continue;
        const __m128i value =
            _mm_xor_si128(grey_black_mixed(load(p + 16 * h), c, row), _mm_set1_epi8(-1));
        if (covered == kAllPixels) {
            store(d + 16 * h, value);
        } else {
            alignas(16) std::uint8_t bytes[16];
            if (store_one_run<1, 1>(d + 16 * h, covered, [&] {
                    _mm_store_si128(reinterpret_cast<__m128i*>(bytes), value);
                    return bytes;
                }))
                continue;
            const __m128i v[1] = {value};
            store_covered_pixels<16, 1, 1>(
                d + 16 * h, covered, bits_of(value),
                [&](unsigned k, std::uint8_t* q) { store_qword(q, v, k); });
        }
    }
}

DOTW_STEP void merge_grey_step(Cover cover, int s, std::uint8_t* o, const std::uint8_t* p,
                               const std::uint8_t* b, const std::uint8_t* a,
                               const std::uint8_t* ba) {
    const int row = s % kScreenSide;
    for (int h = 0; h < 4; ++h) {
        __m128i grey, alpha;
        if (cover == Cover::none) {
            grey = load(b + 16 * h);
            alpha = load(ba + 16 * h);
        } else if (cover == Cover::full) {
            grey = grey_white_full(load(p + 16 * h), row);
            alpha = _mm_set1_epi8(-1);
        } else {
            const __m128i c = load(a + 16 * h);
            const __m128i covered = covered_mask(c);
            grey = decided_or_kept(grey_black_mixed(load(p + 16 * h), c, row), covered,
                                   load(b + 16 * h));
            alpha = _mm_or_si128(covered, load(ba + 16 * h));
        }
        store(o + 32 * h, _mm_unpacklo_epi8(grey, alpha));
        store(o + 32 * h + 16, _mm_unpackhi_epi8(grey, alpha));
    }
}

template <int stride>
DOTW_STEP void blend_bgr_step(Cover cover, int s, std::uint8_t* d, const std::uint8_t* p,
                              const std::uint8_t* a) {
    const __m128i coverage = load(a);
    const int row = step_row(s);
    if (cover == Cover::none) return;
    if (cover == Cover::full) {
        if constexpr (stride == 4) {
            // Every pixel's three colour bytes, none of the fourth bytes.
            std::uint64_t white = 0;
            for (int k = 0; k < 4; ++k)
                white |= std::uint64_t(static_cast<unsigned>(
                             _mm_movemask_ps(_mm_castsi128_ps(colour_white_full4<4>(p, k, row)))))
                         << (4 * k);
            store_all_pixels4<16>(d, white);
        } else {
            // Every byte of the step is a colour byte: one decision byte per pixel, spread.
            const __m128i white = _mm_packs_epi16(
                _mm_packs_epi32(colour_white_full4<3>(p, 0, row), colour_white_full4<3>(p, 1, row)),
                _mm_packs_epi32(colour_white_full4<3>(p, 2, row),
                                colour_white_full4<3>(p, 3, row)));
            for (int v = 0; v < 3; ++v) store(d + 16 * v, spread(white, kControls.stride3[v]));
        }
        return;
    }
    __m128i d_lo, d_hi;
    darkness16<stride>(p, d_lo, d_hi);
    const __m128i covered = covered_mask(coverage);
    const __m128i paper = _mm_andnot_si128(decide(d_lo, d_hi, coverage, row), covered);
    const std::uint64_t covered_bits = bits_of(covered);
    if constexpr (stride == 4) {
        store_covered_pixels<16, 4, 3>(d, covered_bits, bits_of(paper),
                                       [](unsigned, std::uint8_t*) {});
    } else if (covered_bits == kAllPixels) {
        // 48 colour bytes and no other byte: whole vectors.
        for (int v = 0; v < 3; ++v) store(d + 16 * v, spread(paper, kControls.stride3[v]));
    } else {
        const __m128i v[3] = {spread(paper, kControls.stride3[0]),
                              spread(paper, kControls.stride3[1]),
                              spread(paper, kControls.stride3[2])};
        alignas(16) std::uint8_t bytes[48];
        if (store_one_run<3, 16>(d, covered_bits, [&] {
                for (int k = 0; k < 3; ++k)
                    _mm_store_si128(reinterpret_cast<__m128i*>(bytes + 16 * k), v[k]);
                return bytes;
            }))
            return;
        store_covered_pixels<16, 3, 3>(d, covered_bits, bits_of(paper),
                                       [&](unsigned k, std::uint8_t* q) {
                                           for (unsigned j = 0; j < 3; ++j)
                                               store_qword(q + 8 * j, v, 3 * k + j);
                                       });
    }
}

template <int stride>
DOTW_STEP void merge_bgr_step(Cover cover, int s, std::uint8_t* o, const std::uint8_t* p,
                              const std::uint8_t* b, const std::uint8_t* a,
                              const std::uint8_t* ba) {
    const __m128i coverage = load(a);
    const int row = step_row(s);
    switch (cover) {
        case Cover::none: {
            const __m128i alpha = load(ba);
            for (int k = 0; k < 4; ++k)
                store(o + 16 * k, _mm_or_si128(lower_colour4<stride>(b, k),
                                               spread(alpha, kControls.fourth[k])));
            return;
        }
        case Cover::full: {
            const __m128i opaque = _mm_set1_epi32(-0x1000000);
            for (int k = 0; k < 4; ++k)
                store(o + 16 * k, _mm_or_si128(colour_white_full4<stride>(p, k, row), opaque));
            return;
        }
        case Cover::mixed:
            break;
    }
    __m128i d_lo, d_hi;
    darkness16<stride>(p, d_lo, d_hi);
    const __m128i covered = covered_mask(coverage);
    const __m128i paper = _mm_andnot_si128(decide(d_lo, d_hi, coverage, row), covered);
    // Fourth byte: 255 where covered, the lower layer's alpha elsewhere: the bitwise or. The
    // decided bytes (paper, or 0 for ink and uncovered pixels) and the fourth bytes are
    // interleaved first, so one shuffle makes each output lane's value.
    const __m128i alpha = _mm_or_si128(covered, load(ba));
    const __m128i decided[2] = {_mm_unpacklo_epi8(paper, alpha), _mm_unpackhi_epi8(paper, alpha)};
    const __m128i opaque = _mm_set1_epi32(-0x1000000);
    for (int k = 0; k < 4; ++k) {
        const __m128i value = spread(decided[k / 2], kControls.paired[k % 2]);
        const __m128i replaced = _mm_or_si128(spread(covered, kControls.colour[k]), opaque);
        store(o + 16 * k,
              _mm_or_si128(value, _mm_andnot_si128(replaced, lower_bytes4<stride>(b, k))));
    }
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

}  // namespace dotw::ssse3

#endif  // DOTW_HAVE_SSSE3
