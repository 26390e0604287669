#include "tile_ops/tile_ops.hpp"

#include <cstddef>

#include "halftone_screen/screen.hpp"
#include "tile_ops/cpu_features.hpp"
#include "tile_ops/plain_walk.hpp"

namespace dotw {

namespace {

constexpr bool supported_channels(std::int32_t channels) { return channels == 1 || channels == 3; }

// The bytes a buffer of one tile spans under the call's contract, as addresses.
struct Span {
    std::uintptr_t begin, end;
};
Span span_of(const std::uint8_t* p, std::int32_t stride, int bytes_per_pixel) {
    const auto start = reinterpret_cast<std::uintptr_t>(p);
    const auto length =
        static_cast<std::uintptr_t>(kTilePixels - 1) * static_cast<std::uintptr_t>(stride) +
        static_cast<std::uintptr_t>(bytes_per_pixel);
    return {start, start + length};
}
bool overlap(Span a, Span b) { return a.begin < b.end && b.begin < a.end; }

// The first row for the layout that the processor can run.
const KernelRow* first_row(KernelRows rows, unsigned features, std::int32_t pixel_stride,
                           int channels) {
    for (const KernelRow& row : rows)
        if (row.channels == channels && row.pixel_stride == pixel_stride &&
            (features & row.isa) == row.isa)
            return &row;
    return nullptr;
}

}  // namespace

// A kernel reads the pixels of a vector, or of a whole step, before it writes any of them, so
// it may run only where no write of the call can land on a byte the call still has to read:
// the destination apart from every input, except the one arrangement in which each pixel
// overwrites only its own input (dst == src for blend; out == base at the output's own pixel
// size for merge). README.md in this folder: the overlap rule.
const KernelRow* choose_blend_row(KernelRows rows, unsigned features, const std::uint8_t* dst,
                                  const std::uint8_t* src, const std::uint8_t* src_alpha,
                                  std::int32_t pixel_stride, std::int32_t alpha_stride,
                                  int channels) {
    const KernelRow* row = first_row(rows, features, pixel_stride, channels);
    if (row == nullptr || alpha_stride != 1) return nullptr;
    const Span d = span_of(dst, pixel_stride, channels);
    if (overlap(d, span_of(src_alpha, 1, 1))) return nullptr;
    if (dst != src && overlap(d, span_of(src, pixel_stride, channels))) return nullptr;
    return row;
}

const KernelRow* choose_merge_row(KernelRows rows, unsigned features, const std::uint8_t* out,
                                  const std::uint8_t* src, const std::uint8_t* base,
                                  const std::uint8_t* src_alpha, const std::uint8_t* base_alpha,
                                  std::int32_t pixel_stride, std::int32_t src_alpha_stride,
                                  std::int32_t base_alpha_stride, int channels) {
    const KernelRow* row = first_row(rows, features, pixel_stride, channels);
    if (row == nullptr || src_alpha_stride != 1 || base_alpha_stride != 1) return nullptr;
    const Span o = span_of(out, channels + 1, channels + 1);
    if (overlap(o, span_of(src, pixel_stride, channels)) || overlap(o, span_of(src_alpha, 1, 1)) ||
        overlap(o, span_of(base_alpha, 1, 1)))
        return nullptr;
    const bool in_place = out == base && pixel_stride == channels + 1;
    if (!in_place && overlap(o, span_of(base, pixel_stride, channels))) return nullptr;
    return row;
}

void blend_tile_using(KernelRows rows, unsigned features, std::uint8_t* dst,
                      const std::uint8_t* src, const std::uint8_t* src_alpha,
                      std::int32_t pixel_stride, std::int32_t alpha_stride, std::int32_t channels,
                      std::int32_t bypass) {
    if (bypass != 0 || !supported_channels(channels)) return;
    // A null buffer would crash the host, and the artist's painting with it: do nothing.
    if (dst == nullptr || src == nullptr || src_alpha == nullptr) return;
    if (const KernelRow* row = choose_blend_row(rows, features, dst, src, src_alpha, pixel_stride,
                                                alpha_stride, channels))
        return row->blend(dst, src, src_alpha);
    blend_pixels(dst, src, src_alpha, pixel_stride, alpha_stride, channels);
}

void merge_tile_using(KernelRows rows, unsigned features, std::uint8_t* out,
                      const std::uint8_t* src, const std::uint8_t* base,
                      const std::uint8_t* src_alpha, const std::uint8_t* base_alpha,
                      std::int32_t pixel_stride, std::int32_t src_alpha_stride,
                      std::int32_t base_alpha_stride, std::int32_t channels, std::int32_t bypass) {
    if (bypass != 0 || !supported_channels(channels)) return;
    if (out == nullptr || src == nullptr || base == nullptr || src_alpha == nullptr ||
        base_alpha == nullptr)
        return;
    if (const KernelRow* row =
            choose_merge_row(rows, features, out, src, base, src_alpha, base_alpha, pixel_stride,
                             src_alpha_stride, base_alpha_stride, channels))
        return row->merge(out, src, base, src_alpha, base_alpha);
    merge_pixels(out, src, base, src_alpha, base_alpha, pixel_stride, src_alpha_stride,
                 base_alpha_stride, channels);
}

void blend_tile(std::uint8_t* dst, const std::uint8_t* src, const std::uint8_t* src_alpha,
                std::int32_t pixel_stride, std::int32_t alpha_stride, std::int32_t channels,
                std::int32_t bypass) {
    if (bypass != 0 || !supported_channels(channels)) return;  // not even the processor asked
    blend_tile_using(kernel_rows(), cpu_features(), dst, src, src_alpha, pixel_stride, alpha_stride,
                     channels, bypass);
}

void merge_tile(std::uint8_t* out, const std::uint8_t* src, const std::uint8_t* base,
                const std::uint8_t* src_alpha, const std::uint8_t* base_alpha,
                std::int32_t pixel_stride, std::int32_t src_alpha_stride,
                std::int32_t base_alpha_stride, std::int32_t channels, std::int32_t bypass) {
    if (bypass != 0 || !supported_channels(channels)) return;
    merge_tile_using(kernel_rows(), cpu_features(), out, src, base, src_alpha, base_alpha,
                     pixel_stride, src_alpha_stride, base_alpha_stride, channels, bypass);
}

}  // namespace dotw
