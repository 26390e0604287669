// Pictures and PNG files for the tests of dotw-preview and of the installed tree: fixtures
// written with libpng, and any PNG read back as 8-bit R, G, B, A.
#pragma once

#include <png.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace testing_support {

// R, G, B, A rows, as the tests make and compare pictures.
struct Picture {
    int width = 0, height = 0;
    std::vector<std::uint8_t> rgba;
    std::uint8_t* at(int x, int y) { return &rgba[(std::size_t(y) * width + x) * 4]; }
    const std::uint8_t* at(int x, int y) const { return &rgba[(std::size_t(y) * width + x) * 4]; }
};

// A file's bytes, empty when it cannot be read.
std::string slurp(const std::string& file);
// Writes `bytes` as the whole of `file`.
void spill(const std::string& file, const std::string& bytes);

// One colour everywhere; seeded noise in every channel, alpha included.
Picture uniform(int w, int h, std::array<std::uint8_t, 4> rgba);
Picture noise(int w, int h, std::uint64_t seed);

enum class PngForm { rgba8, grey16_alpha, palette, palette_trns, interlaced_grey };

// Writes `p` in the given form; a non-zero `pixels_per_metre` adds a pHYs chunk.
void write_png(const std::string& file, const Picture& p, PngForm form = PngForm::rgba8,
               png_uint_32 pixels_per_metre = 0);

// A PNG of the given stored rows (`depth` bits a sample, PNG's colour type `colour`), written by
// libpng; palettes have five entries (fewer at low depths; rows may index past them) and tRNS,
// when asked for, three alpha values or the given colour.
void write_stored_png(const std::string& file, int w, int h, int depth, int colour,
                      bool interlaced, const std::vector<std::uint8_t>& rows, bool with_trns,
                      png_color_16 trns);

struct PngFacts {
    bool ok = false;
    std::string error;
    Picture picture;
    int bit_depth = 0, colour_type = 0;
    png_uint_32 ppm_x = 0, ppm_y = 0;
};

// Any PNG as 8-bit RGBA, with the facts of its header; `ok` false and `error` set otherwise.
PngFacts read_png_data(const std::string& bytes);
PngFacts read_png_file(const std::string& file);
// "" when `a` and `b` are PNG files of the same form (depth, colour type, resolution) and the
// same pixels, whatever their compressed bytes; otherwise what differs. For outputs of two runs:
// the quick level's deflater (ISA-L) may code a band in other valid bytes from one process to
// the next.
std::string png_difference(const std::string& a, const std::string& b);

// ---- PNG put together chunk by chunk, for the damaged forms libpng would never write.
// A chunk with its length and CRC.
std::string chunk(const std::string& type, const std::string& data);
std::string be32(std::uint32_t v);
// IHDR of 8-bit RGBA, not interlaced.
std::string ihdr_rgba(std::uint32_t w, std::uint32_t h);
inline const std::string kSignature("\x89PNG\r\n\x1a\n", 8);
// The raw image data of an RGBA picture: filter byte 0 before each row, deflated.
std::string idat_data(const Picture& p);

}  // namespace testing_support
