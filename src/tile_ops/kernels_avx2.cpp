// AVX2 kernels: 32 pixels at a time, half a tile row, so one screen row of thresholds serves
// each step twice over. The decision, the memory rules and the plain-walk tail are those of
// the SSE2 kernels (kernels_sse2.cpp), except that the last step of a tile at stride 3 or 4
// works on copies of its bytes instead of falling back to the plain walk. This file alone is built
// with AVX2 enabled, and its kernels run only where the processor and system report AVX2.
#include "tile_ops/kernels.hpp"

#if DOTW_HAVE_AVX2 && defined(__AVX2__)

#include <immintrin.h>

#include <cstddef>
#include <cstring>

#include "halftone_screen/screen.hpp"
#include "tile_ops/tile_ops.hpp"

namespace dotw::avx2 {

namespace {

constexpr int kStep = 32;
constexpr int kSteps = kTilePixels / kStep;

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

#if defined(__GNUC__)
__attribute__((noinline))
#endif
__m256i
decide_exactly(__m256i white, unsigned lanes, __m256i darkness_lo, __m256i darkness_hi,
               __m256i coverage, int row) {
    alignas(32) std::uint8_t w[32];
    alignas(32) std::uint8_t a[32];
    alignas(32) std::uint16_t d[2][16];
    _mm256_store_si256(reinterpret_cast<__m256i*>(w), white);
    _mm256_store_si256(reinterpret_cast<__m256i*>(a), coverage);
    _mm256_store_si256(reinterpret_cast<__m256i*>(d[0]), darkness_lo);
    _mm256_store_si256(reinterpret_cast<__m256i*>(d[1]), darkness_hi);
    for (int h = 0; h < 2; ++h)
        for (int j = 0; j < 16; ++j) {
            const int i = unpacked_pixel(j, h == 1);
            if ((lanes >> i) & 1u) {
                // The table itself, not the header's inline helper: nothing compiled for AVX2
                // may stand in for code the other paths share.
                const bool black =
                    screen_thresholds[row][i % 16] <= dot_levels.level[a[i]][d[h][j]];
                w[i] = black ? 0 : 0xFF;
            }
        }
    return _mm256_load_si256(reinterpret_cast<const __m256i*>(w));
}

// White mask (0xFF paper, 0 ink) of 32 pixels, from their darkness in the unpacked order
// above and their coverage in pixel order. Meaningless where the coverage is 0.
inline __m256i decide(__m256i darkness_lo, __m256i darkness_hi, __m256i coverage, int row) {
    const __m256i zero = _mm256_setzero_si256();
    const __m256i t_lo = _mm256_broadcastsi128_si256(load128(&screen_thresholds_x255.row[row][0]));
    const __m256i t_hi = _mm256_broadcastsi128_si256(load128(&screen_thresholds_x255.row[row][8]));
    const __m256i x_lo = _mm256_mullo_epi16(darkness_lo, _mm256_unpacklo_epi8(coverage, zero));
    const __m256i x_hi = _mm256_mullo_epi16(darkness_hi, _mm256_unpackhi_epi8(coverage, zero));
    const __m256i white =
        _mm256_packs_epi16(_mm256_cmpeq_epi16(_mm256_subs_epu16(x_lo, t_lo), zero),
                           _mm256_cmpeq_epi16(_mm256_subs_epu16(x_hi, t_hi), zero));
    const __m256i tie =
        _mm256_packs_epi16(_mm256_cmpeq_epi16(x_lo, t_lo), _mm256_cmpeq_epi16(x_hi, t_hi));
    // At full coverage the quotient is exactly 1 and a tie (D == T) is a black dot.
    const __m256i full = _mm256_cmpeq_epi8(coverage, _mm256_set1_epi8(-1));
    const __m256i inked = _mm256_andnot_si256(_mm256_and_si256(tie, full), white);
    const unsigned lanes =
        static_cast<unsigned>(_mm256_movemask_epi8(_mm256_andnot_si256(full, tie)));
    if (lanes == 0) return inked;
    return decide_exactly(inked, lanes, darkness_lo, darkness_hi, coverage, row);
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

// Shuffle controls for pixels 0-7 of a half; the controls for pixels 8-15 add 8 to each index.
struct Spread {
    __m256i even, odd;
};
inline Spread spread_control(__m256i ctl) {
    const __m256i used = _mm256_cmpgt_epi8(ctl, _mm256_set1_epi8(-1));
    return {ctl, _mm256_add_epi8(ctl, _mm256_and_si256(used, _mm256_set1_epi8(8)))};
}

template <int g>
inline __m256i widen8(const Halves& mask, const Spread& ctl) {
    return _mm256_shuffle_epi8(g < 2 ? mask.low : mask.high, (g % 2) ? ctl.odd : ctl.even);
}

// Controls for widen8: the three colour bytes, the fourth byte only.
inline Spread ctl_colour() {
    return spread_control(_mm256_setr_epi8(0, 0, 0, -1, 1, 1, 1, -1, 2, 2, 2, -1, 3, 3, 3, -1, 4, 4,
                                           4, -1, 5, 5, 5, -1, 6, 6, 6, -1, 7, 7, 7, -1));
}
inline Spread ctl_fourth() {
    return spread_control(_mm256_setr_epi8(-1, -1, -1, 0, -1, -1, -1, 1, -1, -1, -1, 2, -1, -1, -1,
                                           3, -1, -1, -1, 4, -1, -1, -1, 5, -1, -1, -1, 6, -1, -1,
                                           -1, 7));
}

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

// Eight output pixels. Colour bytes: paper where covered and white, ink where covered and
// black, the lower layer's elsewhere. Fourth byte: 255 where covered, the lower layer's alpha
// elsewhere, which is simply the bitwise or of the two.
template <int g>
inline void merge_bgr_pixels8(std::uint8_t* o, const Halves& covered, const Halves& paper,
                              const Halves& alpha, __m256i base_pixels) {
    const __m256i lower =
        _mm256_andnot_si256(widen8<g>(covered, ctl_colour()),
                            _mm256_and_si256(base_pixels, _mm256_set1_epi32(0x00FFFFFF)));
    const __m256i colour = _mm256_or_si256(widen8<g>(paper, ctl_colour()), lower);
    store(o + 32 * g, _mm256_or_si256(colour, widen8<g>(alpha, ctl_fourth())));
}

// Packs 32 output pixels: covered ones become paper or ink with alpha 255, the others the
// lower layer's colour with its alpha in the fourth byte.
template <typename LoadBase>
inline void merge_bgr_pixels(std::uint8_t* o, __m256i white, __m256i coverage, __m256i base_alpha,
                             LoadBase base_pixels) {
    const __m256i covered = covered_mask(coverage);
    const Halves c = halves(covered), p = halves(_mm256_and_si256(covered, white));
    const Halves alpha = halves(_mm256_or_si256(covered, base_alpha));
    merge_bgr_pixels8<0>(o, c, p, alpha, base_pixels(0));
    merge_bgr_pixels8<1>(o, c, p, alpha, base_pixels(1));
    merge_bgr_pixels8<2>(o, c, p, alpha, base_pixels(2));
    merge_bgr_pixels8<3>(o, c, p, alpha, base_pixels(3));
}

template <int g>
inline void blend_bgr4_pixels8(std::uint8_t* d, const Halves& covered, const Halves& paper) {
    store(d + 32 * g,
          _mm256_or_si256(widen8<g>(paper, ctl_colour()),
                          _mm256_andnot_si256(widen8<g>(covered, ctl_colour()), load(d + 32 * g))));
}

// The last step of a tile at stride 3 or 4: its vectors would reach past the last pixel's
// colour bytes, so it runs on copies of exactly the bytes the call was given. Everything is
// read before anything is written back, as in every other step.
constexpr std::size_t kLastStepColour3 = 31 * 3 + 3;  // bytes of the last 32 pixels at stride 3
constexpr std::size_t kLastStepColour4 = 31 * 4 + 3;
struct alignas(32) StepCopy {
    std::uint8_t bytes[160];
};

// 32 grey pixels decided: paper (0xFF) or ink, and which are covered.
struct GreyDecision {
    __m256i white, covered;
};
inline GreyDecision decide_grey(int s, const std::uint8_t* grey,
                                const std::uint8_t* coverage_plane) {
    const __m256i zero = _mm256_setzero_si256();
    const __m256i darkness = _mm256_xor_si256(load(grey), _mm256_set1_epi8(-1));
    const __m256i coverage = load(coverage_plane);
    return {decide(_mm256_unpacklo_epi8(darkness, zero), _mm256_unpackhi_epi8(darkness, zero),
                   coverage, step_row(s)),
            covered_mask(coverage)};
}

}  // namespace

void blend_grey_stride1(std::uint8_t* dst, const std::uint8_t* src, const std::uint8_t* src_alpha) {
    for (int s = 0; s < kSteps; ++s) {
        const std::size_t at = static_cast<std::size_t>(s) * kStep;
        const GreyDecision g = decide_grey(s, src + at, src_alpha + at);
        const __m256i white = g.white, covered = g.covered;
        const __m256i old = load(dst + at);
        store(dst + at, _mm256_blendv_epi8(old, white, covered));
    }
}

void merge_grey_stride1(std::uint8_t* out, const std::uint8_t* src, const std::uint8_t* base,
                        const std::uint8_t* src_alpha, const std::uint8_t* base_alpha) {
    for (int s = 0; s < kSteps; ++s) {
        const std::size_t at = static_cast<std::size_t>(s) * kStep;
        const GreyDecision g = decide_grey(s, src + at, src_alpha + at);
        const __m256i white = g.white, covered = g.covered;
        const __m256i grey = _mm256_blendv_epi8(load(base + at), white, covered);
        const __m256i alpha = _mm256_or_si256(covered, load(base_alpha + at));
        const __m256i lo = _mm256_unpacklo_epi8(grey, alpha),
                      hi = _mm256_unpackhi_epi8(grey, alpha);
        store(out + 2 * at, _mm256_permute2x128_si256(lo, hi, 0x20));
        store(out + 2 * at + 32, _mm256_permute2x128_si256(lo, hi, 0x31));
    }
}

namespace {

// One step of 32 pixels; s is the step's index, the pointers address its first pixel.
template <int stride>
inline void blend_bgr_step(int s, std::uint8_t* d, const std::uint8_t* p, const std::uint8_t* a) {
    __m256i d_lo, d_hi;
    darkness_of<stride>(p, d_lo, d_hi);
    const __m256i coverage = load(a);
    const __m256i white = decide(d_lo, d_hi, coverage, step_row(s));
    const __m256i covered = covered_mask(coverage);
    const __m256i paper = _mm256_and_si256(covered, white);
    if constexpr (stride == 4) {
        const Halves c = halves(covered), p8 = halves(paper);
        blend_bgr4_pixels8<0>(d, c, p8);
        blend_bgr4_pixels8<1>(d, c, p8);
        blend_bgr4_pixels8<2>(d, c, p8);
        blend_bgr4_pixels8<3>(d, c, p8);
    } else {
        const Stride3Spread replace = spread_stride3(covered);
        const Stride3Spread paper3 = spread_stride3(paper);
        for (int v = 0; v < 3; ++v)
            store(d + 32 * v,
                  _mm256_or_si256(paper3.piece[v],
                                  _mm256_andnot_si256(replace.piece[v], load(d + 32 * v))));
    }
}

template <int stride>
inline void merge_bgr_step(int s, std::uint8_t* o, const std::uint8_t* p, const std::uint8_t* b,
                           const std::uint8_t* a, const std::uint8_t* ba) {
    __m256i d_lo, d_hi;
    darkness_of<stride>(p, d_lo, d_hi);
    const __m256i coverage = load(a);
    const __m256i white = decide(d_lo, d_hi, coverage, step_row(s));
    // The lower layer's colour bytes as loaded (stride 4) or gathered (stride 3); the fourth
    // byte of each lane is replaced.
    merge_bgr_pixels(o, white, coverage, load(ba), [b](int k) {
        if constexpr (stride == 4) {
            return load(b + 32 * k);
        } else {
            return gather_bgrg3(b + 24 * k);
        }
    });
}

template <int stride, typename Step>
inline void blend_steps(std::uint8_t* dst, const std::uint8_t* src, const std::uint8_t* src_alpha,
                        Step step) {
    for (int s = 0; s < kSteps - 1; ++s) {
        const std::size_t n = static_cast<std::size_t>(s) * kStep;
        step(s, dst + n * stride, src + n * stride, src_alpha + n);
    }
    const std::size_t n = static_cast<std::size_t>(kSteps - 1) * kStep;
    const std::size_t bytes = stride == 3 ? kLastStepColour3 : kLastStepColour4;
    StepCopy d{}, p{};
    std::memcpy(p.bytes, src + n * stride, bytes);
    std::memcpy(d.bytes, dst + n * stride, bytes);
    step(kSteps - 1, d.bytes, p.bytes, src_alpha + n);
    std::memcpy(dst + n * stride, d.bytes, bytes);
}

template <int stride, typename Step>
inline void merge_steps(std::uint8_t* out, const std::uint8_t* src, const std::uint8_t* base,
                        const std::uint8_t* src_alpha, const std::uint8_t* base_alpha, Step step) {
    for (int s = 0; s < kSteps - 1; ++s) {
        const std::size_t n = static_cast<std::size_t>(s) * kStep;
        step(s, out + n * 4, src + n * stride, base + n * stride, src_alpha + n, base_alpha + n);
    }
    // The output is packed and ends exactly with the tile; only the inputs need copies. They
    // are taken before the output is written, which may be the lower layer itself.
    const std::size_t n = static_cast<std::size_t>(kSteps - 1) * kStep;
    const std::size_t bytes = stride == 3 ? kLastStepColour3 : kLastStepColour4;
    StepCopy p{}, b{};
    std::memcpy(p.bytes, src + n * stride, bytes);
    std::memcpy(b.bytes, base + n * stride, bytes);
    step(kSteps - 1, out + n * 4, p.bytes, b.bytes, src_alpha + n, base_alpha + n);
}

}  // namespace

void blend_bgr_stride4(std::uint8_t* dst, const std::uint8_t* src, const std::uint8_t* src_alpha) {
    blend_steps<4>(dst, src, src_alpha, blend_bgr_step<4>);
}

void blend_bgr_stride3(std::uint8_t* dst, const std::uint8_t* src, const std::uint8_t* src_alpha) {
    blend_steps<3>(dst, src, src_alpha, blend_bgr_step<3>);
}

void merge_bgr_stride4(std::uint8_t* out, const std::uint8_t* src, const std::uint8_t* base,
                       const std::uint8_t* src_alpha, const std::uint8_t* base_alpha) {
    merge_steps<4>(out, src, base, src_alpha, base_alpha, merge_bgr_step<4>);
}

void merge_bgr_stride3(std::uint8_t* out, const std::uint8_t* src, const std::uint8_t* base,
                       const std::uint8_t* src_alpha, const std::uint8_t* base_alpha) {
    merge_steps<3>(out, src, base, src_alpha, base_alpha, merge_bgr_step<3>);
}

}  // namespace dotw::avx2

#endif  // DOTW_HAVE_AVX2
