/*
 * Cuts a layer into square tiles, converts each to the plug-in's byte layout, calls merge or blend
 * once per tile and converts the answer back to RGBA. The operations leave their answer in
 * different places: merge fills a separate buffer that includes alpha, blend draws over the
 * prepared background. Tiles run one after another through one set of buffers, so what the last
 * tile left must be reset first.
 */
#include "compositor.hpp"

#include <algorithm>
#include <vector>

namespace preview {

namespace {

constexpr int kTile = 64;
constexpr int kTilePixels = kTile * kTile;

// One colour pixel in the plug-in's layout: grey, or blue, green, red.
void put_colour(std::uint8_t* out, const std::uint8_t* rgb, int channels) {
    if (channels == 1) {
        out[0] = grey_of(rgb);
    } else {
        out[0] = rgb[2];
        out[1] = rgb[1];
        out[2] = rgb[0];
    }
}

// Undoes put_colour's byte order; with one channel the grey goes to all three colours, so the hue
// does not come back.
void get_colour(const std::uint8_t* in, std::uint8_t* rgb, int channels) {
    if (channels == 1) {
        rgb[0] = rgb[1] = rgb[2] = in[0];
    } else {
        rgb[0] = in[2];
        rgb[1] = in[1];
        rgb[2] = in[0];
    }
}

// The background blend draws onto: the base flattened over white paper.
void flatten_over_white(const std::uint8_t* rgba, std::uint8_t* rgb) {
    // Adding 127 before dividing rounds to nearest. Black at alpha 128 gives (0 + 255 * 127 + 127)
    // / 255 = 127; alpha 0 gives 255 whatever the colour.
    for (int c = 0; c < 3; ++c) {
        rgb[c] = static_cast<std::uint8_t>((rgba[c] * rgba[3] + 255 * (255 - rgba[3]) + 127) / 255);
    }
}

struct TileBuffers {
    std::vector<std::uint8_t> src, base, dst, coverage, base_alpha, out;
};

}  // namespace

// The weights add up to 256, so the shift keeps white at 255 and the result always fits a byte.
// Pure red gives 77 * 255 >> 8 = 76.
std::uint8_t grey_of(const std::uint8_t* rgb) {
    return static_cast<std::uint8_t>((77 * rgb[0] + 150 * rgb[1] + 29 * rgb[2]) >> 8);
}

Image composite(const dotw_host::PluginApi& plugin, const Image& layer, const Image* base,
                const CompositeOptions& o, const Progress& progress) {
    Image result = make_image(layer.width, layer.height);
    // Must be at least the channel count, or put_colour on a tile's last pixel would write past
    // the end of its buffer.
    const auto stride = static_cast<std::size_t>(o.pixel_stride);
    const auto channels = o.channels;
    // merge's answer is packed without the input's stride: the colour bytes, then alpha, so 4
    // bytes a pixel in colour and 2 in grey.
    const std::size_t out_pixel = static_cast<std::size_t>(channels) + 1u;
    TileBuffers t;
    t.src.resize(kTilePixels * stride);
    t.base.resize(kTilePixels * stride);
    t.dst.resize(kTilePixels * stride);
    t.coverage.resize(kTilePixels);
    t.base_alpha.resize(kTilePixels);
    t.out.resize(kTilePixels * out_pixel);

    // Rounds up so that a partly covered tile counts: a width of 130 gives (130 + 63) / 64 = 3,
    // the last tile holding columns 128 and 129.
    const long across = (layer.width + kTile - 1) / kTile;
    const long down = (layer.height + kTile - 1) / kTile;
    long done = 0;
    for (long ty = 0; ty < down; ++ty) {
        for (long tx = 0; tx < across; ++tx) {
            // Fill the tile; pixels past the picture's edge get zero coverage and are cropped.
            std::fill(t.src.begin(), t.src.end(), 0);
            std::fill(t.base.begin(), t.base.end(), 0);
            std::fill(t.coverage.begin(), t.coverage.end(), 0);
            std::fill(t.base_alpha.begin(), t.base_alpha.end(), 0);
            // White is the paper blend draws on when there is no base; with one, the loop below
            // overwrites it.
            for (std::size_t i = 0; i < t.dst.size(); ++i) t.dst[i] = 255;
            for (int n = 0; n < kTilePixels; ++n) {
                const int x = static_cast<int>(tx) * kTile + n % kTile;
                const int y = static_cast<int>(ty) * kTile + n / kTile;
                if (x >= layer.width || y >= layer.height) continue;
                const std::size_t at = static_cast<std::size_t>(n) * stride;
                const std::uint8_t* l = layer.pixel(x, y);
                put_colour(&t.src[at], l, channels);
                t.coverage[static_cast<std::size_t>(n)] = l[3];
                if (base) {
                    const std::uint8_t* b = base->pixel(x, y);
                    put_colour(&t.base[at], b, channels);
                    t.base_alpha[static_cast<std::size_t>(n)] = b[3];
                    std::uint8_t paper[3];
                    flatten_over_white(b, paper);
                    put_colour(&t.dst[at], paper, channels);
                }
            }

            if (o.operation == Operation::merge) {
                plugin.merge(t.out.data(), t.src.data(), t.base.data(), t.coverage.data(),
                             t.base_alpha.data(), o.pixel_stride, 1, 1, channels, 0, 0);
            } else {
                plugin.blend(t.dst.data(), t.src.data(), t.coverage.data(), o.pixel_stride, 1,
                             channels, 0, 0);
            }

            for (int n = 0; n < kTilePixels; ++n) {
                const int x = static_cast<int>(tx) * kTile + n % kTile;
                const int y = static_cast<int>(ty) * kTile + n / kTile;
                if (x >= layer.width || y >= layer.height) continue;
                std::uint8_t* r = result.pixel(x, y);
                if (o.operation == Operation::merge) {
                    const std::uint8_t* p = &t.out[static_cast<std::size_t>(n) * out_pixel];
                    get_colour(p, r, channels);
                    r[3] = p[channels];
                } else {
                    get_colour(&t.dst[static_cast<std::size_t>(n) * stride], r, channels);
                    // The background was opaque, so the result is too.
                    r[3] = 255;
                }
            }
            ++done;
            if (progress) progress(done, across * down);
        }
    }
    return result;
}

}  // namespace preview
