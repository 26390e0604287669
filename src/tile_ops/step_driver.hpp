// How every vector kernel walks a tile: in steps of a fixed number of pixels, the last step of
// the colour layouts on copies. Included by each kernel file, and private to it (an unnamed
// namespace): each file is built for its own instruction set, so no instantiation may be shared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "halftone_screen/screen.hpp"

// A step is inlined into the walk: called through a pointer, it would spill its vectors on
// every step and cost as much as a step of work.
#if defined(__GNUC__)
#define DOTW_STEP inline __attribute__((always_inline))
#define DOTW_OUT_OF_LINE __attribute__((noinline))
#else
#define DOTW_STEP inline
#define DOTW_OUT_OF_LINE
#endif

namespace dotw {
namespace {

// At stride 3 and 4 the last step's vectors would reach past the last pixel's colour bytes,
// the end of what the call was given. That step runs on copies of exactly its bytes, each
// taken before anything of the step is written (dst may be src, out may be base), and blend
// copies back only when the step stored something.
template <std::size_t kStepPixels, std::size_t kStride>
struct StepCopy {
    static constexpr bool needed = kStride != 1;
    static constexpr std::size_t bytes = (kStepPixels - 1) * kStride + (needed ? 3u : 1u);
    alignas(32) std::uint8_t data[kStepPixels * kStride + 32];
};

// step(s, dst, src, coverage) handles step s with pointers to its first pixel and returns
// whether it stored anything.
template <std::size_t kStepPixels, std::size_t kStride, typename Step>
DOTW_STEP void blend_steps(std::uint8_t* dst, const std::uint8_t* src, const std::uint8_t* src_alpha,
                        Step step) {
    constexpr int kSteps = static_cast<int>(std::size_t{kTilePixels} / kStepPixels);
    using Copy = StepCopy<kStepPixels, kStride>;
    constexpr int kDirect = Copy::needed ? kSteps - 1 : kSteps;
    // Two steps an iteration: an uncovered step is only a load and a test, and the loop's own
    // branches would otherwise cost as much.
#pragma GCC unroll 2
    for (int s = 0; s < kDirect; ++s) {
        const std::size_t n = static_cast<std::size_t>(s) * kStepPixels;
        step(s, dst + n * kStride, src + n * kStride, src_alpha + n);
    }
    if constexpr (Copy::needed) {
        const std::size_t n = static_cast<std::size_t>(kSteps - 1) * kStepPixels;
        Copy d{}, p{};
        std::memcpy(p.data, src + n * kStride, Copy::bytes);
        std::memcpy(d.data, dst + n * kStride, Copy::bytes);
        if (step(kSteps - 1, d.data, p.data, src_alpha + n))
            std::memcpy(dst + n * kStride, d.data, Copy::bytes);
    }
}

// step(s, out, src, base, coverage, base_alpha); the output is packed and ends exactly with the
// tile, so only the colour inputs need copies.
template <std::size_t kStepPixels, std::size_t kStride, typename Step>
DOTW_STEP void merge_steps(std::uint8_t* out, const std::uint8_t* src, const std::uint8_t* base,
                        const std::uint8_t* src_alpha, const std::uint8_t* base_alpha, Step step) {
    constexpr int kSteps = static_cast<int>(std::size_t{kTilePixels} / kStepPixels);
    constexpr std::size_t kOut = kStride == 1 ? 2 : 4;
    using Copy = StepCopy<kStepPixels, kStride>;
    constexpr int kDirect = Copy::needed ? kSteps - 1 : kSteps;
    for (int s = 0; s < kDirect; ++s) {
        const std::size_t n = static_cast<std::size_t>(s) * kStepPixels;
        step(s, out + n * kOut, src + n * kStride, base + n * kStride, src_alpha + n,
             base_alpha + n);
    }
    if constexpr (Copy::needed) {
        const std::size_t n = static_cast<std::size_t>(kSteps - 1) * kStepPixels;
        Copy p{}, b{};
        std::memcpy(p.data, src + n * kStride, Copy::bytes);
        std::memcpy(b.data, base + n * kStride, Copy::bytes);
        step(kSteps - 1, out + n * kOut, p.data, b.data, src_alpha + n, base_alpha + n);
    }
}

}  // namespace
}  // namespace dotw

// The six kernels of an instruction set's file (kernels.hpp), from the file's step functions
// (grey steps may be longer than colour ones):
// blend_grey_step, blend_bgr_step<stride>, merge_grey_step and merge_bgr_step<stride>. Each is
// handed to the walk inside a lambda, so that the call is direct and the step inlined.
#define DOTW_BLEND_STEP(f) [](int s, std::uint8_t* d, const std::uint8_t* p, const std::uint8_t* a) { \
    return f(s, d, p, a);                                                                         \
}
#define DOTW_MERGE_STEP(f)                                                                        \
    [](int s, std::uint8_t* o, const std::uint8_t* p, const std::uint8_t* b, const std::uint8_t* a, \
       const std::uint8_t* ba) { f(s, o, p, b, a, ba); }
#define DOTW_KERNELS_FROM_STEPS(grey_step_pixels, step_pixels)                                                      \
    void blend_grey_stride1(std::uint8_t* dst, const std::uint8_t* src,                           \
                            const std::uint8_t* src_alpha) {                                      \
        blend_steps<grey_step_pixels, 1>(dst, src, src_alpha, DOTW_BLEND_STEP(blend_grey_step));       \
    }                                                                                             \
    void blend_bgr_stride3(std::uint8_t* dst, const std::uint8_t* src,                            \
                           const std::uint8_t* src_alpha) {                                       \
        blend_steps<step_pixels, 3>(dst, src, src_alpha, DOTW_BLEND_STEP(blend_bgr_step<3>));     \
    }                                                                                             \
    void blend_bgr_stride4(std::uint8_t* dst, const std::uint8_t* src,                            \
                           const std::uint8_t* src_alpha) {                                       \
        blend_steps<step_pixels, 4>(dst, src, src_alpha, DOTW_BLEND_STEP(blend_bgr_step<4>));     \
    }                                                                                             \
    void merge_grey_stride1(std::uint8_t* out, const std::uint8_t* src, const std::uint8_t* base, \
                            const std::uint8_t* src_alpha, const std::uint8_t* base_alpha) {      \
        merge_steps<grey_step_pixels, 1>(out, src, base, src_alpha, base_alpha,                        \
                                    DOTW_MERGE_STEP(merge_grey_step));                            \
    }                                                                                             \
    void merge_bgr_stride3(std::uint8_t* out, const std::uint8_t* src, const std::uint8_t* base,  \
                           const std::uint8_t* src_alpha, const std::uint8_t* base_alpha) {       \
        merge_steps<step_pixels, 3>(out, src, base, src_alpha, base_alpha,                        \
                                    DOTW_MERGE_STEP(merge_bgr_step<3>));                          \
    }                                                                                             \
    void merge_bgr_stride4(std::uint8_t* out, const std::uint8_t* src, const std::uint8_t* base,  \
                           const std::uint8_t* src_alpha, const std::uint8_t* base_alpha) {       \
        merge_steps<step_pixels, 4>(out, src, base, src_alpha, base_alpha,                        \
                                    DOTW_MERGE_STEP(merge_bgr_step<4>));                          \
    }
