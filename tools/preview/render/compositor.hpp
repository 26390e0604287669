// Compositing a band of rows the way a host does: cut into 64 x 64 tiles, each tile handed to
// the plug-in's blend or merge with the strides of its buffers.
#pragma once

#include <cstdint>
#include <vector>

#include "plugin_host.hpp"

namespace preview {

constexpr int kTile = 64;

enum class Operation { merge, blend };

struct CompositeOptions {
    Operation operation = Operation::merge;
    int channels = 3;      // layout handed to the plug-in: 1 grey, 3 blue-green-red
    int pixel_stride = 4;  // bytes from one pixel to the next in the colour tiles
};

// One per thread: the tile buffers it hands the plug-in.
class BandCompositor {
   public:
    BandCompositor(const dotw_host::PluginApi& plugin, const CompositeOptions& options, int width);

    // `layer` and `base` hold `rows` (at most 64) rows of B, G, R, A, `width * 4` bytes each.
    // merge: the layer (its alpha is the coverage) over `base`, or over a transparent picture
    // when base is null. blend: the layer drawn onto the base flattened over white, or onto
    // white. The result, as B, G, R, A, replaces the layer's rows.
    void composite(std::uint8_t* layer, const std::uint8_t* base, int rows);

   private:
    void fill_tile(const std::uint8_t* layer, const std::uint8_t* base, int x0, int cols, int rows);
    void take_result(std::uint8_t* layer, int x0, int cols, int rows);

    const dotw_host::PluginApi& plugin_;
    CompositeOptions o_;
    int width_;
    bool packed_;  // colour at stride 4: whole rows of a band copy straight into a tile
    std::vector<std::uint8_t> src_, base_, dst_, coverage_, base_alpha_, out_;
};

// The grey level the tool hands the plug-in for an RGB colour in one-channel mode.
std::uint8_t grey_of(std::uint8_t r, std::uint8_t g, std::uint8_t b);

}  // namespace preview
