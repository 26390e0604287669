// Compositing a whole picture the way a host does: cut into 64 x 64 tiles, each tile handed
// to the plug-in's blend or merge with the strides of its buffers.
#pragma once

#include <functional>

#include "plugin_host.hpp"
#include "png_io.hpp"

namespace preview {

enum class Operation { merge, blend };

struct CompositeOptions {
    Operation operation = Operation::merge;
    int channels = 3;      // layout handed to the plug-in: 1 grey, 3 blue-green-red
    int pixel_stride = 4;  // bytes from one pixel to the next in the colour tiles
};

// Called after each tile with the number done and the total.
using Progress = std::function<void(long done, long total)>;

// merge: the layer (its alpha is the coverage) over `base`, or over a transparent picture
// when base is null. blend: the layer drawn onto an opaque background, the base flattened
// over white or plain white. `base`, when given, has the layer's size.
Image composite(const dotw_host::PluginApi& plugin, const Image& layer, const Image* base,
                const CompositeOptions& options, const Progress& progress = {});

// The grey level the tool hands the plug-in for an RGB colour in one-channel mode.
std::uint8_t grey_of(const std::uint8_t* rgb);

}  // namespace preview
