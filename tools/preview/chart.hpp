// The built-in test chart: what the mode does, at a glance.
#pragma once

#include "png_io.hpp"

namespace preview {

// A layer of 768 x 512 pixels:
//  - top band: darkness rising from left (white) to right (black), coverage falling from the
//    top (full) to the bottom of the band (none);
//  - lower left: a soft round brush stroke in black, its coverage fading at the edges;
//  - lower right: a fully covered colour patch, hue across and towards white downwards, so
//    that hue alone changes the darkness through the luminance weights.
Image make_chart();

// Opaque white paper of the given size, the lower layer the chart is merged over.
Image white_paper(int width, int height);

}  // namespace preview
