// Fast tile kernels. Each handles one layout (coverage and alpha planes at stride 1) and must
// give exactly the bytes of the plain walk; tile_ops.cpp decides when one may run.
#pragma once

#include <cstdint>

#if defined(__SSE2__) || defined(_M_X64) || (defined(_M_IX86_FP) && _M_IX86_FP >= 2)
#define DOTW_HAVE_SSE2 1
#else
#define DOTW_HAVE_SSE2 0
#endif

// The AVX2 kernels are built (in their own file, for AVX2) where the compiler targets x86;
// they run only where the processor and the system support AVX2.
#if defined(DOTW_BUILD_AVX2) && DOTW_BUILD_AVX2
#define DOTW_HAVE_AVX2 1
#else
#define DOTW_HAVE_AVX2 0
#endif

namespace dotw::sse2 {

void blend_grey_stride1(std::uint8_t* dst, const std::uint8_t* src, const std::uint8_t* src_alpha);
void blend_bgr_stride3(std::uint8_t* dst, const std::uint8_t* src, const std::uint8_t* src_alpha);
void blend_bgr_stride4(std::uint8_t* dst, const std::uint8_t* src, const std::uint8_t* src_alpha);

void merge_grey_stride1(std::uint8_t* out, const std::uint8_t* src, const std::uint8_t* base,
                        const std::uint8_t* src_alpha, const std::uint8_t* base_alpha);
void merge_bgr_stride3(std::uint8_t* out, const std::uint8_t* src, const std::uint8_t* base,
                       const std::uint8_t* src_alpha, const std::uint8_t* base_alpha);
void merge_bgr_stride4(std::uint8_t* out, const std::uint8_t* src, const std::uint8_t* base,
                       const std::uint8_t* src_alpha, const std::uint8_t* base_alpha);

}  // namespace dotw::sse2

#if DOTW_HAVE_AVX2
namespace dotw::avx2 {

void blend_grey_stride1(std::uint8_t* dst, const std::uint8_t* src, const std::uint8_t* src_alpha);
void blend_bgr_stride3(std::uint8_t* dst, const std::uint8_t* src, const std::uint8_t* src_alpha);
void blend_bgr_stride4(std::uint8_t* dst, const std::uint8_t* src, const std::uint8_t* src_alpha);

void merge_grey_stride1(std::uint8_t* out, const std::uint8_t* src, const std::uint8_t* base,
                        const std::uint8_t* src_alpha, const std::uint8_t* base_alpha);
void merge_bgr_stride3(std::uint8_t* out, const std::uint8_t* src, const std::uint8_t* base,
                       const std::uint8_t* src_alpha, const std::uint8_t* base_alpha);
void merge_bgr_stride4(std::uint8_t* out, const std::uint8_t* src, const std::uint8_t* base,
                       const std::uint8_t* src_alpha, const std::uint8_t* base_alpha);

}  // namespace dotw::avx2
#endif
