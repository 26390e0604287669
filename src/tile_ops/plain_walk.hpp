// The plain walk: the definition of what blend and merge produce, pixel after pixel in the
// order 0..4095. Every kernel is held to it byte for byte, and every call that no kernel may
// take runs it.
#pragma once

#include <cstdint>

namespace dotw {

void blend_pixels(std::uint8_t* dst, const std::uint8_t* src, const std::uint8_t* src_alpha,
                  std::int32_t pixel_stride, std::int32_t alpha_stride, int channels);
void merge_pixels(std::uint8_t* out, const std::uint8_t* src, const std::uint8_t* base,
                  const std::uint8_t* src_alpha, const std::uint8_t* base_alpha,
                  std::int32_t pixel_stride, std::int32_t src_alpha_stride,
                  std::int32_t base_alpha_stride, int channels);

}  // namespace dotw
