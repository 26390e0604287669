// SSE2 kernels: 16 pixels at a time, one screen row's worth of thresholds.
//
// The decision. A covered pixel is black when T <= floor(D * (A / 255.0)) in doubles. With
// x = D * A (at most 65025, a 16-bit lane) the exact quotient x / 255 differs from the double
// result by far less than 1/255, so x > 255 T means black and x < 255 T means white. Only at
// x == 255 T can the double product fall just below the integer T: never at full coverage,
// where the quotient is exactly 1, and the other rare lanes are decided by the screen's exact
// table, exactly as the plain walk decides every pixel.
//
// Memory. Every vector access lies inside the bytes the call's contract gives it. Where the
// last vector of a tile would reach past them (the colour buffers at stride 3 and 4), the last
// block of 16 pixels is finished by the plain walk. Blending at stride 3 and 4 stores whole
// vectors: bytes that must stay as they are (uncovered pixels, a pixel's fourth byte) are
// written back with the values just read.
#include "tile_ops/kernels.hpp"

#if DOTW_HAVE_SSE2

#include <emmintrin.h>

#include <cstddef>
#include <cstring>

#include "halftone_screen/screen.hpp"
#include "tile_ops/kernel_tables.hpp"
#include "tile_ops/tile_ops.hpp"

namespace dotw::sse2 {

namespace {

constexpr int kBlock = 16;
constexpr int kBlocks = kTilePixels / kBlock;

inline __m128i load(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }
inline void store(void* p, __m128i v) { _mm_storeu_si128(static_cast<__m128i*>(p), v); }

// 4 unaligned bytes without breaking strict aliasing.
inline __m128i load32(const std::uint8_t* p) {
    std::int32_t v;
    std::memcpy(&v, p, 4);
    return _mm_cvtsi32_si128(v);
}

// Screen row of block b: four blocks to a tile row of 64 pixels.
inline int block_row(int b) { return (b / 4) % kScreenSide; }

// Lanes where x == 255 T: the exact table decides (0xFF white, 0 black).
#if defined(__GNUC__)
__attribute__((noinline))
#endif
__m128i
decide_exactly(__m128i white, int lanes, __m128i darkness_lo, __m128i darkness_hi, __m128i coverage,
               int row) {
    alignas(16) std::uint8_t w[16];
    alignas(16) std::uint8_t a[16];
    alignas(16) std::uint16_t d[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(w), white);
    _mm_store_si128(reinterpret_cast<__m128i*>(a), coverage);
    _mm_store_si128(reinterpret_cast<__m128i*>(d), darkness_lo);
    _mm_store_si128(reinterpret_cast<__m128i*>(d + 8), darkness_hi);
    for (int i = 0; i < 16; ++i) {
        if ((lanes >> i) & 1) {
            const bool black = screen_thresholds[row][i] <= dot_levels.level[a[i]][d[i]];
            w[i] = black ? 0 : 0xFF;
        }
    }
    return _mm_load_si128(reinterpret_cast<const __m128i*>(w));
}

// White mask (0xFF white paper, 0 black dot) of 16 pixels from their darkness (two vectors of
// eight 16-bit lanes) and coverage (16 bytes). Meaningless where the coverage is 0.
inline __m128i decide(__m128i darkness_lo, __m128i darkness_hi, __m128i coverage, int row) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i t_lo = load(&screen_thresholds_x255.row[row][0]);
    const __m128i t_hi = load(&screen_thresholds_x255.row[row][8]);
    const __m128i x_lo = _mm_mullo_epi16(darkness_lo, _mm_unpacklo_epi8(coverage, zero));
    const __m128i x_hi = _mm_mullo_epi16(darkness_hi, _mm_unpackhi_epi8(coverage, zero));
    // x <= 255 T  <=>  saturating x - 255 T is 0
    const __m128i white_lo = _mm_cmpeq_epi16(_mm_subs_epu16(x_lo, t_lo), zero);
    const __m128i white_hi = _mm_cmpeq_epi16(_mm_subs_epu16(x_hi, t_hi), zero);
    const __m128i white = _mm_packs_epi16(white_lo, white_hi);
    const __m128i tie = _mm_packs_epi16(_mm_cmpeq_epi16(x_lo, t_lo), _mm_cmpeq_epi16(x_hi, t_hi));
    // At full coverage the quotient is exactly 1 and a tie (D == T) is a black dot.
    const __m128i full = _mm_cmpeq_epi8(coverage, _mm_set1_epi8(-1));
    const __m128i inked = _mm_andnot_si128(_mm_and_si128(tie, full), white);
    const int lanes = _mm_movemask_epi8(_mm_andnot_si128(full, tie));
    if (lanes == 0) return inked;
    return decide_exactly(inked, lanes, darkness_lo, darkness_hi, coverage, row);
}

inline __m128i covered_mask(__m128i coverage) {
    return _mm_xor_si128(_mm_cmpeq_epi8(coverage, _mm_setzero_si128()), _mm_set1_epi8(-1));
}

// Luminance of four blue-green-red pixels held one to a 32-bit lane (the fourth byte is
// ignored), in the low byte of each lane: (29 B + 150 G + 77 R) >> 8.
inline __m128i luminance4(__m128i px) {
    const __m128i blue_red = _mm_and_si128(px, _mm_set1_epi32(0x00FF00FF));
    // Green in the low word of each lane, the fourth byte in the high word (weight 0).
    const __m128i green = _mm_srli_epi16(px, 8);
    const __m128i sum = _mm_add_epi32(_mm_madd_epi16(blue_red, _mm_set1_epi32((77 << 16) | 29)),
                                      _mm_madd_epi16(green, _mm_set1_epi32(150)));
    return _mm_srli_epi32(sum, 8);
}

// Darkness in 16-bit lanes from two vectors of four luminances.
inline __m128i darkness8(__m128i lum_a, __m128i lum_b) {
    return _mm_sub_epi16(_mm_set1_epi16(255), _mm_packs_epi32(lum_a, lum_b));
}

// Four stride-3 pixels gathered one to a 32-bit lane. Reads 13 bytes from p.
inline __m128i gather_bgr3(const std::uint8_t* p) {
    const __m128i p01 = _mm_unpacklo_epi32(load32(p), load32(p + 3));
    const __m128i p23 = _mm_unpacklo_epi32(load32(p + 6), load32(p + 9));
    return _mm_unpacklo_epi64(p01, p23);
}

// Four blue-green-red pixels at stride 3 or 4, one to a 32-bit lane.
template <int stride>
inline __m128i pixels4(const std::uint8_t* p) {
    if constexpr (stride == 4) {
        return load(p);
    } else {
        return gather_bgr3(p);
    }
}

// Darkness of 16 blue-green-red pixels in two vectors of eight 16-bit lanes.
template <int stride>
inline void darkness16(const std::uint8_t* p, __m128i& lo, __m128i& hi) {
    lo = darkness8(luminance4(pixels4<stride>(p)), luminance4(pixels4<stride>(p + 4 * stride)));
    hi = darkness8(luminance4(pixels4<stride>(p + 8 * stride)),
                   luminance4(pixels4<stride>(p + 12 * stride)));
}

// A block of 16 blue-green-red pixels decided: which are covered, and which of those are
// paper, as byte masks and as bit masks (bit i for pixel i).
struct ColourBlock {
    __m128i covered;
    unsigned cover_bits, paper_bits;
};
template <int stride>
inline ColourBlock decide_colour_block(int b, const std::uint8_t* src,
                                       const std::uint8_t* src_alpha) {
    const std::size_t n = static_cast<std::size_t>(b) * kBlock;
    __m128i d_lo, d_hi;
    darkness16<stride>(src + n * stride, d_lo, d_hi);
    const __m128i coverage = load(src_alpha + n);
    const __m128i white = decide(d_lo, d_hi, coverage, block_row(b));
    const __m128i covered = covered_mask(coverage);
    return {covered, static_cast<unsigned>(_mm_movemask_epi8(covered)),
            static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(covered, white)))};
}

