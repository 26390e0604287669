// JPEG in, through libjpeg-turbo: grey, YCbCr and RGB files, a few rows at a time. A JPEG has
// no alpha: every pixel is fully covered, as in an opaque PNG.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "formats/picture.hpp"

namespace preview {

// Whether a file's first bytes start a JPEG (SOI and the next marker's first byte).
bool is_jpeg(const unsigned char* head, std::size_t size);

// `fd` is open for reading; `head` holds the `head_size` bytes already read from it (the
// signature), which the decoder sees first. The reader owns `fd` from here on.
std::unique_ptr<PictureReader> open_jpeg(int fd, const unsigned char* head, std::size_t head_size,
                                         const std::string& name, std::size_t memory_budget,
                                         std::string& error);

}  // namespace preview
