/*
 * Cuts a band into square tiles, copies each into buffers of its own, runs the plug-in on them and
 * copies the result back over the layer. composite() takes the tiles from left to right through
 * fill_tile(), the plug-in and take_result(). Packed colour moves by whole rows; other layouts go
 * pixel by pixel. The buffers are reused from tile to tile, so fill_tile() must rewrite everything
 * the coming call reads, and two threads cannot share one object.
 */
#include "render/compositor.hpp"

#include <algorithm>
#include <cstring>

#include "formats/pixel_form.hpp"

namespace preview {

namespace {

constexpr int kTilePixels = kTile * kTile;
constexpr std::size_t kTileRowBytes = kTile * 4;

// The background blend draws onto: the base flattened over white paper, opaque.
void flatten_over_white(std::uint8_t* bgra) {
    const unsigned a = bgra[3];
    if (a == 255) return;
    for (int c = 0; c < 3; ++c) bgra[c] = over_white(bgra[c], int(a));
    bgra[3] = 255;
}

}  // namespace

std::uint8_t grey_of(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    // The weights add up to 256, so white stays exactly 255 after the shift.
    return static_cast<std::uint8_t>((77 * r + 150 * g + 29 * b) >> 8);
}

BandCompositor::BandCompositor(const dotw_host::PluginApi& plugin, const CompositeOptions& options,
                               int width)
    : plugin_(plugin),
      o_(options),
      width_(width),
      packed_(options.channels == 3 && options.pixel_stride == 4) {
    const auto stride = static_cast<std::size_t>(o_.pixel_stride);
    src_.resize(kTilePixels * stride);
    base_.resize(kTilePixels * stride);
    dst_.resize(kTilePixels * stride);
    coverage_.resize(kTilePixels);
    base_alpha_.resize(kTilePixels);
    // A merged pixel is its colour channels followed at once by alpha, whatever the stride of the
    // inputs: 4 bytes for colour, 2 for grey. The 4 bytes are what let the packed path copy merged
    // rows whole.
    out_.resize(kTilePixels * static_cast<std::size_t>(o_.channels + 1));
}

// Pixels past the picture's edge get zero coverage (and a zero base) and are cropped later.
void BandCompositor::fill_tile(const std::uint8_t* layer, const std::uint8_t* base, int x0,
                               int cols, int rows) {
    const std::size_t row_bytes = std::size_t(width_) * 4u;
    const bool blend = o_.operation == Operation::blend;
    if (packed_) {
        const std::size_t used = std::size_t(cols) * 4u;
        for (int r = 0; r < kTile; ++r) {
            std::uint8_t* s = &src_[std::size_t(r) * kTileRowBytes];
            std::uint8_t* b = &base_[std::size_t(r) * kTileRowBytes];
            std::uint8_t* d = &dst_[std::size_t(r) * kTileRowBytes];
            // Counts the bytes of this row that came from the picture; the rest is padded, so
            // nothing of the previous tile remains. In a picture 70 pixels wide the second tile
            // has 6 columns: 24 bytes are copied and 232 cleared.
            std::size_t filled = 0;
            if (r < rows) {
                const std::size_t at = std::size_t(r) * row_bytes + std::size_t(x0) * 4u;
                std::memcpy(s, layer + at, used);
                // blend draws onto its destination, so the base goes straight into dst_; merge
                // takes it as a separate input.
                if (base) std::memcpy(blend ? d : b, base + at, used);
                filled = used;
            }
            std::memset(s + filled, 0, kTileRowBytes - filled);
            if (blend) {
                if (!base) filled = 0;
                // Padding and a missing base both become opaque white, so only the copied pixels
                // need flattening.
                std::memset(d + filled, 255, kTileRowBytes - filled);
                for (std::size_t i = 0; i < filled; i += 4) flatten_over_white(d + i);
            } else {
                if (!base) filled = 0;
                std::memset(b + filled, 0, kTileRowBytes - filled);
            }
        }
        // The coverage and alpha planes at stride 1, where the plug-in's fast kernels work.
        for (int n = 0; n < kTilePixels; ++n)
            coverage_[std::size_t(n)] = src_[std::size_t(n) * 4 + 3];
        if (!blend)
            for (int n = 0; n < kTilePixels; ++n)
                base_alpha_[std::size_t(n)] = base_[std::size_t(n) * 4 + 3];
        return;
    }
    const auto stride = static_cast<std::size_t>(o_.pixel_stride);
    // The loops below visit only the picture's own pixels and write only the channels in use, so
    // everything else in the tile gets its value here. White in dst_ also serves as the paper when
    // there is no base.
    std::fill(src_.begin(), src_.end(), 0);
    std::fill(base_.begin(), base_.end(), 0);
    std::fill(dst_.begin(), dst_.end(), 255);
    std::fill(coverage_.begin(), coverage_.end(), 0);
    std::fill(base_alpha_.begin(), base_alpha_.end(), 0);
    auto put = [&](std::uint8_t* out, const std::uint8_t* bgra) {
        if (o_.channels == 1) {
            out[0] = grey_of(bgra[2], bgra[1], bgra[0]);
        } else {
            out[0] = bgra[0];
            out[1] = bgra[1];
            out[2] = bgra[2];
        }
    };
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            const std::size_t n = std::size_t(r) * kTile + std::size_t(c);
            const std::size_t at = std::size_t(r) * row_bytes + std::size_t(x0 + c) * 4u;
            put(&src_[n * stride], layer + at);
            coverage_[n] = layer[at + 3];
            if (base) {
                std::uint8_t paper[4];
                // A copy, since the base itself must not change. The plain colour and alpha are
                // stored for merge first, and only then is the copy flattened for blend.
                std::memcpy(paper, base + at, 4);
                put(&base_[n * stride], paper);
                base_alpha_[n] = paper[3];
                flatten_over_white(paper);
                put(&dst_[n * stride], paper);
            }
        }
    }
}

