// The band scheduler: the layer and the base are decoded a band of 64 rows at a time on
// threads of their own, a pool composites and encodes each band, and the writing thread puts
// the bands out in order through the format's band writer (band_writer.hpp). The slots in
// flight are bounded in memory. A page is written in the narrowest form that holds all its
// pixels (output_policy.hpp): until a band needs RGBA, the encoded bands wait (in memory up
// to a bound, then in a scratch file) and the file is begun when the form is known.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "render/compositor.hpp"
#include "render/output_policy.hpp"
#include "formats/deflater.hpp"
#include "formats/picture.hpp"
#include "plugin_host.hpp"

namespace preview {

class OutputFile;
class PdfBook;
class Thumbnail;

enum class OutputFormat { png, tiff };

struct RenderOptions {
    CompositeOptions composite;
    OutputFormat format = OutputFormat::png;
    TiffCompression compression = TiffCompression::automatic;
    int threads = 1;
    Effort effort = Effort::standard;  // --effort: how hard the bands are compressed
    bool progress = false;  // a progress line on standard error
    // What the bands in flight may take together; A3 at 600 dpi stays well inside 64 MB.
    std::size_t band_budget = std::size_t(32) << 20;
    // Encoded bands kept in memory while the page's form may still widen; the rest wait in a
    // scratch file.
    std::size_t held_budget = std::size_t(4) << 20;
    // For tests: called on a worker with each band it takes, before compositing it (`encoded`
    // false), and once the band is encoded (true). A test holds bands back here to have later
    // ones done first, as many workers may; the bytes written never depend on the order.
    std::function<void(int band, bool encoded)> band_hook;
    // --bilevel: pixels below this luminance over white become black, the rest white; -1
    // leaves the result as it is.
    int bilevel_level = -1;
    // A book's other outputs of this page: its page of the PDF (and whether the page also has
    // a file of its own, `out`), and its thumbnail on the contact sheet. Null: none.
    PdfBook* pdf = nullptr;
    std::size_t pdf_page = 0;
    bool page_file = true;
    Thumbnail* thumbnail = nullptr;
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
    std::string notes;     // for -v: how the run went (threads it had to do without)
};

// Composites `layer` over `base` (base.reader may be null) into `out`. The base has the
// layer's size. Returns false with the failure in `result`.
bool render(const dotw_host::PluginApi& plugin, const Input& layer, const Input& base,
            Resolution resolution, const RenderOptions& options, OutputFile& out,
            const std::string& out_name, RenderResult& result);

}  // namespace preview
