// JPEG in, through libjpeg-turbo: grey, YCbCr and RGB files, a few rows at a time. A JPEG has
// no alpha: every pixel is fully covered, as in an opaque PNG.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "formats/picture.hpp"
#include "formats/source.hpp"

namespace preview {

// Whether a file's first bytes start a JPEG (SOI and the next marker's first byte).
bool is_jpeg(const unsigned char* head, std::size_t size);

// `source` starts with a JPEG's first bytes, and nothing has been read from it in order yet.
std::unique_ptr<PictureReader> open_jpeg(std::unique_ptr<Source> source, const ReadOptions& options,
                                         std::string& error);

}  // namespace preview
