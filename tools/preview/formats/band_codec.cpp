#include "formats/band_codec.hpp"

namespace preview {

const char* const kPackedRows = "packed rows";

void keep_packed_rows(const Band& band, int width, EncodedBand& out) {
    const std::size_t size = packed_row_bytes(width) * std::size_t(band.rows);
    out.bytes.assign(band.packed, band.packed + size);
    out.raw_size = size;
}

bool unpack_kept_rows(const EncodedBand& band, int width, int rows, std::uint8_t* bgra) {
    if (band.bytes.size() != packed_row_bytes(width) * std::size_t(rows)) return false;
    unpack_bilevel(band.bytes.data(), width, rows, bgra);
    return true;
}

void difference_from_left(const std::uint8_t* samples, std::size_t size, int bpp,
                          std::uint8_t* out) {
    const std::size_t step = std::size_t(bpp);
    for (std::size_t i = 0; i < size && i < step; ++i) out[i] = samples[i];
    for (std::size_t i = step; i < size; ++i) out[i] = std::uint8_t(samples[i] - samples[i - step]);
}

void undo_difference_from_left(std::uint8_t* samples, std::size_t size, int bpp) {
    const std::size_t step = std::size_t(bpp);
    for (std::size_t i = step; i < size; ++i)
        samples[i] = std::uint8_t(samples[i] + samples[i - step]);
}

}  // namespace preview
