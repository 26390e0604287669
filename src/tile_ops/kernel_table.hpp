// The one list of vector kernels, in the manner of pixman's fast-path tables. A call takes the
// first row that fits its layout and the processor (tile_ops.cpp); the tests and the benchmark
// go through the same rows. Adding a kernel is adding a row.
#pragma once

#include <cstddef>
#include <cstdint>

namespace dotw {

using BlendKernel = void (*)(std::uint8_t* dst, const std::uint8_t* src,
                             const std::uint8_t* src_alpha);
using MergeKernel = void (*)(std::uint8_t* out, const std::uint8_t* src, const std::uint8_t* base,
                             const std::uint8_t* src_alpha, const std::uint8_t* base_alpha);

struct KernelRow {
    const char* name;
    unsigned isa;  // the Isa bits (cpu_features.hpp) the processor must offer
    int channels, pixel_stride;
    BlendKernel blend;
    MergeKernel merge;
};

struct KernelRows {
    const KernelRow* first = nullptr;
    std::size_t count = 0;
    const KernelRow* begin() const { return first; }
    const KernelRow* end() const { return first + count; }
};

// Every kernel this build has, widest instruction set first. Empty where none is built.
KernelRows kernel_rows();

}  // namespace dotw