inline __m128i spread3(int v, unsigned bits16) {
    return _mm_load_si128(reinterpret_cast<const __m128i*>(
        kernel_tables::spread3.bytes[v][(bits16 >> (5 * v)) & 63]));
}

inline __m128i table_row(const std::uint32_t (&row)[4]) {
    return _mm_load_si128(reinterpret_cast<const __m128i*>(row));
}

// 16 grey pixels decided: paper (0xFF) or ink, and which are covered.
struct GreyDecision {
    __m128i white, covered;
};
inline GreyDecision decide_grey(int b, const std::uint8_t* grey,
                                const std::uint8_t* coverage_plane) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i darkness = _mm_xor_si128(load(grey), _mm_set1_epi8(-1));
    const __m128i coverage = load(coverage_plane);
    return {decide(_mm_unpacklo_epi8(darkness, zero), _mm_unpackhi_epi8(darkness, zero), coverage,
                   block_row(b)),
            covered_mask(coverage)};
}

}  // namespace

void blend_grey_stride1(std::uint8_t* dst, const std::uint8_t* src, const std::uint8_t* src_alpha) {
    for (int b = 0; b < kBlocks; ++b) {
        const std::size_t at = static_cast<std::size_t>(b) * kBlock;
        const GreyDecision g = decide_grey(b, src + at, src_alpha + at);
        const __m128i white = g.white, covered = g.covered;
        const __m128i old = load(dst + at);
        store(dst + at,
              _mm_or_si128(_mm_and_si128(covered, white), _mm_andnot_si128(covered, old)));
    }
}

