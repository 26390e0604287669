// The pixel forms a page is written in, from the narrowest to the widest, the rows of each as
// a format stores them, and the TIFF compressions: what the readers, the writers and the
// policies that choose among them share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace preview {

// The pixel forms an output can take, from the narrowest to the widest: every form holds the
// pixels of the ones before it, so a page is written in the widest form any of its bands needs.
enum class PixelForm {
    bilevel,  // opaque black and white, 1 bit per pixel
    grey,     // opaque, red = green = blue, 8 bits
    rgb,      // opaque colour, 8 bits per sample
    rgba,     // colour with (unassociated) alpha
};

const char* describe(PixelForm form);
// Samples per pixel of the 8-bit forms (1, 3, 4); 1 for bilevel.
int samples_of(PixelForm form);
inline PixelForm widest(PixelForm a, PixelForm b) { return a < b ? b : a; }

// One channel of unassociated colour `c` with alpha `a` over white paper, rounded.
inline std::uint8_t over_white(int c, int a) {
    return std::uint8_t((c * a + 255 * (255 - a) + 127) / 255);
}

// Bytes per row of packed 1-bit pixels.
std::size_t packed_row_bytes(int width);

// Packs `rows` rows of B, G, R, A into bits, 1 = white (as a 1-bit grey PNG stores it).
// Returns false at the first pixel that is not opaque black or white.
bool pack_bilevel(const std::uint8_t* bgra, int width, int rows, std::vector<std::uint8_t>& out);
void unpack_bilevel(const std::uint8_t* packed, int width, int rows, std::uint8_t* bgra);

// One row of B, G, R, A as the samples of `form` (grey; R, G, B; R, G, B, A), and back.
void row_to_samples(PixelForm form, const std::uint8_t* bgra, int width, std::uint8_t* out);
void row_from_samples(PixelForm form, const std::uint8_t* samples, int width, std::uint8_t* bgra);

// TIFF compression: as asked (--compression), or the default for the page's form.
enum class TiffCompression { automatic, group4, lzw, deflate, none };
bool parse_tiff_compression(const std::string& text, TiffCompression& out);
const char* describe(TiffCompression compression);
// Group 4 holds 1-bit pictures only: other forms asking for it get Deflate, with `note` saying
// so. The default is Group 4 for 1-bit, Deflate for the rest.
TiffCompression tiff_compression_for(TiffCompression asked, PixelForm form,
                                     std::string* note = nullptr);

}  // namespace preview
