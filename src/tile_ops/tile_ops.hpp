// Bodies of the two tile operations. The exported functions forward here unchanged.
//
// The plain walk (plain_walk.cpp) defines the result of every call. Vector kernels for the
// layouts hosts use are listed in one table (kernel_table.cpp); a call takes the first row that
// fits its layout and the processor, and only where a step-at-a-time kernel cannot see a byte
// that an earlier pixel of the same call wrote. Everything else takes the plain walk.
#pragma once

#include <cstdint>

#include "tile_ops/kernel_table.hpp"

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

// The row a valid call (channels 1 or 3, no bypass, non-null buffers) takes from `rows` on a
// processor offering `features`, or null for the plain walk.
const KernelRow* choose_blend_row(KernelRows rows, unsigned features, const std::uint8_t* dst,
                                  const std::uint8_t* src, const std::uint8_t* src_alpha,
                                  std::int32_t pixel_stride, std::int32_t alpha_stride,
                                  int channels);
const KernelRow* choose_merge_row(KernelRows rows, unsigned features, const std::uint8_t* out,
                                  const std::uint8_t* src, const std::uint8_t* base,
                                  const std::uint8_t* src_alpha, const std::uint8_t* base_alpha,
                                  std::int32_t pixel_stride, std::int32_t src_alpha_stride,
                                  std::int32_t base_alpha_stride, int channels);

// The operations choosing from `rows` only; blend_tile and merge_tile are these with every row
// and the processor's features. Tests and the benchmark force single rows (or none) with them.
void blend_tile_using(KernelRows rows, unsigned features, std::uint8_t* dst,
                      const std::uint8_t* src, const std::uint8_t* src_alpha,
                      std::int32_t pixel_stride, std::int32_t alpha_stride, std::int32_t channels,
                      std::int32_t bypass);
void merge_tile_using(KernelRows rows, unsigned features, std::uint8_t* out,
                      const std::uint8_t* src, const std::uint8_t* base,
                      const std::uint8_t* src_alpha, const std::uint8_t* base_alpha,
                      std::int32_t pixel_stride, std::int32_t src_alpha_stride,
                      std::int32_t base_alpha_stride, std::int32_t channels, std::int32_t bypass);

}  // namespace dotw
