// A page rendered: the band scheduler (band_scheduler.hpp) runs the page's bands through a
// chain of sinks (page_sinks.hpp): compositing, the contact sheet's thumbnail, the page's
// encodings for its outputs (its file in its format, the book's PDF page), and the progress
// line. A page is written in the narrowest form that holds all its pixels (output_policy.hpp).
#pragma once

#include <cstddef>
#include <string>

#include "files/memory_budget.hpp"
#include "formats/deflater.hpp"
#include "formats/output_format.hpp"
#include "formats/picture.hpp"
#include "plugin_host.hpp"
#include "render/band_scheduler.hpp"
#include "render/compositor.hpp"
#include "render/output_policy.hpp"

namespace preview {

class OutputFile;
class PdfBook;
class Thumbnail;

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
    // --max-memory: what the writers' libraries may allocate.
    std::size_t memory_budget = kDefaultMemoryBudget;
    // --bilevel: pixels below this luminance over white become black, the rest white; -1
    // leaves the result as it is.
    int bilevel_level = -1;
    // The bands on the calling thread, no thread started (band_scheduler.hpp); the same bytes.
    bool one_thread = false;
    // Starts the page's threads (none given: std::thread); for tests of a system that starts none.
    ThreadStarter start;
};

// Where a page goes: its own file, and in a book its page of the PDF and its thumbnail on the
// contact sheet. Null: not there.
struct PageOutputs {
    OutputFile* file = nullptr;
    PdfBook* pdf = nullptr;
    std::size_t pdf_page = 0;
    Thumbnail* thumbnail = nullptr;
};

struct RenderResult {
    PixelForm form = PixelForm::rgba;  // what was written
    std::string failed_name;  // which file a failure concerns
    std::string error;
    std::string warnings;  // one line each, "name: text"
    std::string notes;     // for -v: how the run went (threads it had to do without)
};

// Composites `layer` over `base` (base.reader may be null) into `outputs`. The base has the
// layer's size. Returns false with the failure in `result`. `hook`: for tests of the order
// (band_scheduler.hpp).
bool render(const dotw_host::PluginApi& plugin, const Input& layer, const Input& base,
            Resolution resolution, const RenderOptions& options, const PageOutputs& outputs,
            const std::string& out_name, RenderResult& result, const BandHook& hook = BandHook());
// The page to its file alone.
bool render(const dotw_host::PluginApi& plugin, const Input& layer, const Input& base,
            Resolution resolution, const RenderOptions& options, OutputFile& out,
            const std::string& out_name, RenderResult& result, const BandHook& hook = BandHook());

}  // namespace preview
