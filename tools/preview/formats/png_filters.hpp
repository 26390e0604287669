// PNG's row filters (None, Sub, Up, Average, Paeth) over the bytes of one row, and the choice
// of a filter for each row. A band is deflated on its own, so a band's first row is filtered
// only with a filter that needs no row above it (None or Sub): the band decodes without the
// band before it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace preview {

enum class RowFilter : std::uint8_t { none = 0, sub = 1, up = 2, average = 3, paeth = 4 };

enum class FilterChoice {
    up,       // Up, and Sub for a band's first row (what the tool wrote up to 1.3.0)
    paeth,    // Paeth, and for a band's first row the smaller of None and Sub as per_row weighs
              // them (one pass of Paeth costs a fifth of weighing all five filters, and on
              // smooth and drawn pages its bytes deflate about as small as per_row's)
    per_row,  // each row the filter whose bytes, read as signed, sum smallest in size
};

// Paeth's predictor of a byte from its left (`a`), upper (`b`) and upper-left (`c`)
// neighbours: the one nearest a + b - c, ties to a, then to b.
std::uint8_t paeth_predictor(std::uint8_t a, std::uint8_t b, std::uint8_t c);

// `row`'s `size` bytes filtered with `filter` into `out`; `bpp` bytes a pixel. `above` is the
// row above, or null when it is outside the band: then only none and sub may be asked for.
void filter_row(RowFilter filter, const std::uint8_t* row, const std::uint8_t* above,
                std::size_t size, int bpp, std::uint8_t* out);

// What the per-row choice weighs: for each filter in PNG's order (the first two only when
// `above` is null), the sum of `row`'s bytes filtered with it, each read as signed and taken
// without its sign.
void filter_costs(const std::uint8_t* row, const std::uint8_t* above, std::size_t size, int bpp,
                  std::uint64_t cost[5]);

// Chooses `row`'s filter as `choice` says and writes the filter's byte and the filtered row
// to `line` (`size` + 1 bytes). `above` as for filter_row.
void filter_line(FilterChoice choice, const std::uint8_t* row, const std::uint8_t* above,
                 std::size_t size, int bpp, std::uint8_t* line);

// Undoes filter `type` on `row` in place against `above` (the row above, decoded, or null for a
// band's first row). False for a type that is not a filter, or one that needs the row above
// when there is none.
bool unfilter_row(std::uint8_t type, std::uint8_t* row, const std::uint8_t* above,
                  std::size_t size, int bpp);

}  // namespace preview