void blend_bgr_stride4(std::uint8_t* dst, const std::uint8_t* src, const std::uint8_t* src_alpha) {
    for (int b = 0; b < kBlocks - 1; ++b) {
        const ColourBlock block = decide_colour_block<4>(b, src, src_alpha);
        std::uint8_t* d = dst + static_cast<std::size_t>(b) * kBlock * 4;
        for (unsigned k = 0; k < 4; ++k) {
            const auto& colour = kernel_tables::widen4.colour;
            const __m128i replace = table_row(colour[(block.cover_bits >> (4 * k)) & 15]);
            const __m128i paper = table_row(colour[(block.paper_bits >> (4 * k)) & 15]);
            store(d + 16 * k, _mm_or_si128(paper, _mm_andnot_si128(replace, load(d + 16 * k))));
        }
    }
    blend_pixels(kTilePixels - kBlock, kTilePixels, dst, src, src_alpha, 4, 1, 3);
}

void blend_bgr_stride3(std::uint8_t* dst, const std::uint8_t* src, const std::uint8_t* src_alpha) {
    for (int b = 0; b < kBlocks - 1; ++b) {
        const ColourBlock block = decide_colour_block<3>(b, src, src_alpha);
        std::uint8_t* d = dst + static_cast<std::size_t>(b) * kBlock * 3;
        for (int v = 0; v < 3; ++v) {
            store(d + 16 * v,
                  _mm_or_si128(spread3(v, block.paper_bits),
                               _mm_andnot_si128(spread3(v, block.cover_bits), load(d + 16 * v))));
        }
    }
    blend_pixels(kTilePixels - kBlock, kTilePixels, dst, src, src_alpha, 3, 1, 3);
}

void merge_grey_stride1(std::uint8_t* out, const std::uint8_t* src, const std::uint8_t* base,
                        const std::uint8_t* src_alpha, const std::uint8_t* base_alpha) {
    for (int b = 0; b < kBlocks; ++b) {
        const std::size_t at = static_cast<std::size_t>(b) * kBlock;
        const GreyDecision g = decide_grey(b, src + at, src_alpha + at);
        const __m128i white = g.white, covered = g.covered;
        const __m128i grey =
            _mm_or_si128(_mm_and_si128(covered, white), _mm_andnot_si128(covered, load(base + at)));
        const __m128i alpha = _mm_or_si128(covered, load(base_alpha + at));
        store(out + 2 * at, _mm_unpacklo_epi8(grey, alpha));
        store(out + 2 * at + 16, _mm_unpackhi_epi8(grey, alpha));
    }
}

namespace {

// Packs four output pixels per vector: covered pixels become paper or ink with alpha 255, the
// others the lower layer's colour with its alpha in the fourth byte.
template <int stride>
inline void merge_bgr(std::uint8_t* out, const std::uint8_t* src, const std::uint8_t* base,
                      const std::uint8_t* src_alpha, const std::uint8_t* base_alpha) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i colour_bytes = _mm_set1_epi32(0x00FFFFFF);
    for (int b = 0; b < kBlocks - 1; ++b) {
        const std::size_t n = static_cast<std::size_t>(b) * kBlock;
        const ColourBlock block = decide_colour_block<stride>(b, src, src_alpha);
        const unsigned cover_bits = block.cover_bits, paper_bits = block.paper_bits;
        const __m128i base_alpha16 = load(base_alpha + n);
        const __m128i ba_lo = _mm_unpacklo_epi8(zero, base_alpha16),
                      ba_hi = _mm_unpackhi_epi8(zero, base_alpha16);
        const __m128i alpha[4] = {_mm_unpacklo_epi16(zero, ba_lo), _mm_unpackhi_epi16(zero, ba_lo),
                                  _mm_unpacklo_epi16(zero, ba_hi), _mm_unpackhi_epi16(zero, ba_hi)};
        const std::uint8_t* bp = base + n * stride;
        std::uint8_t* o = out + n * 4;
        for (unsigned k = 0; k < 4; ++k) {
            const unsigned c = (cover_bits >> (4 * k)) & 15, p = (paper_bits >> (4 * k)) & 15;
            const __m128i lower = _mm_or_si128(
                _mm_and_si128(pixels4<stride>(bp + 4 * stride * k), colour_bytes), alpha[k]);
            const __m128i select = table_row(kernel_tables::widen4.all[c]);
            const __m128i value = table_row(kernel_tables::widen4.covered_value[(c << 4) | p]);
            store(o + 16 * k, _mm_or_si128(value, _mm_andnot_si128(select, lower)));
        }
    }
    merge_pixels(kTilePixels - kBlock, kTilePixels, out, src, base, src_alpha, base_alpha, stride,
                 1, 1, 3);
}

}  // namespace

void merge_bgr_stride4(std::uint8_t* out, const std::uint8_t* src, const std::uint8_t* base,
                       const std::uint8_t* src_alpha, const std::uint8_t* base_alpha) {
    merge_bgr<4>(out, src, base, src_alpha, base_alpha);
}

void merge_bgr_stride3(std::uint8_t* out, const std::uint8_t* src, const std::uint8_t* base,
                       const std::uint8_t* src_alpha, const std::uint8_t* base_alpha) {
    merge_bgr<3>(out, src, base, src_alpha, base_alpha);
}

}  // namespace dotw::sse2

#endif  // DOTW_HAVE_SSE2
