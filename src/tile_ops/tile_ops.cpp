#include "tile_ops/tile_ops.hpp"

#include "halftone_screen/screen.hpp"

namespace dotw {

namespace {

constexpr std::uint8_t kInk = 0;
constexpr std::uint8_t kPaper = 255;
constexpr std::uint8_t kOpaque = 255;

constexpr bool supported_channels(std::int32_t channels) { return channels == 1 || channels == 3; }

}  // namespace

void blend_plain(std::uint8_t* dst, const std::uint8_t* src, const std::uint8_t* src_alpha,
                 std::int32_t pixel_stride, std::int32_t alpha_stride, int channels) {
    walk_tile([&](int n, int threshold) {
        // Coverage and colour are read before any destination byte of this pixel is written,
        // so dst may be src, or overlap it, with a well-defined result.
        const int coverage = *pixel_at(src_alpha, n, alpha_stride);
        const int lum = luminance(pixel_at(src, n, pixel_stride), channels);
        if (coverage == 0) {
            return;
        }
        const std::uint8_t value = is_black_dot(threshold, lum, coverage) ? kInk : kPaper;
        std::uint8_t* d = pixel_at(dst, n, pixel_stride);
        for (int c = 0; c < channels; ++c) {
            d[c] = value;
        }
    });
}

void merge_plain(std::uint8_t* out, const std::uint8_t* src, const std::uint8_t* base,
                 const std::uint8_t* src_alpha, const std::uint8_t* base_alpha,
                 std::int32_t pixel_stride, std::int32_t src_alpha_stride,
                 std::int32_t base_alpha_stride, int channels) {
    const int out_stride = channels + 1;
    walk_tile([&](int n, int threshold) {
        const int coverage = *pixel_at(src_alpha, n, src_alpha_stride);
        const int lum = luminance(pixel_at(src, n, pixel_stride), channels);
        std::uint8_t* o = pixel_at(out, n, out_stride);
        if (coverage != 0) {
            const std::uint8_t value = is_black_dot(threshold, lum, coverage) ? kInk : kPaper;
            for (int c = 0; c < channels; ++c) {
                o[c] = value;
            }
            o[channels] = kOpaque;
            return;
        }
        // Byte by byte in offset order, alpha last: out may be the same buffer as base.
        const std::uint8_t* b = pixel_at(base, n, pixel_stride);
        for (int c = 0; c < channels; ++c) {
            o[c] = b[c];
        }
        o[channels] = *pixel_at(base_alpha, n, base_alpha_stride);
    });
}

void blend_tile(std::uint8_t* dst, const std::uint8_t* src, const std::uint8_t* src_alpha,
                std::int32_t pixel_stride, std::int32_t alpha_stride, std::int32_t channels,
                std::int32_t bypass) {
    if (bypass != 0 || !supported_channels(channels)) {
        return;
    }
    // A null buffer would crash the host, and the artist's painting with it: do nothing.
    if (dst == nullptr || src == nullptr || src_alpha == nullptr) {
        return;
    }
    blend_plain(dst, src, src_alpha, pixel_stride, alpha_stride, channels);
}

void merge_tile(std::uint8_t* out, const std::uint8_t* src, const std::uint8_t* base,
                const std::uint8_t* src_alpha, const std::uint8_t* base_alpha,
                std::int32_t pixel_stride, std::int32_t src_alpha_stride,
                std::int32_t base_alpha_stride, std::int32_t channels, std::int32_t bypass) {
    if (bypass != 0 || !supported_channels(channels)) {
        return;
    }
    if (out == nullptr || src == nullptr || base == nullptr || src_alpha == nullptr ||
        base_alpha == nullptr) {
        return;
    }
    merge_plain(out, src, base, src_alpha, base_alpha, pixel_stride, src_alpha_stride,
                base_alpha_stride, channels);
}

}  // namespace dotw
