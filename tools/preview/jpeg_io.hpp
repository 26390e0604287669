// JPEG in, through libjpeg-turbo: grey, YCbCr and RGB files, a few rows at a time. A JPEG has
// no alpha: every pixel is fully covered, as in an opaque PNG.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "picture.hpp"

namespace preview {

// `fd` is open for reading; `head` holds the `head_size` bytes already read from it (the
// signature), which the decoder sees first. The reader owns `fd` from here on.
std::unique_ptr<PictureReader> open_jpeg(int fd, const unsigned char* head, std::size_t head_size,
                                         const std::string& name, std::string& error);

}  // namespace preview
