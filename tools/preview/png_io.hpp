// PNG files in and out, through libpng.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace preview {

// 8-bit RGBA, rows top to bottom, no padding.
struct Image {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgba;

    std::uint8_t* pixel(int x, int y) {
        return rgba.data() + (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                              static_cast<std::size_t>(x)) *
                                 4u;
    }
    const std::uint8_t* pixel(int x, int y) const { return const_cast<Image*>(this)->pixel(x, y); }
};

Image make_image(int width, int height);

// Reads any PNG (palette, grey, 16-bit, interlaced, with or without alpha) as 8-bit RGBA.
// Returns false with a short reason in `error` when the file is missing or not a valid PNG.
bool read_png(const std::string& path, Image& image, std::string& error);

enum class PngKind {
    automatic,  // 1-bit greyscale when every pixel is opaque pure black or white, else RGBA
    rgba,
};

// Writes the image with a 600 dpi resolution chunk. The file appears at `path` only when
// complete: it is written beside it first and renamed. Returns false with a reason in `error`.
bool write_png(const std::string& path, const Image& image, PngKind kind, std::string& error,
               bool* wrote_bilevel = nullptr);

// Whether every pixel is opaque and pure black or pure white.
bool is_bilevel(const Image& image);

}  // namespace preview
