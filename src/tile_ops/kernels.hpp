// The vector kernels: a blend and a merge for each layout (coverage and alpha planes at stride 1)
// and instruction set, each defined by name in its kernels_<isa>.cpp. Each must give exactly the
// bytes of the plain walk; kernel_table.cpp lists them and tile_ops.cpp decides when one may run
// (README.md in this folder).
#pragma once

#include <cstdint>

// Which kernel files the build compiles for their instruction sets (src/CMakeLists.txt).
#if defined(DOTW_BUILD_SSSE3) && DOTW_BUILD_SSSE3
#define DOTW_HAVE_SSSE3 1
#else
#define DOTW_HAVE_SSSE3 0
#endif
#if defined(DOTW_BUILD_AVX2) && DOTW_BUILD_AVX2
#define DOTW_HAVE_AVX2 1
#else
#define DOTW_HAVE_AVX2 0
#endif
// AVX-512 (BW and VL) is built only beside AVX2 (src/CMakeLists.txt).
#if defined(DOTW_BUILD_AVX512) && DOTW_BUILD_AVX512 && DOTW_HAVE_AVX2
#define DOTW_HAVE_AVX512 1
#else
#define DOTW_HAVE_AVX512 0
#endif
// The SIMD128 rows exist only in the WebAssembly module that holds them (dotw_core_simd128),
// which every engine that accepts the module runs.
#if defined(DOTW_BUILD_SIMD128) && DOTW_BUILD_SIMD128
#define DOTW_HAVE_SIMD128 1
#else
#define DOTW_HAVE_SIMD128 0
#endif

#define DOTW_DECLARE_KERNELS                                                                      \
    void blend_grey_stride1(std::uint8_t* dst, const std::uint8_t* src,                           \
                            const std::uint8_t* src_alpha);                                       \
    void blend_bgr_stride3(std::uint8_t* dst, const std::uint8_t* src,                            \
                           const std::uint8_t* src_alpha);                                        \
    void blend_bgr_stride4(std::uint8_t* dst, const std::uint8_t* src,                            \
                           const std::uint8_t* src_alpha);                                        \
    void merge_grey_stride1(std::uint8_t* out, const std::uint8_t* src, const std::uint8_t* base, \
                            const std::uint8_t* src_alpha, const std::uint8_t* base_alpha);       \
    void merge_bgr_stride3(std::uint8_t* out, const std::uint8_t* src, const std::uint8_t* base,  \
                           const std::uint8_t* src_alpha, const std::uint8_t* base_alpha);        \
    void merge_bgr_stride4(std::uint8_t* out, const std::uint8_t* src, const std::uint8_t* base,  \
                           const std::uint8_t* src_alpha, const std::uint8_t* base_alpha);

#if DOTW_HAVE_SSSE3
namespace dotw::ssse3 {
DOTW_DECLARE_KERNELS
}
#endif
#if DOTW_HAVE_AVX2
namespace dotw::avx2 {
DOTW_DECLARE_KERNELS
}
#endif

#if DOTW_HAVE_AVX512
namespace dotw::avx512 {
DOTW_DECLARE_KERNELS
}
#endif

#if DOTW_HAVE_SIMD128
namespace dotw::simd128 {
DOTW_DECLARE_KERNELS
}
#endif

#undef DOTW_DECLARE_KERNELS
