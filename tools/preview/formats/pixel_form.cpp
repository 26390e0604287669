/*
 * Converts between the tool's B, G, R, A rows and the forms pictures are stored in, and settles
 * which compression a TIFF gets. Pixels go out through pack_bilevel or row_to_samples and come
 * back through unpack_bilevel or row_from_samples. pack_bilevel is also the test of whether a band
 * is pure black and white, since it fails on any other pixel. A compression name is parsed first,
 * and tiff_compression_for then fits the choice to the pixel form. No function keeps state between
 * calls, and apart from pack_bilevel, which sizes its own output, the pixel converters need
 * buffers that are already large enough.
 */
#include "formats/pixel_form.hpp"

#include <cstring>

namespace preview {

namespace {

// On a little-endian machine these are the bytes 0, 0, 0, 255: no colour, full alpha.
constexpr std::uint32_t kOpaqueBlack = 0xFF000000u;  // B, G, R, A in memory order
constexpr std::uint32_t kOpaqueWhite = 0xFFFFFFFFu;

}  // namespace

// No default case, so that a compiler can warn when a new form is left out; the "?" is for values
// outside the enumeration.
const char* describe(PixelForm form) {
    switch (form) {
        case PixelForm::bilevel:
            return "1-bit black and white";
        case PixelForm::grey:
            return "8-bit grey";
        case PixelForm::rgb:
            return "8-bit RGB";
        case PixelForm::rgba:
            return "8-bit RGB with alpha";
    }
    return "?";
}

// Bilevel counts as one sample a pixel, the same as grey: that is its unpacked form, a whole byte
// for each pixel.
int samples_of(PixelForm form) {
    switch (form) {
        case PixelForm::rgb:
            return 3;
        case PixelForm::rgba:
            return 4;
        default:
            return 1;
    }
}

// Rounds up to whole bytes: 8 pixels take 1 byte, 9 take 2. The width is widened before the 7 is
// added, so the sum can't overflow an int.
std::size_t packed_row_bytes(int width) { return (std::size_t(width) + 7u) / 8u; }

// Rows are taken as lying width * 4 bytes apart, without gaps. After a false, `out` is partly
// filled and of no use.
bool pack_bilevel(const std::uint8_t* bgra, int width, int rows, std::vector<std::uint8_t>& out) {
    const std::size_t row_bytes = packed_row_bytes(width);
    // All bits start as 0, which is black, so just the white pixels need setting and the padding
    // at a row's end stays 0.
    out.assign(row_bytes * std::size_t(rows), 0);
    for (int y = 0; y < rows; ++y) {
        const std::uint8_t* p = bgra + std::size_t(y) * std::size_t(width) * 4u;
        std::uint8_t* o = out.data() + std::size_t(y) * row_bytes;
        for (int x = 0; x < width; ++x) {
            std::uint32_t v;
            std::memcpy(&v, p + std::size_t(x) * 4u, 4);
            // The leftmost pixel is the highest bit: pixel 10 goes to byte 1 with mask 0x80 >> 2 =
            // 0x20. Alpha is part of the comparison, so a transparent black or white pixel is
            // refused too.
            if (v == kOpaqueWhite)
                o[x >> 3] = std::uint8_t(o[x >> 3] | (0x80u >> (x & 7)));
            else if (v != kOpaqueBlack)
                return false;
        }
    }
    return true;
}

// The inverse of pack_bilevel: a set bit gives opaque white, a clear one opaque black. Padding
// bits are not looked at.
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

void row_to_samples(PixelForm form, const std::uint8_t* bgra, int width, std::uint8_t* out) {
    const std::size_t n = std::size_t(width);
    switch (form) {
        case PixelForm::bilevel:
        case PixelForm::grey:
            // Takes the red byte alone, which stands for the pixel because blue, green and red are
            // equal in these forms.
            for (std::size_t x = 0; x < n; ++x) out[x] = bgra[x * 4 + 2];
            break;
        case PixelForm::rgb:
            // Alpha is dropped, not blended, so pixels that aren't opaque have to be flattened
            // beforehand.
            for (std::size_t x = 0; x < n; ++x) {
                out[x * 3 + 0] = bgra[x * 4 + 2];
                out[x * 3 + 1] = bgra[x * 4 + 1];
                out[x * 3 + 2] = bgra[x * 4 + 0];
            }
            break;
        case PixelForm::rgba:
            for (std::size_t x = 0; x < n; ++x) {
                out[x * 4 + 0] = bgra[x * 4 + 2];
                out[x * 4 + 1] = bgra[x * 4 + 1];
                out[x * 4 + 2] = bgra[x * 4 + 0];
                out[x * 4 + 3] = bgra[x * 4 + 3];
            }
            break;
    }
}

// Undoes row_to_samples. Forms without alpha come back opaque, and grey is repeated in all three
// colours.
void row_from_samples(PixelForm form, const std::uint8_t* samples, int width, std::uint8_t* bgra) {
    const std::size_t n = std::size_t(width);
    for (std::size_t x = 0; x < n; ++x) {
        std::uint8_t* o = bgra + x * 4;
        switch (form) {
            case PixelForm::bilevel:
            case PixelForm::grey:
                o[0] = o[1] = o[2] = samples[x];
                o[3] = 255;
                break;
            case PixelForm::rgb:
                o[0] = samples[x * 3 + 2];
                o[1] = samples[x * 3 + 1];
                o[2] = samples[x * 3 + 0];
                o[3] = 255;
                break;
            case PixelForm::rgba:
                o[0] = samples[x * 4 + 2];
                o[1] = samples[x * 4 + 1];
                o[2] = samples[x * 4 + 0];
                o[3] = samples[x * 4 + 3];
                break;
        }
    }
}

// The match is exact, including case. On an unknown name `out` keeps its value, and "automatic" is
// not among the names.
bool parse_tiff_compression(const std::string& text, TiffCompression& out) {
    static const struct {
        const char* name;
        TiffCompression value;
    } names[] = {{"group4", TiffCompression::group4},
                 {"g4", TiffCompression::group4},
                 {"lzw", TiffCompression::lzw},
                 {"deflate", TiffCompression::deflate},
                 {"zip", TiffCompression::deflate},
                 {"none", TiffCompression::none}};
    for (const auto& n : names)
        if (text == n.name) {
            out = n.value;
            return true;
        }
    return false;
}

const char* describe(TiffCompression compression) {
    switch (compression) {
        case TiffCompression::automatic:
            return "automatic";
        case TiffCompression::group4:
            return "CCITT Group 4";
        case TiffCompression::lzw:
            return "LZW";
        case TiffCompression::deflate:
            return "Deflate";
        case TiffCompression::none:
            return "no compression";
    }
    return "?";
}

// The result is never automatic, and is group4 for bilevel pictures alone.
TiffCompression tiff_compression_for(TiffCompression asked, PixelForm form, std::string* note) {
    const bool bilevel = form == PixelForm::bilevel;
    if (asked == TiffCompression::automatic)
        return bilevel ? TiffCompression::group4 : TiffCompression::deflate;
    if (asked == TiffCompression::group4 && !bilevel) {
        // Callers that don't want the explanation pass null. The note is set in this case and
        // otherwise left as it was.
        if (note)
            *note = std::string("not black and white but ") + describe(form) +
                    ": written with Deflate, as Group 4 holds 1-bit pictures only";
        return TiffCompression::deflate;
    }
    // LZW, Deflate and no compression suit every form, so they pass unchanged, as does Group 4 for
    // a bilevel picture.
    return asked;
}

}  // namespace preview
