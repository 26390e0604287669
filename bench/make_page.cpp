// dotw-make-page: writes a page-sized picture for measuring dotw-preview, row by row.
//   dotw-make-page base|layer|lineart|colour-lineart|smooth WIDTH HEIGHT OUT.png
// base: a painting-like picture (sky, hills, a sun) with a fine grain, opaque, as a scanned or
// painted page is. layer: screen tones as an artist paints them: a grey wash in balloons with
// a black rim, soft strokes and a fading band, transparent elsewhere. The opaque bases a comic
// page has under its tones: lineart, anti-aliased black ink on white paper; colour-lineart, the
// same ink in a few colours with flat fills; smooth, the sky and hills of `base` without grain,
// in soft gradients.
#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::uint8_t clamp_byte(double v) {
    return static_cast<std::uint8_t>(v < 0 ? 0 : v > 255 ? 255 : std::lround(v));
}

std::uint32_t grain(std::uint32_t x, std::uint32_t y) {
    std::uint32_t h = x * 0x9E3779B1u ^ (y + 0x7F4A7C15u) * 0x85EBCA77u;
    h ^= h >> 15;
    h *= 0x2C1B3C6Du;
    h ^= h >> 12;
    return h;
}

void base_pixel(double u, double v, std::uint32_t x, std::uint32_t y, std::uint8_t* p) {
    double r = 250 - 90 * v, g = 170 - 60 * v, b = 120 + 80 * v;
    if (std::hypot(u - 0.75, v - 0.45) < 0.1) r = 255, g = 236, b = 160;
    if (v > 0.72 + 0.09 * std::sin(u * 7.0)) r = 70, g = 120 + 30 * std::sin(u * 16.0), b = 60;
    if (v > 0.81 + 0.06 * std::sin(u * 11.0 + 1.0)) r = 40, g = 80, b = 45;
    const int n = static_cast<int>(grain(x, y) & 15u) - 8;  // the grain of paint or paper
    p[0] = clamp_byte(r + n);
    p[1] = clamp_byte(g + n);
    p[2] = clamp_byte(b + n);
    p[3] = 255;
}

// Ink: panels' borders, and curves like a drawing's strokes, anti-aliased over two pixels.
double ink(double u, double v, double w) {
    const double px = 1.0 / w;
    double d = 1e9;
    for (int i = 0; i < 3; ++i) {
        const double top = 0.03 + 0.32 * i;
        d = std::min(d, std::fabs(v - top));
        d = std::min(d, std::fabs(v - top - 0.30));
    }
    d = std::min(d, std::min(std::fabs(u - 0.04), std::fabs(u - 0.96)));
    d = std::min(d, std::fabs(u - 0.5) + (std::fmod(v, 0.32) < 0.1 ? 1.0 : 0.0));
    for (int k = 0; k < 40; ++k) {
        const double cy = 0.05 + 0.023 * k, f = 3.0 + (k % 7);
        d = std::min(d, std::fabs(v - cy - 0.01 * std::sin(u * f + k)));
    }
    const double t = d / px - 1.5;  // strokes 3 pixels wide, a pixel of soft edge
    return t <= 0 ? 1.0 : t >= 1 ? 0.0 : 1.0 - t;
}

void lineart_pixel(double u, double v, double w, bool colour, std::uint8_t* p) {
    double r = 255, g = 255, b = 255;
    if (colour) {
        // Flat fills between some strokes, and the ink in a colour per panel.
        const int cell = int(v * 40) % 5;
        if (cell == 1) r = 250, g = 214, b = 180;
        if (cell == 3 && u > 0.5) r = 170, g = 200, b = 240;
    }
    const double a = ink(u, v, w);
    const int panel = int(v / 0.32);
    const double ir = colour ? 40.0 * panel : 0, ig = colour ? 20.0 : 0, ib = colour ? 90.0 - 30 * panel : 0;
    p[0] = clamp_byte(r + (ir - r) * a);
    p[1] = clamp_byte(colour ? g + (ig - g) * a : p[0]);
    p[2] = clamp_byte(colour ? b + (ib - b) * a : p[0]);
    p[3] = 255;
}

