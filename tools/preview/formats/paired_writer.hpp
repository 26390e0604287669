// A page that goes to two places at once: its own file and a page of the book's PDF. Each band
// is encoded once for each (once in all when the file is a PNG: its grey and RGB bands are what
// the PDF takes as they are), and both are written from the same bands.
#pragma once

#include <memory>

#include "formats/band_writer.hpp"

namespace preview {

// `file_is_png`: the file's grey and RGB bands serve the PDF too.
std::unique_ptr<BandWriter> make_paired_writer(std::unique_ptr<BandWriter> file,
                                               std::unique_ptr<BandWriter> pdf, bool file_is_png);

}  // namespace preview
