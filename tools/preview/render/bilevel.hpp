// --bilevel: a page made pure black and white. The result is flattened over white paper, then a
// pixel is black where its luminance, weighed as the plug-in weighs it, is below the level.
// The halftone's dots are black or white already, so the level only decides the grey edges of
// the lines beneath them.
#pragma once

#include <cstdint>
#include <string>

#include "formats/pixel_form.hpp"

namespace preview {

constexpr int kDefaultBilevelLevel = 128;

// The luminance the plug-in gives an opaque pixel of blue, green, red (0-255): its weights,
// which bilevel.cpp holds to the plug-in's own at compile time.
constexpr int bilevel_luminance(const std::uint8_t* bgr) {
    return (77 * bgr[2] + 150 * bgr[1] + 29 * bgr[0]) >> 8;
}

// Makes `rows` rows of B, G, R, A (`width` pixels each, packed) opaque black where the pixel
// over white has luminance below `level` (0-255), opaque white elsewhere.
void make_bilevel(std::uint8_t* bgra, int width, int rows, int level);

// "--bilevel" alone gives the default level; "=N" a level from 0 to 255. Returns false for
// anything else.
bool parse_bilevel_level(const std::string& text, int& level);

}  // namespace preview
