// Reading PNG through libpng, a band of rows at a time (writing: png_writer.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "formats/picture.hpp"

namespace preview {

// Whether a file's first bytes are PNG's signature.
bool is_png(const unsigned char* head, std::size_t size);

// Who reads the picture data. `fastest`: 8-bit pictures that are not interlaced through the
// tool's own reader (png_idat.hpp) in a build with ISA-L, libpng otherwise; `libpng`: libpng
// for every picture (the tests and the fuzz target hold one to the other).
enum class PngDecoder { fastest, libpng };

// `file` is open for reading and its first 8 bytes (the signature) have been read already.
std::unique_ptr<PictureReader> open_png(std::FILE* file, const std::string& name,
                                        std::size_t memory_budget, std::string& error,
                                        PngDecoder decoder = PngDecoder::fastest);

}  // namespace preview
