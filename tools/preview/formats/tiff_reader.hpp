// TIFF in through libtiff: layers and bases of any common layout, read a band at a time.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "formats/picture.hpp"
#include "formats/source.hpp"

namespace preview {

// Whether a file's first bytes are a TIFF or BigTIFF header, in either byte order.
bool is_tiff(const unsigned char* head, std::size_t size);

// `source` starts with a TIFF header; a stream is spooled first. `options.page` counts from 1;
// 0 takes the first and warns when there are more. libtiff's messages name the source.
std::unique_ptr<PictureReader> open_tiff(std::unique_ptr<Source> source, const ReadOptions& options,
                                         std::string& error);

}  // namespace preview
