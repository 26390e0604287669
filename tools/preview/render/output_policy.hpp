// What a result is written as. Everything here is decided from the result's pixels and the
// options, in memory, so that it can be tested without writing a file.
#pragma once

#include <cstdint>

#include "formats/pixel_form.hpp"

namespace preview {

// The narrowest form that holds every pixel of `rows` rows of B, G, R, A.
PixelForm band_form(const std::uint8_t* bgra, int width, int rows);

}  // namespace preview
