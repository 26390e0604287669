// Random tile calls laid out in one byte arena, so that separate, shared and overlapping
// buffers are all just offsets. Each case can be run through the plug-in or the reference
// model; comparing the whole arena afterwards also catches writes to bytes a call must leave
// alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "plugin_api.hpp"
#include "rng.hpp"

namespace testing_support {

enum class Layout { separate, same_buffer, overlapping };

struct BlendCase {
    std::vector<std::uint8_t> arena;
    std::size_t dst = 0, src = 0, alpha = 0;
    int pixel_stride = 0, alpha_stride = 0, channels = 0, reserved = 0, bypass = 0;
    std::string describe() const;
};

struct MergeCase {
    std::vector<std::uint8_t> arena;
    std::size_t out = 0, src = 0, base = 0, src_alpha = 0, base_alpha = 0;
    int pixel_stride = 0, src_alpha_stride = 0, base_alpha_stride = 0, channels = 0, reserved = 0,
        bypass = 0;
    std::string describe() const;
};

struct CaseOptions {
    int max_stride = 8;            // strides drawn from 0..max_stride, favouring host layouts
    int unsupported_percent = 10;  // channel counts other than 1 and 3
    int bypass_percent = 5;
    // When set, this share of the cases uses this layout (channels, pixel stride).
    int favoured_percent = 0, favoured_channels = 0, favoured_stride = 0;
};

// Bytes a buffer of 4096 pixels with `stride` and `bytes_per_pixel` spans.
std::size_t extent(int stride, int bytes_per_pixel);

BlendCase random_blend_case(Rng& rng, Layout layout, const CaseOptions& options = {});
MergeCase random_merge_case(Rng& rng, Layout layout, const CaseOptions& options = {});

void run_reference(BlendCase& c);
void run_reference(MergeCase& c);
void run_plugin(const PluginApi& api, BlendCase& c);
void run_plugin(const PluginApi& api, MergeCase& c);

// Outputs of blend and merge over all 65,536 darkness/coverage pairs, each pair meeting many
// screen cells: 512 one-channel tile calls, concatenated.
std::vector<std::uint8_t> run_pair_sweep(const PluginApi& api);

// The layouts the library has kernels for: grey at stride 1, colour at stride 3 and 4.
struct PixelLayout {
    int channels, stride;
};
constexpr PixelLayout kKernelLayouts[] = {{1, 1}, {3, 3}, {3, 4}};

// Tile `batch` (0..4095) of the exhaustive sweep: each 16 x 16 block holds one darkness/coverage
// pair, so the pair meets all 256 cells of the screen; the 4096 tiles cover all 65,536 pairs.
// Colour bytes past `channels` are filler.
constexpr int kSweepTiles = 4096;
void sweep_tile(int batch, int stride, int channels, std::vector<std::uint8_t>& colour,
                std::vector<std::uint8_t>& coverage);

// Index of the first differing byte, or -1 when equal.
long first_difference(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b);

}  // namespace testing_support
