// The page's one call into the module for compositing: whole rows of R, G, B, A pixels as the
// browser decodes them, cut into tiles and handed to blend or merge by dotw-preview's own
// compositor, and the result written back as R, G, B, A rows. The page's workers each call it
// on a band of tile rows.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "render/compositor.hpp"
#include "dotw_plugin.h"

namespace {

enum Coverage { kOwnAlpha = 0, kRamp = 1, kFull = 2 };

// Red and blue change places: R, G, B, A <-> B, G, R, A, a pixel as one little-endian word
// (WebAssembly's byte order), so that the compiler may take several at a time.
void swap_red_blue(std::uint8_t* to, const std::uint8_t* from, std::size_t pixels) {
    for (std::size_t i = 0; i < pixels; ++i) {
        std::uint32_t v;
        std::memcpy(&v, from + i * 4, 4);
        const std::uint32_t rb = v & 0x00ff00ffu;
        v = (v & 0xff00ff00u) | (rb << 16) | (rb >> 16);
        std::memcpy(to + i * 4, &v, 4);
    }
}

// Full coverage on the picture's top row, none on its bottom row, falling evenly in between.
std::uint8_t ramp_coverage(int y, int height) {
    if (height <= 1) return 255;
    return static_cast<std::uint8_t>(255 - (255 * static_cast<long long>(y)) / (height - 1));
}

const dotw_host::PluginApi kModule = {get_blend_func_count, get_blend_func_key,
                                      get_blend_func_name, blend, merge};

}  // namespace

extern "C" {

// `layer` and `base` (null: none) hold `rows` rows of the picture from row `first_row` on,
// `width * 4` bytes each; `first_row` is a multiple of 64, so the tiles fall where
// dotw-preview cuts them, and `height` is the whole picture's. operation: 0 merge, 1 blend;
// channels: 1 or 3; coverage: 0 the layer's own alpha, 1 the ramp, 2 full. The result replaces
// nothing: it goes to `out`, `rows * width * 4` bytes. Returns 0, or -1 for arguments it
// refuses (and writes nothing).
__attribute__((used, visibility("default"))) int dotw_composite_rows(
    std::uint8_t* out, const std::uint8_t* layer, const std::uint8_t* base, int width,
    int first_row, int rows, int height, int operation, int channels, int coverage) {
    if (!out || !layer || width <= 0 || rows <= 0 || first_row < 0 ||
        first_row % preview::kTile != 0 || first_row + rows > height ||
        (operation != 0 && operation != 1) || (channels != 1 && channels != 3) ||
        coverage < kOwnAlpha || coverage > kFull)
        return -1;
    const std::size_t w = static_cast<std::size_t>(width);
    const std::size_t row_bytes = w * 4u;
    preview::CompositeOptions options;
    options.operation = operation == 0 ? preview::Operation::merge : preview::Operation::blend;
    options.channels = channels;
    options.pixel_stride = channels == 1 ? 1 : 4;
    preview::BandCompositor compositor(kModule, options, width);
    std::vector<std::uint8_t> base_band(base ? row_bytes * preview::kTile : 0);

    // The layer's rows become the compositor's B, G, R, A rows in `out`, with the coverage the
    // page chose in their alpha; the result replaces them there.
    swap_red_blue(out, layer, w * static_cast<std::size_t>(rows));
    if (coverage != kOwnAlpha) {
        for (int r = 0; r < rows; ++r) {
            const std::uint8_t a = coverage == kFull ? 255 : ramp_coverage(first_row + r, height);
            std::uint8_t* p = out + static_cast<std::size_t>(r) * row_bytes;
            for (std::size_t x = 0; x < w; ++x) p[x * 4 + 3] = a;
        }
    }
    for (int y = 0; y < rows; y += preview::kTile) {
        const int n = std::min(preview::kTile, rows - y);
        const std::size_t at = static_cast<std::size_t>(y) * row_bytes;
        if (base) swap_red_blue(base_band.data(), base + at, w * static_cast<std::size_t>(n));
        compositor.composite(out + at, base ? base_band.data() : nullptr, n);
    }
    swap_red_blue(out, out, w * static_cast<std::size_t>(rows));
    return 0;
}

}  // extern "C"
