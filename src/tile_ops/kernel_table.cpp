#include "tile_ops/kernel_table.hpp"

#include "tile_ops/cpu_features.hpp"
#include "tile_ops/kernels.hpp"

namespace dotw {

namespace {

#if DOTW_HAVE_AVX512
// The AVX-512 kernels, built for AVX-512, use AVX2 instructions too: their rows need both bits.
constexpr unsigned kAvx512Rows = isa_avx512 | isa_avx2;
#endif

// Widest instruction set first, so that a processor with AVX-512 takes its row of a layout, one
// with AVX2 the AVX2 row.
constexpr KernelRow kRows[] = {
#if DOTW_HAVE_AVX512
    {"AVX-512 grey/1", kAvx512Rows, 1, 1, avx512::blend_grey_stride1, avx512::merge_grey_stride1},
    {"AVX-512 colour/3", kAvx512Rows, 3, 3, avx512::blend_bgr_stride3, avx512::merge_bgr_stride3},
    {"AVX-512 colour/4", kAvx512Rows, 3, 4, avx512::blend_bgr_stride4, avx512::merge_bgr_stride4},
#endif
#if DOTW_HAVE_AVX2
    {"AVX2 grey/1", isa_avx2, 1, 1, avx2::blend_grey_stride1, avx2::merge_grey_stride1},
    {"AVX2 colour/3", isa_avx2, 3, 3, avx2::blend_bgr_stride3, avx2::merge_bgr_stride3},
    {"AVX2 colour/4", isa_avx2, 3, 4, avx2::blend_bgr_stride4, avx2::merge_bgr_stride4},
#endif
#if DOTW_HAVE_SSSE3
    {"SSSE3 grey/1", isa_ssse3, 1, 1, ssse3::blend_grey_stride1, ssse3::merge_grey_stride1},
    {"SSSE3 colour/3", isa_ssse3, 3, 3, ssse3::blend_bgr_stride3, ssse3::merge_bgr_stride3},
    {"SSSE3 colour/4", isa_ssse3, 3, 4, ssse3::blend_bgr_stride4, ssse3::merge_bgr_stride4},
#endif
#if DOTW_HAVE_SIMD128
    {"SIMD128 grey/1", isa_simd128, 1, 1, simd128::blend_grey_stride1, simd128::merge_grey_stride1},
    {"SIMD128 colour/3", isa_simd128, 3, 3, simd128::blend_bgr_stride3, simd128::merge_bgr_stride3},
    {"SIMD128 colour/4", isa_simd128, 3, 4, simd128::blend_bgr_stride4, simd128::merge_bgr_stride4},
#endif
    {nullptr, 0, 0, 0, nullptr, nullptr},  // keeps the array non-empty; not a row
};

}  // namespace

KernelRows kernel_rows() { return {kRows, sizeof(kRows) / sizeof(kRows[0]) - 1}; }

}  // namespace dotw
