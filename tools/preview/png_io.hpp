// Reading PNG through libpng, a band of rows at a time (writing: png_writer.cpp).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "picture.hpp"

namespace preview {

// `file` is open for reading and its first 8 bytes (the signature) have been read already.
std::unique_ptr<PictureReader> open_png(std::FILE* file, const std::string& name,
                                        std::string& error);

}  // namespace preview
