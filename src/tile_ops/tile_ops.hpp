// Bodies of the two tile operations. The exported functions forward here unchanged.
//
// The plain sequential walk defines the result of every call. Fast kernels for the layouts
// hosts use sit beside it (kernels_sse2.cpp); which one runs is decided in one place,
// choose_kernel, and only where a block-at-a-time kernel cannot see a byte that an earlier
// pixel of the same call wrote.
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

// The fast kernels, one per layout hosts use (coverage and alpha planes at stride 1) and
// instruction set. Where several may run, the widest is chosen.
enum class Kernel : unsigned {
    plain = 0,
    sse2_grey_stride1 = 1u << 0,  // one channel, pixel stride 1
    sse2_bgr_stride3 = 1u << 1,   // three channels, pixel stride 3
    sse2_bgr_stride4 = 1u << 2,   // three channels, pixel stride 4
    avx2_grey_stride1 = 1u << 3,
    avx2_bgr_stride3 = 1u << 4,
    avx2_bgr_stride4 = 1u << 5,
};
constexpr unsigned kSse2Kernels = 0x07u;
constexpr unsigned kAvx2Kernels = 0x38u;
constexpr unsigned kAllKernels = kSse2Kernels | kAvx2Kernels;

// The kernel a call would use when the kernels in `allowed` (a mask of Kernel bits) may run.
// Assumes a valid call (channels 1 or 3, no bypass, non-null buffers).
Kernel choose_blend_kernel(const std::uint8_t* dst, const std::uint8_t* src,
                           const std::uint8_t* src_alpha, std::int32_t pixel_stride,
                           std::int32_t alpha_stride, int channels, unsigned allowed);
Kernel choose_merge_kernel(const std::uint8_t* out, const std::uint8_t* src,
                           const std::uint8_t* base, const std::uint8_t* src_alpha,
                           const std::uint8_t* base_alpha, std::int32_t pixel_stride,
                           std::int32_t src_alpha_stride, std::int32_t base_alpha_stride,
                           int channels, unsigned allowed);

// The operations with only the kernels in `allowed` enabled; blend_tile and merge_tile are
// these with every kernel the build has. Tests use them to hold each kernel to the plain walk.
void blend_tile_with(unsigned allowed, std::uint8_t* dst, const std::uint8_t* src,
                     const std::uint8_t* src_alpha, std::int32_t pixel_stride,
                     std::int32_t alpha_stride, std::int32_t channels, std::int32_t bypass);
void merge_tile_with(unsigned allowed, std::uint8_t* out, const std::uint8_t* src,
                     const std::uint8_t* base, const std::uint8_t* src_alpha,
                     const std::uint8_t* base_alpha, std::int32_t pixel_stride,
                     std::int32_t src_alpha_stride, std::int32_t base_alpha_stride,
                     std::int32_t channels, std::int32_t bypass);

// Kernels this build has and this processor can run (a mask of Kernel bits). Asked of the
// processor and system on every call; nothing is remembered.
unsigned available_kernels();

// The plain walk over pixels first..last-1, strictly in order. The kernels finish the last
// pixels of a tile with it where a vector access would reach past the buffer.
void blend_pixels(int first, int last, std::uint8_t* dst, const std::uint8_t* src,
                  const std::uint8_t* src_alpha, std::int32_t pixel_stride,
                  std::int32_t alpha_stride, int channels);
void merge_pixels(int first, int last, std::uint8_t* out, const std::uint8_t* src,
                  const std::uint8_t* base, const std::uint8_t* src_alpha,
                  const std::uint8_t* base_alpha, std::int32_t pixel_stride,
                  std::int32_t src_alpha_stride, std::int32_t base_alpha_stride, int channels);

}  // namespace dotw