void smooth_pixel(double u, double v, std::uint8_t* p) {
    double r = 250 - 90 * v, g = 170 - 60 * v + 20 * u, b = 120 + 80 * v;
    const double sun = std::hypot(u - 0.75, v - 0.45);
    if (sun < 0.1) r = 255, g = 236 - 100 * sun, b = 160;
    if (v > 0.72 + 0.09 * std::sin(u * 7.0)) r = 70 + 30 * u, g = 120 + 30 * std::sin(u * 16.0), b = 60;
    if (v > 0.81 + 0.06 * std::sin(u * 11.0 + 1.0)) r = 40, g = 80 + 40 * (v - 0.8), b = 45;
    p[0] = clamp_byte(r);
    p[1] = clamp_byte(g);
    p[2] = clamp_byte(b);
    p[3] = 255;
}

void layer_pixel(double u, double v, std::uint8_t* p) {
    p[0] = p[1] = p[2] = 0;
    p[3] = 0;
    // Balloons: light grey wash with a black rim.
    for (int i = 0; i < 3; ++i) {
        const double cx = 0.25 + 0.25 * i, cy = 0.15 + 0.2 * i;
        const double e = std::hypot((u - cx) / 0.2, (v - cy) / 0.08);
        if (e < 0.95) {
            p[0] = p[1] = p[2] = 200;
            p[3] = 255;
        } else if (e < 1.0) {
            p[3] = 255;
        }
    }
    // A soft stroke across the page.
    const double d = std::fabs(v - (0.65 + 0.05 * std::sin(u * 9.0))) / 0.02;
    if (d < 1.0) {
        const double a = 255.0 * (1.0 - d * d) * (1.0 - d * d);
        if (a > p[3]) p[0] = p[1] = p[2] = 0, p[3] = clamp_byte(a);
    }
    // A band fading out to the right.
    if (v > 0.9 && v < 0.97) p[0] = p[1] = p[2] = 60, p[3] = clamp_byte(255.0 * (1.0 - u));
}

}  // namespace

int main(int argc, char** argv) {
    const std::string kind = argc == 5 ? argv[1] : "";
    if (kind != "base" && kind != "layer" && kind != "lineart" && kind != "colour-lineart" &&
        kind != "smooth") {
        std::fprintf(stderr,
                     "usage: dotw-make-page base|layer|lineart|colour-lineart|smooth WIDTH HEIGHT "
                     "OUT.png\n");
        return 2;
    }
    const long w = std::strtol(argv[2], nullptr, 10), h = std::strtol(argv[3], nullptr, 10);
    if (w < 1 || h < 1 || w > 65536 || h > 65536) {
        std::fprintf(stderr, "dotw-make-page: sizes are 1 to 65536\n");
        return 2;
    }
    FILE* fp = std::fopen(argv[4], "wb");
    if (!fp) {
        std::perror(argv[4]);
        return 1;
    }
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        std::fprintf(stderr, "dotw-make-page: cannot write %s\n", argv[4]);
        return 1;
    }
    png_init_io(png, fp);
    // The default compression, as a paint program saves.
    png_set_IHDR(png, info, png_uint_32(w), png_uint_32(h), 8, PNG_COLOR_TYPE_RGB_ALPHA,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_pHYs(png, info, 23622, 23622, PNG_RESOLUTION_METER);
    png_write_info(png, info);
    std::vector<std::uint8_t> row(std::size_t(w) * 4);
    for (long y = 0; y < h; ++y) {
        for (long x = 0; x < w; ++x) {
            const double u = double(x) / double(w), v = double(y) / double(h);
            std::uint8_t* p = &row[std::size_t(x) * 4];
            if (kind == "base")
                base_pixel(u, v, std::uint32_t(x), std::uint32_t(y), p);
            else if (kind == "layer")
                layer_pixel(u, v, p);
            else if (kind == "smooth")
                smooth_pixel(u, v, p);
            else
                lineart_pixel(u, v, double(w), kind == "colour-lineart", p);
        }
        png_write_row(png, row.data());
    }
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return std::fclose(fp) == 0 ? 0 : 1;
}
