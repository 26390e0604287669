// Bodies of the two tile operations. The exported functions forward here unchanged.
#pragma once

#include <cstdint>

namespace dotw {

// blend: the layer's halftone drawn onto a destination colour tile in place. A set bypass
// flag, a channel count other than 1 or 3, or a null buffer makes the call do nothing.
void blend_tile(std::uint8_t* dst, const std::uint8_t* src, const std::uint8_t* src_alpha,
                std::int32_t pixel_stride, std::int32_t alpha_stride, std::int32_t channels,
                std::int32_t bypass);

// merge: the halftone layer over the layer beneath it, into a packed colour + alpha tile.
void merge_tile(std::uint8_t* out, const std::uint8_t* src, const std::uint8_t* base,
                const std::uint8_t* src_alpha, const std::uint8_t* base_alpha,
                std::int32_t pixel_stride, std::int32_t src_alpha_stride,
                std::int32_t base_alpha_stride, std::int32_t channels, std::int32_t bypass);

// The plain sequential walks that define the result of every call; the fast kernels must
// agree with them byte for byte. They assume the call was already found valid.
void blend_plain(std::uint8_t* dst, const std::uint8_t* src, const std::uint8_t* src_alpha,
                 std::int32_t pixel_stride, std::int32_t alpha_stride, int channels);
void merge_plain(std::uint8_t* out, const std::uint8_t* src, const std::uint8_t* base,
                 const std::uint8_t* src_alpha, const std::uint8_t* base_alpha,
                 std::int32_t pixel_stride, std::int32_t src_alpha_stride,
                 std::int32_t base_alpha_stride, int channels);

}  // namespace dotw