void BandCompositor::take_result(std::uint8_t* layer, int x0, int cols, int rows) {
    const std::size_t row_bytes = std::size_t(width_) * 4u;
    const bool merge = o_.operation == Operation::merge;
    if (packed_) {
        // merge leaves its result in out_, blend in the destination it drew onto.
        const std::uint8_t* from = merge ? out_.data() : dst_.data();
        for (int r = 0; r < rows; ++r) {
            std::uint8_t* to = layer + std::size_t(r) * row_bytes + std::size_t(x0) * 4u;
            std::memcpy(to, from + std::size_t(r) * kTileRowBytes, std::size_t(cols) * 4u);
        }
        return;
    }
    const auto stride = static_cast<std::size_t>(o_.pixel_stride);
    const std::size_t out_pixel = std::size_t(o_.channels) + 1u;
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            const std::size_t n = std::size_t(r) * kTile + std::size_t(c);
            std::uint8_t* to = layer + std::size_t(r) * row_bytes + std::size_t(x0 + c) * 4u;
            const std::uint8_t* p = merge ? &out_[n * out_pixel] : &dst_[n * stride];
            if (o_.channels == 1) {
                to[0] = to[1] = to[2] = p[0];
            } else {
                to[0] = p[0];
                to[1] = p[1];
                to[2] = p[2];
            }
            // blend's destination was flattened to opaque paper, so its result is opaque too;
            // merge brings its own alpha.
            to[3] = merge ? p[o_.channels] : 255;
        }
    }
}

void BandCompositor::composite(std::uint8_t* layer, const std::uint8_t* base, int rows) {
    for (int x0 = 0; x0 < width_; x0 += kTile) {
        const int cols = std::min(kTile, width_ - x0);
        fill_tile(layer, base, x0, cols, rows);
        if (o_.operation == Operation::merge) {
            // The plug-in is told strides and channels but no tile size, which is why a tile at
            // the edge has to be padded to its full 64 x 64.
            plugin_.merge(out_.data(), src_.data(), base_.data(), coverage_.data(),
                          base_alpha_.data(), o_.pixel_stride, 1, 1, o_.channels, 0, 0);
        } else {
            plugin_.blend(dst_.data(), src_.data(), coverage_.data(), o_.pixel_stride, 1,
                          o_.channels, 0, 0);
        }
        // Writing over the layer while still reading it works because this touches only the tile's
        // own columns, already copied out; the next tile finds its pixels unchanged.
        take_result(layer, x0, cols, rows);
    }
}

}  // namespace preview
