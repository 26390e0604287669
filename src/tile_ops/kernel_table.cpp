#include "tile_ops/kernel_table.hpp"

#include "tile_ops/cpu_features.hpp"
#include "tile_ops/kernels.hpp"

namespace dotw {

namespace {

#define DOTW_ROWS(ns, isa, label)                                                       \
    {label " grey/1", isa, 1, 1, ns::blend_grey_stride1, ns::merge_grey_stride1},       \
        {label " colour/3", isa, 3, 3, ns::blend_bgr_stride3, ns::merge_bgr_stride3}, { \
        label " colour/4", isa, 3, 4, ns::blend_bgr_stride4, ns::merge_bgr_stride4      \
    }

constexpr KernelRow kRows[] = {
#if DOTW_HAVE_AVX2
    DOTW_ROWS(avx2, isa_avx2, "AVX2"),
#endif
#if DOTW_HAVE_SSSE3
    DOTW_ROWS(ssse3, isa_ssse3, "SSSE3"),
#endif
#if DOTW_HAVE_SIMD128
    DOTW_ROWS(simd128, isa_simd128, "SIMD128"),
#endif
    {nullptr, 0, 0, 0, nullptr, nullptr},  // keeps the array non-empty; not a row
};

#undef DOTW_ROWS

}  // namespace

KernelRows kernel_rows() { return {kRows, sizeof(kRows) / sizeof(kRows[0]) - 1}; }

}  // namespace dotw
