// The band scheduler: the layer and the base are decoded a band of 64 rows at a time on
// threads of their own, a pool composites and encodes each band, and the writing thread puts
// the bands out in order through the format's band writer (band_writer.hpp). The slots in
// flight are bounded in memory; on top of them, one bit per pixel of the page for as long as
// the result is still pure black and white (the form is chosen by output_policy.hpp).
#pragma once

#include <string>

#include "compositor.hpp"
#include "output_policy.hpp"
#include "picture.hpp"
#include "plugin_host.hpp"

namespace preview {

class OutputFile;

enum class OutputFormat { png, tiff };

struct RenderOptions {
    CompositeOptions composite;
    OutputFormat format = OutputFormat::png;
    int threads = 1;
    bool progress = false;  // a progress line on standard error
};

struct Input {
    PictureReader* reader = nullptr;
    std::string name;  // for messages
};

struct RenderResult {
    PixelForm form = PixelForm::rgba;  // what was written
    std::string failed_name;  // which file a failure concerns
    std::string error;
    std::string warnings;  // one line each, "name: text"
};

// Composites `layer` over `base` (base.reader may be null) into `out`. The base has the
// layer's size. Returns false with the failure in `result`.
bool render(const dotw_host::PluginApi& plugin, const Input& layer, const Input& base,
            Resolution resolution, const RenderOptions& options, OutputFile& out,
            const std::string& out_name, RenderResult& result);

}  // namespace preview
