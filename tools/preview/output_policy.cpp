/*
 * Tests whether pixels are purely opaque black and white, and converts them to and from packed
 * bits. A caller packs each band, and the combined outcome picks the page's form through
 * page_form. Packing and unpacking share one layout: rows start on a byte boundary, leftmost pixel
 * in the highest bit.
 */
#include "output_policy.hpp"

#include <cstring>

namespace preview {

namespace {

constexpr std::uint32_t kOpaqueBlack = 0xFF000000u;  // B, G, R, A in memory order
constexpr std::uint32_t kOpaqueWhite = 0xFFFFFFFFu;

}  // namespace

const char* describe(PixelForm form) {
    switch (form) {
        case PixelForm::bilevel:
            return "1-bit black and white";
        case PixelForm::rgba:
            return "8-bit with alpha";
    }
    return "?";
}

std::size_t packed_row_bytes(int width) { return (std::size_t(width) + 7u) / 8u; }

bool pack_bilevel(const std::uint8_t* bgra, int width, int rows, std::vector<std::uint8_t>& out) {
    const std::size_t row_bytes = packed_row_bytes(width);
    // Zero means black, so only white pixels need a write below, and padding bits stay 0.
    out.assign(row_bytes * std::size_t(rows), 0);
    for (int y = 0; y < rows; ++y) {
        const std::uint8_t* p = bgra + std::size_t(y) * std::size_t(width) * 4u;
        std::uint8_t* o = out.data() + std::size_t(y) * row_bytes;
        for (int x = 0; x < width; ++x) {
            std::uint32_t v;
            std::memcpy(&v, p + std::size_t(x) * 4u, 4);
            // Pixel x = 10 lands in byte 1 under mask 0x80 >> 2 = 0x20.
            if (v == kOpaqueWhite)
                o[x >> 3] = std::uint8_t(o[x >> 3] | (0x80u >> (x & 7)));
            else if (v != kOpaqueBlack)
                return false;
        }
    }
    return true;
}

void unpack_bilevel(const std::uint8_t* packed, int width, int rows, std::uint8_t* bgra) {
    const std::size_t row_bytes = packed_row_bytes(width);
    for (int y = 0; y < rows; ++y) {
        const std::uint8_t* p = packed + std::size_t(y) * row_bytes;
        std::uint8_t* o = bgra + std::size_t(y) * std::size_t(width) * 4u;
        for (int x = 0; x < width; ++x) {
            const std::uint32_t v = (p[x >> 3] & (0x80u >> (x & 7))) ? kOpaqueWhite : kOpaqueBlack;
            std::memcpy(o + std::size_t(x) * 4u, &v, 4);
        }
    }
}

// One band with any other pixel makes the whole page RGBA.
PixelForm page_form(bool every_band_bilevel) {
    return every_band_bilevel ? PixelForm::bilevel : PixelForm::rgba;
}

}  // namespace preview
