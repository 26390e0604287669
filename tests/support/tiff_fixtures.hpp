// TIFF fixtures written with libtiff in many layouts, a header-only TIFF that claims what it
// likes, and the tool's own TIFF forms read back.
#pragma once

#include <tiffio.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "support/png_fixtures.hpp"

namespace testing_support {

enum class TiffForm {
    rgba_deflate,
    rgb_lzw,
    grey,
    bilevel_g4,
    tiled_rgba,
    planar_rgb,
    rgb16,
    rgba16,
    assoc_alpha
};

struct TiffPage {
    float resolution = 0;  // 0: no resolution tags
    std::uint16_t unit = RESUNIT_INCH;
    std::uint16_t orientation = ORIENTATION_TOPLEFT;  // the rows and columns stored turned so
};

// One directory of `t`: the picture in the given TIFF layout. Forms without alpha take the
// colour only (the test's pictures are opaque there); the bilevel form thresholds red at 128.
void put_tiff_page(TIFF* t, const Picture& p, TiffForm form, const TiffPage& page);
void write_tiff(const std::string& file, const Picture& p, TiffForm form,
                const TiffPage& page = {});
// A file of several pages, one directory each.
void write_tiff_pages(const std::string& file, const std::vector<Picture>& pages, TiffForm form);
// A TIFF whose header claims w x h pixels of 8-bit RGBA in one uncompressed strip, and holds
// 100 bytes. `more` adds or replaces entries (tag, type, value).
std::string claimed_tiff(std::uint32_t w, std::uint32_t h,
                         std::vector<std::array<std::uint32_t, 3>> more = {});

// A TIFF of any sample layout. `rows` holds the file's rows as stored (packed, `bits` a
// sample), top to bottom, and libtiff compresses them; or, with `raw`, the one strip's coded
// data as it is. In strips of `rows_per_strip` rows (0: one strip), or in tiles of `tile` x
// `tile` pixels when `tile` is not 0 (a multiple of 16).
struct SampleTiff {
    std::uint32_t width = 0, height = 0;
    std::uint16_t bits = 8, samples = 1, photometric = PHOTOMETRIC_MINISBLACK;
    std::uint16_t format = SAMPLEFORMAT_UINT, compression = COMPRESSION_NONE;
    std::uint32_t rows_per_strip = 0, tile = 0;
    int fax_mode = -1;  // TIFFTAG_FAXMODE, when not -1
    std::vector<std::uint8_t> rows;
    bool raw = false;
    std::vector<std::uint16_t> palette;  // red, then green, then blue, 1 << bits entries each
};
void write_sample_tiff(const std::string& file, const SampleTiff& t);
// A little-endian classic TIFF of one strip or tile whose byte count is made `keep` of what
// it was: the data breaks off there, whatever the codec.
std::string cut_strile(std::string tiff, double keep);
// The same with the byte count made `times` what it was, and as many bytes more at the end.
std::string oversized_strile(std::string tiff, unsigned times);

struct TiffFacts {
    bool ok = false;
    Picture picture;
    int bits = 0, samples = 0, compression = 0, photometric = 0;
    float x_dpi = 0, y_dpi = 0;
};

// The tool's own TIFF forms, read scanline by scanline: 8-bit grey (min-is-black), RGB or
// RGBA, or 1-bit min-is-white; as R, G, B, A.
TiffFacts read_tiff(const std::string& file);

}  // namespace testing_support
