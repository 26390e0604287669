// How every vector kernel walks a tile: in steps of a fixed number of pixels, in order, taken as
// runs of uncovered, fully covered or mixed steps; the last step of the colour layouts on
// copies where the kernel's loads would pass the end of its input (README.md in this folder).
// Included by each kernel file, and private to it (an unnamed namespace): each file is built for
// its own instruction set, so no instantiation may be shared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "halftone_screen/screen.hpp"

// A step is inlined into the walk: called through a pointer, it would spill its vectors on
// every step and cost as much as a step of work.
#if defined(__GNUC__)
#define DOTW_STEP inline __attribute__((always_inline))
#else
#define DOTW_STEP inline
#endif

namespace dotw {
namespace {

// Whether the last step reads its input directly or from copies. A kernel's vector loads of
// pixels at stride 3 or 4 usually reach past the step's last colour byte (into the next pixel,
// or the fourth byte, which the tile's last pixel need not have); for the last step that is
// past the end of what the call was given, so by default that step reads copies of exactly its
// input bytes, each taken before anything of the step is written (dst may be src, out may be
// base). A kernel whose loads stay inside its step's bytes says read_directly.
enum class LastStep { read_directly, read_copies };

template <std::size_t kStride>
constexpr LastStep kLastStepDefault =
    kStride == 1 ? LastStep::read_directly : LastStep::read_copies;

template <std::size_t kStepPixels, std::size_t kStride>
struct StepCopy {
    static constexpr std::size_t bytes = (kStepPixels - 1) * kStride + (kStride == 1 ? 1u : 3u);
    alignas(32) std::uint8_t data[kStepPixels * kStride + 32];
};

// Narrow stores. blend writes the colour bytes of its covered pixels and no other byte: not a
// pixel's fourth byte, not an uncovered pixel, not even with the value it holds, since another
// thread may be writing those bytes (a grey tile in the fourth bytes of a colour tile, say).
// Whole vectors are stored only where every byte they cover is to be written; elsewhere these
// write exactly the bytes of the covered pixels, eight pixels at a time. The byte-masked vector
// store (maskmovdqu, which also bypasses the cache) and AVX2's masked store of 32-bit lanes
// each took longer here than the narrow stores of the pixels they would have replaced.

// Tables for the narrow stores of eight pixels: for each 8-bit set of covered pixels their
// indices in order, the last repeated to fill eight places (writing a covered pixel again with
// its own value is harmless, and a fixed count of stores costs less than a loop that stops
// where the bits do, a branch nothing predicts); and for each 8-bit set of paper pixels the
// colour value of each pixel, one byte and two.
struct NarrowTables {
    std::uint8_t index[256][8];
    std::uint8_t byte[256][8];
    std::uint16_t word[256][8];
};
constexpr NarrowTables make_narrow_tables() {
    NarrowTables t{};
    for (unsigned bits = 0; bits < 256; ++bits) {
        unsigned n = 0, last = 0;
        for (unsigned i = 0; i < 8; ++i) {
            if ((bits >> i) & 1u) t.index[bits][n++] = static_cast<std::uint8_t>(last = i);
            t.byte[bits][i] = (bits >> i) & 1u ? 0xFF : 0;
            t.word[bits][i] = (bits >> i) & 1u ? 0xFFFF : 0;
        }
        for (; n < 8; ++n) t.index[bits][n] = static_cast<std::uint8_t>(last);
    }
    return t;
}
constexpr NarrowTables kNarrow = make_narrow_tables();

// Pixels 8c..8c+7 at kStride bytes, of which the first kBytes are colour bytes (1 grey, 3
// colour): the colour bytes of those whose bit is set in `covered` (pixel i at bit i, 8 bits)
// become 255 where `paper` has the pixel's bit and 0 elsewhere; no other byte is stored.
template <unsigned kStride, unsigned kBytes>
DOTW_STEP void store_covered8(std::uint8_t* d, unsigned covered, unsigned paper) {
    const std::uint8_t* index = kNarrow.index[covered];
    for (unsigned j = 0; j < 8; ++j) {
        const unsigned i = index[j];
        if constexpr (kBytes == 1) {
            d[i] = kNarrow.byte[paper][i];
        } else {
            const std::uint16_t value = kNarrow.word[paper][i];
            std::memcpy(d + i * kStride, &value, 2);
            d[i * kStride + 2] = static_cast<std::uint8_t>(value);
        }
    }
}

// The same for kPixels pixels (a multiple of 8), eight at a time; `whole(c, d)` stores all of
// pixels 8c..8c+7 where they are all covered (grey and stride-3 pixels only: their bytes are
// contiguous). At stride 4 every covered pixel takes two stores.
template <unsigned kPixels, unsigned kStride, unsigned kBytes, typename Whole>
DOTW_STEP void store_covered_pixels(std::uint8_t* d, std::uint64_t covered, std::uint64_t paper,
                                    Whole whole) {
    for (unsigned c = 0; c < kPixels / 8; ++c) {
        const unsigned bits = static_cast<unsigned>(covered >> (8 * c)) & 0xFFu;
        std::uint8_t* chunk = d + 8 * c * kStride;
        if (bits == 0) continue;
        if (kStride != 4 && bits == 0xFF) {
            whole(c, chunk);
            continue;
        }
        store_covered8<kStride, kBytes>(chunk, bits,
                                        static_cast<unsigned>(paper >> (8 * c)) & 0xFFu);
    }
}

inline unsigned lowest_bit(std::uint64_t m) {
#if defined(__GNUC__)
    return static_cast<unsigned>(__builtin_ctzll(m));
#else
    unsigned i = 0;
    while (!((m >> i) & 1u)) ++i;
    return i;
#endif
}

// Where the covered pixels of a set (at most 32 bits, pixel i at bit i, each kBytes packed
// bytes) are one run of pixels of at least kMinBytes bytes, as at the edge of a painted shape:
// the run's bytes copied from `values()` in stores of one width (16, 8, 4 or 2 bytes, or the
// one byte of a one-byte run), the last ending with the run and overlapping the one before
// where the length is not a multiple of the width. Returns whether the set was such a run;
// otherwise nothing is stored.
template <unsigned kBytes, unsigned kMinBytes, typename Values>
DOTW_STEP bool store_one_run(std::uint8_t* d, std::uint64_t covered, Values values) {
    const std::uint64_t low = covered & (0 - covered);
    const std::uint64_t past = covered + low;  // the run's bits carried out, one bit above it
    if ((covered & past) != 0) return false;
    const unsigned first = lowest_bit(covered) * kBytes, n = lowest_bit(past) * kBytes - first;
    if (n < kMinBytes) return false;
    const std::uint8_t* from = values() + first;
    std::uint8_t* to = d + first;
    const auto pair = [&](auto width) {
        constexpr unsigned w = decltype(width)::value;
        for (unsigned i = 0; i + w < n; i += w) std::memcpy(to + i, from + i, w);
        std::memcpy(to + n - w, from + n - w, w);
    };
    if (kMinBytes >= 16 || n >= 16)
        pair(std::integral_constant<unsigned, 16>{});
    else if (n >= 8)
        pair(std::integral_constant<unsigned, 8>{});
    else if (n >= 4)
        pair(std::integral_constant<unsigned, 4>{});
    else if (n >= 2)
        pair(std::integral_constant<unsigned, 2>{});
    else
        *to = *from;
    return true;
}

// All kPixels pixels covered, at stride 4: two stores a pixel, the fourth byte between them.
template <unsigned kPixels>
DOTW_STEP void store_all_pixels4(std::uint8_t* d, std::uint64_t paper) {
    for (unsigned c = 0; c < kPixels / 8; ++c)
        store_covered8<4, 3>(d + 32 * c, 0xFFu, static_cast<unsigned>(paper >> (8 * c)) & 0xFFu);
}

// What a step's coverage asks for: nothing to decide (all 0), no coverage product (all 255),
// or the general decision.
enum class Cover { none, full, mixed };

template <Cover kCover>
using CoverIs = std::integral_constant<Cover, kCover>;

// Steps 0..kDirect-1 in order, as runs of steps of one kind: each run goes through a loop of its
// own in which the cover is a constant, so that each loop holds one path only and keeps that
// path's constants in registers from one step to the next. run(CoverIs<...>{}, s) does step s.
template <int kDirect, std::size_t kStepPixels, typename Classify, typename Run>
DOTW_STEP void walk_runs(const std::uint8_t* coverage, Classify cover_of, Run run) {
    const auto next = [&](int s) {
        return cover_of(coverage + static_cast<std::size_t>(s) * kStepPixels);
    };
    int s = 0;
    Cover cover = next(0);
    while (s < kDirect) {
        switch (cover) {
            case Cover::mixed:
                run(CoverIs<Cover::mixed>{}, s++);
                while (s < kDirect && (cover = next(s)) == Cover::mixed)
                    run(CoverIs<Cover::mixed>{}, s++);
                break;
            case Cover::none:
                run(CoverIs<Cover::none>{}, s++);
                while (s < kDirect && (cover = next(s)) == Cover::none)
                    run(CoverIs<Cover::none>{}, s++);
                break;
            case Cover::full:
                run(CoverIs<Cover::full>{}, s++);
                while (s < kDirect && (cover = next(s)) == Cover::full)
                    run(CoverIs<Cover::full>{}, s++);
                break;
        }
    }
}

// The walk: cover(coverage) classifies the step at a coverage pointer; step(cover, s, ...)
// handles step s with pointers to its first pixel, through walk_runs.
//
// blend: step(cover, s, dst, src, coverage). Its stores are narrow wherever a step could reach
// past the last colour byte, so the last step writes to dst itself; only its source is a copy.
template <std::size_t kStepPixels, std::size_t kStride, LastStep kLast = kLastStepDefault<kStride>,
          typename Classify, typename Step>
DOTW_STEP void blend_steps(std::uint8_t* dst, const std::uint8_t* src,
                           const std::uint8_t* src_alpha, Classify cover_of, Step step) {
    constexpr int kSteps = static_cast<int>(std::size_t{kTilePixels} / kStepPixels);
    using Copy = StepCopy<kStepPixels, kStride>;
    constexpr bool kCopy = kLast == LastStep::read_copies;
    constexpr int kDirect = kCopy ? kSteps - 1 : kSteps;
    const auto at = [](int s) { return static_cast<std::size_t>(s) * kStepPixels; };
    const auto run = [&](auto cover, int s) {
        step(cover(), s, dst + at(s) * kStride, src + at(s) * kStride, src_alpha + at(s));
    };
    walk_runs<kDirect, kStepPixels>(src_alpha, cover_of, run);
    if constexpr (kCopy) {
        const std::size_t n = at(kSteps - 1);
        Copy p{};
        std::memcpy(p.data, src + n * kStride, Copy::bytes);
        step(cover_of(src_alpha + n), kSteps - 1, dst + n * kStride, p.data, src_alpha + n);
    }
}

// merge: step(cover, s, out, src, base, coverage, base_alpha). The output is packed and ends
// exactly with the tile, so only the colour inputs need copies.
template <std::size_t kStepPixels, std::size_t kStride, LastStep kLast = kLastStepDefault<kStride>,
          typename Classify, typename Step>
DOTW_STEP void merge_steps(std::uint8_t* out, const std::uint8_t* src, const std::uint8_t* base,
                           const std::uint8_t* src_alpha, const std::uint8_t* base_alpha,
                           Classify cover_of, Step step) {
    constexpr int kSteps = static_cast<int>(std::size_t{kTilePixels} / kStepPixels);
    constexpr std::size_t kOut = kStride == 1 ? 2 : 4;
    using Copy = StepCopy<kStepPixels, kStride>;
    constexpr bool kCopy = kLast == LastStep::read_copies;
    constexpr int kDirect = kCopy ? kSteps - 1 : kSteps;
    const auto at = [](int s) { return static_cast<std::size_t>(s) * kStepPixels; };
    const auto run = [&](auto cover, int s) {
        const std::size_t n = at(s);
        step(cover(), s, out + n * kOut, src + n * kStride, base + n * kStride, src_alpha + n,
             base_alpha + n);
    };
    walk_runs<kDirect, kStepPixels>(src_alpha, cover_of, run);
    if constexpr (kCopy) {
        const std::size_t n = at(kSteps - 1);
        Copy p{}, b{};
        std::memcpy(p.data, src + n * kStride, Copy::bytes);
        std::memcpy(b.data, base + n * kStride, Copy::bytes);
        step(cover_of(src_alpha + n), kSteps - 1, out + n * kOut, p.data, b.data, src_alpha + n,
             base_alpha + n);
    }
}

}  // namespace
}  // namespace dotw
