#include "tile_ops/plain_walk.hpp"

#include "halftone_screen/screen.hpp"

namespace dotw {

namespace {

constexpr std::uint8_t kInk = 0;
constexpr std::uint8_t kPaper = 255;
constexpr std::uint8_t kOpaque = 255;

// One loop per channel count, so that the count is a constant inside it.
template <int kChannels>
void blend_walk(std::uint8_t* dst, const std::uint8_t* src, const std::uint8_t* src_alpha,
                std::int32_t pixel_stride, std::int32_t alpha_stride) {
    for (int n = 0; n < kTilePixels; ++n) {
        // Coverage and colour are read before any destination byte of this pixel is written,
        // so dst may be src, or overlap it, with a well-defined result.
        const int coverage = *pixel_at(src_alpha, n, alpha_stride);
        const int lum = luminance(pixel_at(src, n, pixel_stride), kChannels);
        if (coverage == 0) continue;
        const std::uint8_t value = is_black_dot(threshold_at(n), lum, coverage) ? kInk : kPaper;
        std::uint8_t* d = pixel_at(dst, n, pixel_stride);
        for (int c = 0; c < kChannels; ++c) d[c] = value;
    }
}

template <int kChannels>
void merge_walk(std::uint8_t* out, const std::uint8_t* src, const std::uint8_t* base,
                const std::uint8_t* src_alpha, const std::uint8_t* base_alpha,
                std::int32_t pixel_stride, std::int32_t src_alpha_stride,
                std::int32_t base_alpha_stride) {
    constexpr int kOutStride = kChannels + 1;
    for (int n = 0; n < kTilePixels; ++n) {
        const int coverage = *pixel_at(src_alpha, n, src_alpha_stride);
        const int lum = luminance(pixel_at(src, n, pixel_stride), kChannels);
        std::uint8_t* o = pixel_at(out, n, kOutStride);
        if (coverage != 0) {
            const std::uint8_t value = is_black_dot(threshold_at(n), lum, coverage) ? kInk : kPaper;
            for (int c = 0; c < kChannels; ++c) o[c] = value;
            o[kChannels] = kOpaque;
            continue;
        }
        // Byte by byte in offset order, alpha last: out may be the same buffer as base.
        const std::uint8_t* b = pixel_at(base, n, pixel_stride);
        for (int c = 0; c < kChannels; ++c) o[c] = b[c];
        o[kChannels] = *pixel_at(base_alpha, n, base_alpha_stride);
    }
}

}  // namespace

void blend_pixels(std::uint8_t* dst, const std::uint8_t* src, const std::uint8_t* src_alpha,
                  std::int32_t pixel_stride, std::int32_t alpha_stride, int channels) {
    if (channels == 1)
        blend_walk<1>(dst, src, src_alpha, pixel_stride, alpha_stride);
    else
        blend_walk<3>(dst, src, src_alpha, pixel_stride, alpha_stride);
}

void merge_pixels(std::uint8_t* out, const std::uint8_t* src, const std::uint8_t* base,
                  const std::uint8_t* src_alpha, const std::uint8_t* base_alpha,
                  std::int32_t pixel_stride, std::int32_t src_alpha_stride,
                  std::int32_t base_alpha_stride, int channels) {
    if (channels == 1)
        merge_walk<1>(out, src, base, src_alpha, base_alpha, pixel_stride, src_alpha_stride,
                      base_alpha_stride);
    else
        merge_walk<3>(out, src, base, src_alpha, base_alpha, pixel_stride, src_alpha_stride,
                      base_alpha_stride);
}

}  // namespace dotw
