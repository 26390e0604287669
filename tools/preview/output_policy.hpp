// What a result is written as. Everything here is decided from the result's pixels and the
// options, in memory, so that it can be tested without writing a file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace preview {

// The pixel forms an output can take, from the narrowest to the widest: every form holds the
// pixels of the ones before it.
enum class PixelForm {
    bilevel,  // opaque black and white, 1 bit per pixel
    rgba,     // 8-bit colour with alpha
};

const char* describe(PixelForm form);

// Bytes per row of packed 1-bit pixels.
std::size_t packed_row_bytes(int width);

// Packs `rows` rows of B, G, R, A into bits, 1 = white (as a 1-bit grey PNG stores it).
// Returns false at the first pixel that is not opaque black or white.
bool pack_bilevel(const std::uint8_t* bgra, int width, int rows, std::vector<std::uint8_t>& out);
void unpack_bilevel(const std::uint8_t* packed, int width, int rows, std::uint8_t* bgra);

// The form a whole page is written in, once it is known whether every band was bilevel.
PixelForm page_form(bool every_band_bilevel);

}  // namespace preview
