// Reading PNG through libpng, a band of rows at a time (writing: png_writer.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "formats/picture.hpp"
#include "formats/source.hpp"

namespace preview {

// Whether a file's first bytes are PNG's signature.
bool is_png(const unsigned char* head, std::size_t size);

// Who reads the picture data. `fastest`: 8-bit pictures that are not interlaced through the
// tool's own reader (png_idat.hpp) in a build with ISA-L, libpng otherwise; `libpng`: libpng
// for every picture (the tests and the fuzz target hold one to the other).
enum class PngDecoder { fastest, libpng };

// `source` starts with PNG's signature, and nothing has been read from it in order yet.
std::unique_ptr<PictureReader> open_png(std::unique_ptr<Source> source, const ReadOptions& options,
                                        std::string& error,
                                        PngDecoder decoder = PngDecoder::fastest);

}  // namespace preview
