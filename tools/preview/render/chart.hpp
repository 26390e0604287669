// The built-in test chart: what the mode does, at a glance.
#pragma once

#include <cstdint>
#include <vector>

namespace preview {

// 8-bit R, G, B, A, rows top to bottom, no padding.
struct Image {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgba;

    std::uint8_t* pixel(int x, int y) {
        return rgba.data() + (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                              static_cast<std::size_t>(x)) *
                                 4u;
    }
};

// A layer of 768 x 512 pixels:
//  - top band: darkness rising from left (white) to right (black), coverage falling from the
//    top (full) to the bottom of the band (none);
//  - lower left: a soft round brush stroke in black, its coverage fading at the edges;
//  - lower right: a fully covered colour patch, hue across and towards white downwards, so
//    that hue alone changes the darkness through the luminance weights.
Image make_chart();

}  // namespace preview
