#include "tile_ops/tile_ops.hpp"

#include <cstddef>

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#ifndef PF_AVX2_INSTRUCTIONS_AVAILABLE
#define PF_AVX2_INSTRUCTIONS_AVAILABLE 40
#endif
#endif

#include "halftone_screen/screen.hpp"
#include "tile_ops/kernels.hpp"

namespace dotw {

namespace {

constexpr std::uint8_t kInk = 0;
constexpr std::uint8_t kPaper = 255;
constexpr std::uint8_t kOpaque = 255;

constexpr bool supported_channels(std::int32_t channels) { return channels == 1 || channels == 3; }

// The bytes a buffer of one tile spans under the call's contract, as addresses.
struct Span {
    std::uintptr_t begin, end;
};
Span span_of(const std::uint8_t* p, std::int32_t stride, int bytes_per_pixel) {
    const auto start = reinterpret_cast<std::uintptr_t>(p);
    const auto length =
        static_cast<std::uintptr_t>(kTilePixels - 1) * static_cast<std::uintptr_t>(stride) +
        static_cast<std::uintptr_t>(bytes_per_pixel);
    return {start, start + length};
}
bool overlap(Span a, Span b) { return a.begin < b.end && b.begin < a.end; }

// The kernels that serve a layout, widest first, as a mask.
unsigned kernels_for_layout(std::int32_t pixel_stride, int channels) {
    if (channels == 1 && pixel_stride == 1)
        return unsigned(Kernel::avx2_grey_stride1) | unsigned(Kernel::sse2_grey_stride1);
    if (channels == 3 && pixel_stride == 3)
        return unsigned(Kernel::avx2_bgr_stride3) | unsigned(Kernel::sse2_bgr_stride3);
    if (channels == 3 && pixel_stride == 4)
        return unsigned(Kernel::avx2_bgr_stride4) | unsigned(Kernel::sse2_bgr_stride4);
    return 0;
}

// The widest kernel of the layout that is allowed and can run here, or plain.
Kernel pick(unsigned layout_kernels, unsigned allowed) {
    const unsigned usable = layout_kernels & allowed & available_kernels();
    if (usable & kAvx2Kernels) return static_cast<Kernel>(usable & kAvx2Kernels);
    if (usable & kSse2Kernels) return static_cast<Kernel>(usable & kSse2Kernels);
    return Kernel::plain;
}

bool processor_has_avx2() {
#if !DOTW_HAVE_AVX2
    return false;
#elif defined(_WIN32)
    // The system's answer covers both the processor and its saving of the wide registers.
    return IsProcessorFeaturePresent(PF_AVX2_INSTRUCTIONS_AVAILABLE) != 0;
#elif defined(__GNUC__)
    return __builtin_cpu_supports("avx2");
#else
    return false;
#endif
}

}  // namespace

unsigned available_kernels() {
    unsigned kernels = 0;
#if DOTW_HAVE_SSE2
    kernels |= kSse2Kernels;
#endif
    if (processor_has_avx2()) kernels |= kAvx2Kernels;
    return kernels;
}

void blend_pixels(int first, int last, std::uint8_t* dst, const std::uint8_t* src,
                  const std::uint8_t* src_alpha, std::int32_t pixel_stride,
                  std::int32_t alpha_stride, int channels) {
    for (int n = first; n < last; ++n) {
        // Coverage and colour are read before any destination byte of this pixel is written,
        // so dst may be src, or overlap it, with a well-defined result.
        const int coverage = *pixel_at(src_alpha, n, alpha_stride);
        const int lum = luminance(pixel_at(src, n, pixel_stride), channels);
        if (coverage == 0) continue;
        const std::uint8_t value = is_black_dot(threshold_at(n), lum, coverage) ? kInk : kPaper;
        std::uint8_t* d = pixel_at(dst, n, pixel_stride);
        for (int c = 0; c < channels; ++c) d[c] = value;
    }
}

void merge_pixels(int first, int last, std::uint8_t* out, const std::uint8_t* src,
                  const std::uint8_t* base, const std::uint8_t* src_alpha,
                  const std::uint8_t* base_alpha, std::int32_t pixel_stride,
                  std::int32_t src_alpha_stride, std::int32_t base_alpha_stride, int channels) {
    const int out_stride = channels + 1;
    for (int n = first; n < last; ++n) {
        const int coverage = *pixel_at(src_alpha, n, src_alpha_stride);
        const int lum = luminance(pixel_at(src, n, pixel_stride), channels);
        std::uint8_t* o = pixel_at(out, n, out_stride);
        if (coverage != 0) {
            const std::uint8_t value = is_black_dot(threshold_at(n), lum, coverage) ? kInk : kPaper;
            for (int c = 0; c < channels; ++c) o[c] = value;
            o[channels] = kOpaque;
            continue;
        }
        // Byte by byte in offset order, alpha last: out may be the same buffer as base.
        const std::uint8_t* b = pixel_at(base, n, pixel_stride);
        for (int c = 0; c < channels; ++c) o[c] = b[c];
        o[channels] = *pixel_at(base_alpha, n, base_alpha_stride);
    }
}

// A kernel reads a block of pixels before it writes any of them, so it may run only where no
// write of the call can land on a byte the call still has to read: the destination apart from
// every input, except the one arrangement in which each pixel overwrites only its own input
// (dst == src for blend; out == base at the output's own pixel size for merge).
Kernel choose_blend_kernel(const std::uint8_t* dst, const std::uint8_t* src,
                           const std::uint8_t* src_alpha, std::int32_t pixel_stride,
                           std::int32_t alpha_stride, int channels, unsigned allowed) {
    const Kernel k = pick(kernels_for_layout(pixel_stride, channels), allowed);
    if (k == Kernel::plain || alpha_stride != 1) return Kernel::plain;
    const Span d = span_of(dst, pixel_stride, channels);
    if (overlap(d, span_of(src_alpha, 1, 1))) return Kernel::plain;
    if (dst != src && overlap(d, span_of(src, pixel_stride, channels))) return Kernel::plain;
    return k;
}

Kernel choose_merge_kernel(const std::uint8_t* out, const std::uint8_t* src,
                           const std::uint8_t* base, const std::uint8_t* src_alpha,
                           const std::uint8_t* base_alpha, std::int32_t pixel_stride,
                           std::int32_t src_alpha_stride, std::int32_t base_alpha_stride,
                           int channels, unsigned allowed) {
    const Kernel k = pick(kernels_for_layout(pixel_stride, channels), allowed);
    if (k == Kernel::plain || src_alpha_stride != 1 || base_alpha_stride != 1) return Kernel::plain;
    const Span o = span_of(out, channels + 1, channels + 1);
    if (overlap(o, span_of(src, pixel_stride, channels)) || overlap(o, span_of(src_alpha, 1, 1)) ||
        overlap(o, span_of(base_alpha, 1, 1)))
        return Kernel::plain;
    const bool in_place = out == base && pixel_stride == channels + 1;
    if (!in_place && overlap(o, span_of(base, pixel_stride, channels))) return Kernel::plain;
    return k;
}

void blend_tile_with(unsigned allowed, std::uint8_t* dst, const std::uint8_t* src,
                     const std::uint8_t* src_alpha, std::int32_t pixel_stride,
                     std::int32_t alpha_stride, std::int32_t channels, std::int32_t bypass) {
    if (bypass != 0 || !supported_channels(channels)) return;
    // A null buffer would crash the host, and the artist's painting with it: do nothing.
    if (dst == nullptr || src == nullptr || src_alpha == nullptr) return;
    switch (
        choose_blend_kernel(dst, src, src_alpha, pixel_stride, alpha_stride, channels, allowed)) {
#if DOTW_HAVE_SSE2
        case Kernel::sse2_grey_stride1:
            return sse2::blend_grey_stride1(dst, src, src_alpha);
        case Kernel::sse2_bgr_stride3:
            return sse2::blend_bgr_stride3(dst, src, src_alpha);
        case Kernel::sse2_bgr_stride4:
            return sse2::blend_bgr_stride4(dst, src, src_alpha);
#endif
#if DOTW_HAVE_AVX2
        case Kernel::avx2_grey_stride1:
            return avx2::blend_grey_stride1(dst, src, src_alpha);
        case Kernel::avx2_bgr_stride3:
            return avx2::blend_bgr_stride3(dst, src, src_alpha);
        case Kernel::avx2_bgr_stride4:
            return avx2::blend_bgr_stride4(dst, src, src_alpha);
#endif
        default:
            return blend_pixels(0, kTilePixels, dst, src, src_alpha, pixel_stride, alpha_stride,
                                channels);
    }
}

void merge_tile_with(unsigned allowed, std::uint8_t* out, const std::uint8_t* src,
                     const std::uint8_t* base, const std::uint8_t* src_alpha,
                     const std::uint8_t* base_alpha, std::int32_t pixel_stride,
                     std::int32_t src_alpha_stride, std::int32_t base_alpha_stride,
                     std::int32_t channels, std::int32_t bypass) {
    if (bypass != 0 || !supported_channels(channels)) return;
    if (out == nullptr || src == nullptr || base == nullptr || src_alpha == nullptr ||
        base_alpha == nullptr)
        return;
    switch (choose_merge_kernel(out, src, base, src_alpha, base_alpha, pixel_stride,
                                src_alpha_stride, base_alpha_stride, channels, allowed)) {
#if DOTW_HAVE_SSE2
        case Kernel::sse2_grey_stride1:
            return sse2::merge_grey_stride1(out, src, base, src_alpha, base_alpha);
        case Kernel::sse2_bgr_stride3:
            return sse2::merge_bgr_stride3(out, src, base, src_alpha, base_alpha);
        case Kernel::sse2_bgr_stride4:
            return sse2::merge_bgr_stride4(out, src, base, src_alpha, base_alpha);
#endif
#if DOTW_HAVE_AVX2
        case Kernel::avx2_grey_stride1:
            return avx2::merge_grey_stride1(out, src, base, src_alpha, base_alpha);
        case Kernel::avx2_bgr_stride3:
            return avx2::merge_bgr_stride3(out, src, base, src_alpha, base_alpha);
        case Kernel::avx2_bgr_stride4:
            return avx2::merge_bgr_stride4(out, src, base, src_alpha, base_alpha);
#endif
        default:
            return merge_pixels(0, kTilePixels, out, src, base, src_alpha, base_alpha, pixel_stride,
                                src_alpha_stride, base_alpha_stride, channels);
    }
}

void blend_tile(std::uint8_t* dst, const std::uint8_t* src, const std::uint8_t* src_alpha,
                std::int32_t pixel_stride, std::int32_t alpha_stride, std::int32_t channels,
                std::int32_t bypass) {
    blend_tile_with(kAllKernels, dst, src, src_alpha, pixel_stride, alpha_stride, channels, bypass);
}

void merge_tile(std::uint8_t* out, const std::uint8_t* src, const std::uint8_t* base,
                const std::uint8_t* src_alpha, const std::uint8_t* base_alpha,
                std::int32_t pixel_stride, std::int32_t src_alpha_stride,
                std::int32_t base_alpha_stride, std::int32_t channels, std::int32_t bypass) {
    merge_tile_with(kAllKernels, out, src, base, src_alpha, base_alpha, pixel_stride,
                    src_alpha_stride, base_alpha_stride, channels, bypass);
}

}  // namespace dotw
