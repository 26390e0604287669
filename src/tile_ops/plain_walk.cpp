#include "tile_ops/plain_walk.hpp"

#include "halftone_screen/screen.hpp"

namespace dotw {

namespace {

constexpr std::uint8_t kInk = 0;
constexpr std::uint8_t kPaper = 255;
constexpr std::uint8_t kOpaque = 255;

}  // namespace

void blend_pixels(std::uint8_t* dst, const std::uint8_t* src, const std::uint8_t* src_alpha,
                  std::int32_t pixel_stride, std::int32_t alpha_stride, int channels) {
    for (int n = 0; n < kTilePixels; ++n) {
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

void merge_pixels(std::uint8_t* out, const std::uint8_t* src, const std::uint8_t* base,
                  const std::uint8_t* src_alpha, const std::uint8_t* base_alpha,
                  std::int32_t pixel_stride, std::int32_t src_alpha_stride,
                  std::int32_t base_alpha_stride, int channels) {
    const int out_stride = channels + 1;
    for (int n = 0; n < kTilePixels; ++n) {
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

}  // namespace dotw
