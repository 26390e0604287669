// TIFF in through libtiff: layers and bases of any common layout, read a band at a time.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "formats/picture.hpp"

namespace preview {

// Whether a file's first bytes are a TIFF or BigTIFF header, in either byte order.
bool is_tiff(const unsigned char* head, std::size_t size);

// `fd` is a seekable file positioned anywhere; the reader owns it from here on. `page` counts
// from 1; 0 takes the first and warns when there are more.
std::unique_ptr<PictureReader> open_tiff(int fd, const std::string& name, int page,
                                         std::size_t memory_budget, std::string& error);

}  // namespace preview
