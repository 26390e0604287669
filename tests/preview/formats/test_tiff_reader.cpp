// The TIFF reader in process: which samples it reads and how the others are refused, data that
// breaks off in every codec, layouts that libtiff's own reader trips over, the memory budget
// for tiles. Files are written here with libtiff (or byte by byte where libtiff cannot).
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "formats/picture.hpp"
#include "formats/reasons.hpp"
#include "support/jpeg_fixtures.hpp"
#include "support/png_fixtures.hpp"
#include "support/rng.hpp"
#include "support/temp_folder.hpp"
#include "support/tiff_fixtures.hpp"

namespace {

using testing_support::cut_strile;
using testing_support::oversized_strile;
using testing_support::SampleTiff;
using testing_support::slurp;
using testing_support::spill;
using testing_support::write_sample_tiff;

class TiffReader : public testing::Test {
   protected:
    void SetUp() override { ASSERT_TRUE(folder_.ok()); }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }

    struct Read {
        bool ok = false;
        std::string error;
        int width = 0, height = 0;
        std::vector<std::uint8_t> bgra;
    };
    // The whole picture, 8 rows a call, as the tool reads it. Whatever it refuses, it refuses
    // with one of the list's reasons.
    static Read read(const std::string& file, std::size_t budget = preview::kDefaultMemoryBudget) {
        Read r = read_whole(file, budget);
        preview::ReasonMatch match;
        EXPECT_TRUE(r.ok || preview::match_reason(r.error, match)) << file << ": " << r.error;
        return r;
    }
    static Read read_whole(const std::string& file, std::size_t budget) {
        Read r;
        preview::ReadOptions options;
        options.memory_budget = budget;
        auto reader = preview::open_picture(file, r.error, options);
        if (!reader) return r;
        r.width = reader->width();
        r.height = reader->height();
        r.bgra.resize(std::size_t(r.width) * std::size_t(r.height) * 4);
        const std::size_t row = std::size_t(r.width) * 4;
        for (int y = 0; y < r.height; y += 8)
            if (!reader->read_rows(&r.bgra[std::size_t(y) * row], std::min(8, r.height - y), row,
                                   r.error))
                return r;
        std::string warning;
        r.ok = reader->finish(r.error, warning);
        return r;
    }

    testing_support::TempFolder folder_{"dotw-tiff-reader"};
    std::string dir_ = folder_.path();
};

// Grey rows of `bits` a sample, packed, each row's samples from `value(x, y)`.
template <typename Value>
std::vector<std::uint8_t> packed(std::uint32_t w, std::uint32_t h, int bits, int samples,
                                 Value value) {
    const std::size_t row = (std::size_t(w) * samples * bits + 7) / 8;
    std::vector<std::uint8_t> rows(row * h, 0);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w * std::uint32_t(samples); ++x) {
            const unsigned v = value(x, y);
            const std::size_t bit = std::size_t(x) * bits;
            std::uint8_t* p = &rows[y * row];
            if (bits == 16) {
                std::memcpy(p + bit / 8, &v, 2);  // machine order: little-endian files here
            } else {
                for (int b = 0; b < bits; ++b)
                    if ((v >> (bits - 1 - b)) & 1u)
                        p[(bit + b) / 8] = std::uint8_t(p[(bit + b) / 8] | (0x80u >> ((bit + b) % 8)));
            }
        }
    return rows;
}

// A page of 1-bit line art: stripes, blocks and a border, rows that CCITT codes in many ways.
std::vector<std::uint8_t> line_art(std::uint32_t w, std::uint32_t h) {
    return packed(w, h, 1, 1, [&](std::uint32_t x, std::uint32_t y) -> unsigned {
        return x == 0 || y == 0 || x == w - 1 || y == h - 1 || ((x / 7 + y / 5) % 3 == 0) ||
               (x > w / 3 && x < w / 2 && y > h / 4 && y < h / 2);
    });
}

// B, G, R, A of 1-bit rows stored min-is-white (a set bit is black).
std::vector<std::uint8_t> bilevel_bgra(const std::vector<std::uint8_t>& rows, std::uint32_t w,
                                       std::uint32_t h) {
    std::vector<std::uint8_t> out;
    const std::size_t row = (w + 7) / 8;
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            const bool black = (rows[y * row + x / 8] >> (7 - x % 8)) & 1;
            const std::uint8_t v = black ? 0 : 255;
            out.insert(out.end(), {v, v, v, 255});
        }
    return out;
}

// ---- samples -----------------------------------------------------------------------------------

// Signed and floating-point samples, at every width, and depths libtiff does not read, are
// refused in the tool's words; the depths it reads come out as their values.
TEST_F(TiffReader, SamplesAreReadOrRefusedInTheToolsWords) {
    struct Case {
        const char* name;
        std::uint16_t bits, samples, photometric, format;
        const char* says;  // nullptr: read
    };
    const std::vector<Case> cases = {
        {"signed 8-bit grey", 8, 1, PHOTOMETRIC_MINISBLACK, SAMPLEFORMAT_INT,
         "has signed 8-bit samples; this tool reads unsigned ones"},
        {"signed 16-bit grey", 16, 1, PHOTOMETRIC_MINISBLACK, SAMPLEFORMAT_INT,
         "has signed 16-bit samples; this tool reads unsigned ones"},
        {"signed 16-bit RGB", 16, 3, PHOTOMETRIC_RGB, SAMPLEFORMAT_INT,
         "has signed 16-bit samples; this tool reads unsigned ones"},
        {"signed 32-bit grey", 32, 1, PHOTOMETRIC_MINISBLACK, SAMPLEFORMAT_INT,
         "has signed 32-bit samples"},
        {"16-bit floating point", 16, 1, PHOTOMETRIC_MINISBLACK, SAMPLEFORMAT_IEEEFP,
         "has 16-bit floating-point samples; this tool reads unsigned integer ones"},
        {"16-bit floating-point RGB", 16, 3, PHOTOMETRIC_RGB, SAMPLEFORMAT_IEEEFP,
         "has 16-bit floating-point samples"},
        {"32-bit floating point", 32, 1, PHOTOMETRIC_MINISBLACK, SAMPLEFORMAT_IEEEFP,
         "has 32-bit floating-point samples"},
        {"64-bit floating point", 64, 1, PHOTOMETRIC_MINISBLACK, SAMPLEFORMAT_IEEEFP,
         "has 64-bit floating-point samples"},
        {"12-bit grey", 12, 1, PHOTOMETRIC_MINISBLACK, SAMPLEFORMAT_UINT,
         "has 12-bit samples; this tool reads 1-, 2-, 4-, 8- and 16-bit TIFFs"},
        {"3-bit grey", 3, 1, PHOTOMETRIC_MINISBLACK, SAMPLEFORMAT_UINT,
         "has 3-bit samples; this tool reads 1-, 2-, 4-, 8- and 16-bit TIFFs"},
        {"10-bit RGB", 10, 3, PHOTOMETRIC_RGB, SAMPLEFORMAT_UINT,
         "has 10-bit samples; this tool reads 1-, 2-, 4-, 8- and 16-bit TIFFs"},
        {"24-bit grey", 24, 1, PHOTOMETRIC_MINISBLACK, SAMPLEFORMAT_UINT,
         "has 24-bit samples; this tool reads 1-, 2-, 4-, 8- and 16-bit TIFFs"},
        {"32-bit unsigned grey", 32, 1, PHOTOMETRIC_MINISBLACK, SAMPLEFORMAT_UINT,
         "has 32-bit samples; this tool reads 1-, 2-, 4-, 8- and 16-bit TIFFs"},
        {"4-bit RGB", 4, 3, PHOTOMETRIC_RGB, SAMPLEFORMAT_UINT,
         "has 4-bit colour samples; this tool reads colour TIFFs of 8 and 16 bits"},
        {"16-bit CMYK", 16, 4, PHOTOMETRIC_SEPARATED, SAMPLEFORMAT_UINT,
         "has 16-bit CMYK samples; this tool reads CMYK TIFFs of 8 bits"},
        {"4-bit grey", 4, 1, PHOTOMETRIC_MINISBLACK, SAMPLEFORMAT_UINT, nullptr},
        {"2-bit grey", 2, 1, PHOTOMETRIC_MINISBLACK, SAMPLEFORMAT_UINT, nullptr},
        {"8-bit grey of untyped samples", 8, 1, PHOTOMETRIC_MINISBLACK, SAMPLEFORMAT_VOID,
         nullptr},
        {"16-bit grey", 16, 1, PHOTOMETRIC_MINISBLACK, SAMPLEFORMAT_UINT, nullptr},
    };
    const std::uint32_t w = 40, h = 20;
    for (const auto& c : cases) {
        SampleTiff t;
        t.width = w, t.height = h, t.bits = c.bits, t.samples = c.samples;
        t.photometric = c.photometric, t.format = c.format;
        // A ramp through the middle of the range: signed, it would cross zero.
        const unsigned top = c.bits >= 32 ? 0xFFFFFFFFu : (1u << c.bits) - 1u;
        if (c.bits <= 16)
            t.rows = packed(w, h, c.bits, c.samples, [&](std::uint32_t x, std::uint32_t) {
                return unsigned(top / (w * 4) * x * 4 / c.samples);
            });
        else  // packed() writes up to 16 bits; the wider samples are refused whatever they hold
            t.rows.assign(std::size_t(w) * h * c.samples * c.bits / 8, 0x40);
        write_sample_tiff(path("in.tif"), t);
        const Read r = read(path("in.tif"));
        if (c.says) {
            EXPECT_FALSE(r.ok) << c.name;
            EXPECT_NE(r.error.find(c.says), std::string::npos) << c.name << ": " << r.error;
            EXPECT_EQ(r.error.find("Sorry"), std::string::npos) << c.name << ": " << r.error;
            continue;
        }
        ASSERT_TRUE(r.ok) << c.name << ": " << r.error;
        // Unsigned samples scale to 0..255 as libtiff's reader scales them.
        for (std::uint32_t x = 0; x < w; ++x) {
            const unsigned v = top / (w * 4) * x * 4;
            const unsigned want = c.bits == 16 ? v >> 8 : v * 255u / top;
            ASSERT_EQ(r.bgra[x * 4], want) << c.name << " at " << x;
            ASSERT_EQ(r.bgra[x * 4 + 3], 255) << c.name;
        }
    }
}

// ---- data that breaks off ----------------------------------------------------------------------

struct Codec {
    const char* name;
    std::uint16_t compression, bits, samples, photometric;
    int fax_mode;
};

// Every codec: the whole strip reads as its pixels (the lossless ones), a strip with half its
// bytes fails the page with the row where it broke off, as a strip of many or one of a few.
TEST_F(TiffReader, AStripWhoseDataEndsBeforeItsRowsFailsThePage) {
    const std::vector<Codec> codecs = {
        {"Group 4", COMPRESSION_CCITTFAX4, 1, 1, PHOTOMETRIC_MINISWHITE, -1},
        {"Group 3 1-D", COMPRESSION_CCITTFAX3, 1, 1, PHOTOMETRIC_MINISWHITE, -1},
        {"CCITT RLE", COMPRESSION_CCITTRLE, 1, 1, PHOTOMETRIC_MINISWHITE, -1},
        {"Group 3 1-D without EOL codes", COMPRESSION_CCITTFAX3, 1, 1, PHOTOMETRIC_MINISWHITE,
         FAXMODE_NOEOL | FAXMODE_NORTC},
        {"LZW", COMPRESSION_LZW, 8, 3, PHOTOMETRIC_RGB, -1},
        {"Deflate", COMPRESSION_ADOBE_DEFLATE, 8, 1, PHOTOMETRIC_MINISBLACK, -1},
        {"PackBits", COMPRESSION_PACKBITS, 8, 1, PHOTOMETRIC_MINISBLACK, -1},
        {"LZW palette", COMPRESSION_LZW, 8, 1, PHOTOMETRIC_PALETTE, -1},
        {"JPEG", COMPRESSION_JPEG, 8, 3, PHOTOMETRIC_RGB, -1},
        {"JPEG grey", COMPRESSION_JPEG, 8, 1, PHOTOMETRIC_MINISBLACK, -1},
    };
    const std::uint32_t h = 96;
    for (const auto& c : codecs)
        for (const std::uint32_t tile : {0u, 96u}) {
            const std::string name = std::string(c.name) + (tile ? " tiled" : "");
            const std::uint32_t w = tile ? 96 : 320;  // one tile
            SampleTiff t;
            t.width = w, t.height = h, t.bits = c.bits, t.samples = c.samples;
            t.photometric = c.photometric, t.compression = c.compression, t.fax_mode = c.fax_mode;
            t.tile = tile == 0 ? 0 : 96;
            if (tile && (c.compression == COMPRESSION_CCITTRLE || c.fax_mode >= 0)) continue;
            if (c.photometric == PHOTOMETRIC_PALETTE)
                for (int i = 0; i < 3 * 256; ++i) t.palette.push_back(std::uint16_t((i * 97 % 256) * 257));
            testing_support::Rng rng(5);
            t.rows = c.bits == 1 ? line_art(w, h)
                                 : packed(w, h, 8, c.samples, [&](std::uint32_t x, std::uint32_t y) {
                                       return unsigned((x * 3 + y * 7) % 256 ^ rng.below(8));
                                   });
            write_sample_tiff(path("whole.tif"), t);
            const Read whole = read(path("whole.tif"));
            ASSERT_TRUE(whole.ok) << name << ": " << whole.error;
            if (c.bits == 1) {
                EXPECT_TRUE(whole.bgra == bilevel_bgra(t.rows, w, h)) << name;
            } else if (c.compression != COMPRESSION_JPEG && c.samples == 1 &&
                       c.photometric == PHOTOMETRIC_MINISBLACK) {
                for (std::size_t i = 0; i < t.rows.size(); ++i)
                    ASSERT_EQ(whole.bgra[i * 4 + 1], t.rows[i]) << name << " at " << i;
            }
            spill(path("cut.tif"), cut_strile(slurp(path("whole.tif")), 0.5));
            const Read cut = read(path("cut.tif"));
            EXPECT_FALSE(cut.ok) << name;
            EXPECT_EQ(cut.error.rfind("damaged or truncated TIFF at row ", 0), 0u)
                << name << ": " << cut.error;
            // Where it broke off: within the picture; the CCITT codecs and strips read a row at
            // a time say the row, the others the strip's or tile's first.
            const int row = std::atoi(cut.error.c_str() + std::strlen("damaged or truncated TIFF at row "));
            if (c.bits == 1 && c.fax_mode < 0) {
                EXPECT_GT(row, 0) << name << ": " << cut.error;
            }
            EXPECT_LT(row, int(h)) << name << ": " << cut.error;
            EXPECT_NE(cut.error.find(" of 96 ("), std::string::npos) << name << ": " << cut.error;
        }
}

// Several strips of Group 4, one of them cut: the strips before it are whole, so the page reads
// up to that strip and fails there, at its row.
TEST_F(TiffReader, ACutStripAmongWholeOnesFailsAtItsRows) {
    const std::uint32_t w = 200, h = 120;
    SampleTiff t;
    t.width = w, t.height = h, t.bits = 1, t.photometric = PHOTOMETRIC_MINISWHITE;
    t.compression = COMPRESSION_CCITTFAX4, t.rows_per_strip = 40;
    t.rows = line_art(w, h);
    write_sample_tiff(path("whole.tif"), t);
    ASSERT_TRUE(read(path("whole.tif")).ok);
    // The last strip's byte count, halved: its offset and count are the last entries' data.
    TIFF* tif = TIFFOpen(path("whole.tif").c_str(), "r+");
    ASSERT_NE(tif, nullptr);
    const std::uint64_t count = TIFFGetStrileByteCount(tif, 2);
    TIFFClose(tif);
    std::string bytes = slurp(path("whole.tif"));
    // The three counts are stored as one array of LONG or SHORT; find the third by value.
    bool found = false;
    for (std::size_t i = 0; i + 4 <= bytes.size() && !found; ++i) {
        std::uint32_t v;
        std::memcpy(&v, &bytes[i], 4);
        if (v == count && i >= 8) {
            std::uint32_t before;
            std::memcpy(&before, &bytes[i - 4], 4);
            tif = nullptr;
            const std::uint32_t half = std::uint32_t(count / 2);
            std::string changed = bytes;
            std::memcpy(&changed[i], &half, 4);
            spill(path("cut.tif"), changed);
            tif = TIFFOpen(path("cut.tif").c_str(), "r");
            found = tif && TIFFGetStrileByteCount(tif, 2) == half;
            if (tif) TIFFClose(tif);
        }
    }
    ASSERT_TRUE(found);
    const Read r = read(path("cut.tif"));
    EXPECT_FALSE(r.ok);
    const int row = std::atoi(r.error.c_str() + std::strlen("damaged or truncated TIFF at row "));
    EXPECT_GE(row, 80) << r.error;
    EXPECT_LT(row, 120) << r.error;
}

// Bytes of a Group 4 strip spoilt in its middle: the decoder reports a bad code and may go on
// making rows of what follows; the page fails either way.
TEST_F(TiffReader, AGroupFourStripWithABadCodeFailsThePage) {
    SampleTiff t;
    t.width = 320, t.height = 96, t.bits = 1, t.photometric = PHOTOMETRIC_MINISWHITE;
    t.compression = COMPRESSION_CCITTFAX4;
    t.rows = line_art(320, 96);
    write_sample_tiff(path("whole.tif"), t);
    ASSERT_TRUE(read(path("whole.tif")).ok);
    TIFF* tif = TIFFOpen(path("whole.tif").c_str(), "r");
    ASSERT_NE(tif, nullptr);
    const std::uint64_t offset = TIFFGetStrileOffset(tif, 0), count = TIFFGetStrileByteCount(tif, 0);
    TIFFClose(tif);
    struct Spoil {
        const char* name;
        std::size_t at, length;
        char value;
    };
    const std::vector<Spoil> spoils = {
        {"zeros in the middle (the decoder stops)", std::size_t(offset + count / 2), 8, '\0'},
        {"ones at the start (the decoder goes on to the last row)", std::size_t(offset), 2, '\xFF'},
    };
    for (const auto& sp : spoils) {
        std::string bytes = slurp(path("whole.tif"));
        for (std::size_t i = 0; i < sp.length; ++i) bytes[sp.at + i] = sp.value;
        spill(path("spoilt.tif"), bytes);
        const Read r = read(path("spoilt.tif"));
        EXPECT_FALSE(r.ok) << sp.name;
        EXPECT_EQ(r.error.rfind("damaged or truncated TIFF at row ", 0), 0u) << sp.name << ": " << r.error;
    }
}

// A Group 3 1-D strip of noise: libtiff's decoder finds no EOL in it, and the decoder for rows
// without EOLs meets bad codes, row after row. Whatever rows come of it, it is no page.
TEST_F(TiffReader, AGroupThreeStripOfNoiseIsNoPage) {
    SampleTiff t;
    t.width = 256, t.height = 64, t.bits = 1, t.photometric = PHOTOMETRIC_MINISWHITE;
    t.compression = COMPRESSION_CCITTFAX3, t.raw = true;
    testing_support::Rng rng(3);
    for (int i = 0; i < 2000; ++i) t.rows.push_back(std::uint8_t(rng.below(256) | 0x11));
    write_sample_tiff(path("noise.tif"), t);
    const Read r = read(path("noise.tif"));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error.rfind("damaged or truncated TIFF at row ", 0), 0u) << r.error;
}

// ThunderScan, which libtiff reads but cannot write: 4-bit grey, each pixel one raw code
// (0xC0 | value). A strip that ends early leaves rows short ("Not enough data").
TEST_F(TiffReader, AThunderScanStripThatEndsEarlyFailsThePage) {
    const std::uint32_t w = 30, h = 12;
    SampleTiff t;
    t.width = w, t.height = h, t.bits = 4, t.photometric = PHOTOMETRIC_MINISBLACK;
    t.compression = COMPRESSION_THUNDERSCAN, t.raw = true;
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) t.rows.push_back(std::uint8_t(0xC0 | ((x + y) % 16)));
    write_sample_tiff(path("whole.tif"), t);
    const Read whole = read(path("whole.tif"));
    ASSERT_TRUE(whole.ok) << whole.error;
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x)
            ASSERT_EQ(whole.bgra[(y * w + x) * 4], ((x + y) % 16) * 17) << x << "," << y;
    t.rows.resize(t.rows.size() / 2 + 5);  // half the rows and a few pixels
    write_sample_tiff(path("cut.tif"), t);
    const Read cut = read(path("cut.tif"));
    EXPECT_FALSE(cut.ok);
    EXPECT_EQ(cut.error.rfind("damaged or truncated TIFF at row ", 0), 0u) << cut.error;
    EXPECT_NE(cut.error.find("Not enough data"), std::string::npos) << cut.error;
}

// A JPEG strip followed by padding after its end marker is whole.
TEST_F(TiffReader, AJpegStripPaddedAfterItsEndIsWhole) {
    SampleTiff t;
    t.width = 64, t.height = 32, t.bits = 8, t.samples = 3, t.photometric = PHOTOMETRIC_RGB;
    t.compression = COMPRESSION_JPEG;
    t.rows = packed(64, 32, 8, 3, [](std::uint32_t x, std::uint32_t y) { return (x + y) % 256; });
    write_sample_tiff(path("whole.tif"), t);
    const Read whole = read(path("whole.tif"));
    ASSERT_TRUE(whole.ok) << whole.error;
    // Counted four bytes longer: zeros after the end marker (the IFD follows the strip here,
    // so the count now covers its first bytes; make them zeros by moving nothing: pad instead).
    std::string bytes = slurp(path("whole.tif"));
    TIFF* tif = TIFFOpen(path("whole.tif").c_str(), "r");
    const std::uint64_t offset = TIFFGetStrileOffset(tif, 0), count = TIFFGetStrileByteCount(tif, 0);
    TIFFClose(tif);
    ASSERT_EQ(bytes.substr(std::size_t(offset + count - 2), 2), "\xFF\xD9");
    // The strip moved to the end of the file with four zeros after it.
    const std::string strip = bytes.substr(std::size_t(offset), std::size_t(count));
    const std::uint32_t moved = std::uint32_t(bytes.size());
    bytes += strip + std::string(4, '\0');
    const std::uint32_t padded = std::uint32_t(count + 4);
    // Patch the offset and count entries, found by their values after the header.
    int patched = 0;
    for (std::size_t i = 8; i + 12 <= std::size_t(moved); i += 2) {
        const unsigned tag = std::uint8_t(bytes[i]) | std::uint8_t(bytes[i + 1]) << 8;
        std::uint32_t n;
        std::memcpy(&n, &bytes[i + 4], 4);
        if (n != 1) continue;
        if (tag == TIFFTAG_STRIPOFFSETS) std::memcpy(&bytes[i + 8], &moved, 4), ++patched;
        if (tag == TIFFTAG_STRIPBYTECOUNTS) std::memcpy(&bytes[i + 8], &padded, 4), ++patched;
    }
    ASSERT_EQ(patched, 2);
    spill(path("padded.tif"), bytes);
    const Read r = read(path("padded.tif"));
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_TRUE(r.bgra == whole.bgra);
}

// ---- layouts libtiff's own reader trips over --------------------------------------------------

// Uncompressed tiles of grey and of 1-bit samples, with byte counts of the tile's size or
// larger, read like every other tile.
TEST_F(TiffReader, UncompressedTilesReadAsTheirPixels) {
    const std::uint32_t w = 37, h = 51;
    for (const int bits : {8, 1, 16})
        for (const unsigned times : {1u, 4u}) {
            const std::string name = std::to_string(bits) + "-bit, counts x" + std::to_string(times);
            SampleTiff t;
            t.width = w, t.height = h, t.bits = std::uint16_t(bits), t.tile = 64;
            t.photometric = bits == 1 ? PHOTOMETRIC_MINISWHITE : PHOTOMETRIC_MINISBLACK;
            t.rows = bits == 1 ? line_art(w, h)
                               : packed(w, h, bits, 1, [&](std::uint32_t x, std::uint32_t y) {
                                     return ((x * 5 + y * 3) % 256) * (bits == 16 ? 257u : 1u);
                                 });
            write_sample_tiff(path("t.tif"), t);
            spill(path("t.tif"), oversized_strile(slurp(path("t.tif")), times));
            const Read r = read(path("t.tif"));
            ASSERT_TRUE(r.ok) << name << ": " << r.error;
            if (bits == 1) {
                EXPECT_TRUE(r.bgra == bilevel_bgra(t.rows, w, h)) << name;
                continue;
            }
            for (std::uint32_t y = 0; y < h; ++y)
                for (std::uint32_t x = 0; x < w; ++x)
                    ASSERT_EQ(r.bgra[(y * w + x) * 4 + 2], (x * 5 + y * 3) % 256)
                        << name << " at " << x << "," << y;
        }
}

// ---- the memory budget ------------------------------------------------------------------------

// A tile is held whole while it is decoded: one bigger than the budget is refused with the
// budget's words before anything is read; within the budget the same file reads.
TEST_F(TiffReader, TilesAreHeldWithinTheMemoryBudget) {
    const std::uint32_t side = 1776;  // 8-bit RGBA: 12.0 MiB a tile
    SampleTiff t;
    t.width = side, t.height = side, t.samples = 4, t.photometric = PHOTOMETRIC_RGB;
    t.compression = COMPRESSION_ADOBE_DEFLATE, t.tile = side;
    t.rows.assign(std::size_t(side) * side * 4, 0x80);
    write_sample_tiff(path("big-tiles.tif"), t);
    const Read refused = read(path("big-tiles.tif"), std::size_t(8) << 20);
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.error,
              "is 1776x1776: needs 12 MiB for one tile of it at once; the memory budget is "
              "8.0 MiB (--max-memory)");
    const Read read_whole = read(path("big-tiles.tif"), std::size_t(16) << 20);
    ASSERT_TRUE(read_whole.ok) << read_whole.error;
    EXPECT_EQ(read_whole.bgra[0], 0x80);
}

// ---- a big Deflate strip ----------------------------------------------------------------------

// A strip of more than 8 MiB is inflated by the reader itself. Its zlib stream ending before
// the rows do (complete, or stopping short) fails at the row where the data ran out. The read
// runs in a child with a bound on its processor time: a reader that loops on the ended stream
// is killed by that bound and fails here instead of hanging the suite.
TEST_F(TiffReader, ABigDeflateStripThatEndsEarlyFailsWithoutHanging) {
    const std::uint32_t w = 2000, h = 1500;  // 9 MB of noise: the compressed strip is as big
    std::vector<std::uint8_t> raw(std::size_t(w) * h * 3);
    testing_support::Rng rng(11);
    for (auto& b : raw) b = std::uint8_t(rng.below(256));
    auto deflated = [](const std::uint8_t* data, std::size_t n) {
        uLongf size = compressBound(uLong(n));
        std::string out(size, '\0');
        compress2(reinterpret_cast<Bytef*>(&out[0]), &size, data, uLong(n), 1);
        out.resize(size);
        return out;
    };
    const std::string whole = deflated(raw.data(), raw.size());
    ASSERT_GT(whole.size(), std::size_t(8) << 20);
    // Classic little-endian TIFF, one strip of RGB after the directory.
    auto tiff = [&](const std::string& strip) {
        std::vector<std::array<std::uint32_t, 3>> e = {
            {256, 4, w}, {257, 4, h}, {258, 3, 8}, {259, 3, 8}, {262, 3, 2}, {273, 4, 0},
            {277, 3, 3}, {278, 4, h}, {279, 4, std::uint32_t(strip.size())}, {284, 3, 1}};
        auto le = [](std::uint32_t v, int n) {
            std::string b;
            for (int i = 0; i < n; ++i) b += char((v >> (8 * i)) & 0xFF);
            return b;
        };
        const std::uint32_t data = 8 + 2 + 12 * std::uint32_t(e.size()) + 4;
        std::string out = std::string("II*\0", 4) + le(8, 4) + le(std::uint32_t(e.size()), 2);
        for (auto& x : e) {
            if (x[0] == 273) x[2] = data;
            out += le(x[0], 2) + le(x[1], 2) + le(1, 4) + (x[1] == 3 ? le(x[2], 2) + le(0, 2) : le(x[2], 4));
        }
        return out + le(0, 4) + strip;
    };
    const std::string half = deflated(raw.data(), raw.size() / 2);  // rows 1 to 750, complete
    struct Case {
        const char* name;
        std::string bytes;
        const char* says;
    };
    const std::vector<Case> cases = {
        {"a complete stream of half the rows, then zeros",
         tiff(half + std::string(whole.size() - half.size(), '\0')), "at row 751 of 1500"},
        {"the stream stopping halfway, then zeros",
         tiff(whole.substr(0, whole.size() / 2) + std::string(whole.size() - whole.size() / 2, '\0')),
         "at row 75"},
        {"the file ending halfway through the strip",
         tiff(whole).substr(0, whole.size() / 2), "at row 75"},
    };
    spill(path("whole.tif"), tiff(whole));
    ASSERT_TRUE(read(path("whole.tif")).ok);
    for (const auto& c : cases) {
        spill(path("cut.tif"), c.bytes);
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(fds[0]);
            const rlimit cpu{60, 60};
            ::setrlimit(RLIMIT_CPU, &cpu);
            const Read r = read(path("cut.tif"));
            const std::string said = (r.ok ? "read: " : "failed: ") + r.error;
            if (::write(fds[1], said.data(), said.size()) < 0) ::_exit(2);
            ::_exit(0);
        }
        ::close(fds[1]);
        std::string said;
        char buf[512];
        for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) said.append(buf, std::size_t(n));
        ::close(fds[0]);
        int status = 0;
        ::waitpid(child, &status, 0);
        ASSERT_TRUE(WIFEXITED(status)) << c.name << ": the read did not end (signal "
                                       << (WIFSIGNALED(status) ? WTERMSIG(status) : 0) << ")";
        EXPECT_EQ(said.rfind("failed: ", 0), 0u) << c.name << ": " << said;
        EXPECT_NE(said.find("truncated"), std::string::npos) << c.name << ": " << said;
        EXPECT_NE(said.find(c.says), std::string::npos) << c.name << ": " << said;
    }
}

}  // namespace

namespace {

// An extra sample is alpha when the file says so; one of no stated meaning is alpha only after
// colour (associated, as libtiff's reader takes it), and ignored after grey.
TEST_F(TiffReader, ExtraSamplesAreAlphaAsTheFileSays) {
    struct Case {
        const char* name;
        std::uint16_t samples, photometric, extra;
        std::uint8_t alpha, colour;  // what pixel (grey 200, alpha 100) comes out as
    };
    const std::vector<Case> cases = {
        {"grey and unassociated alpha", 2, PHOTOMETRIC_MINISBLACK, EXTRASAMPLE_UNASSALPHA, 100, 200},
        {"grey and associated alpha", 2, PHOTOMETRIC_MINISBLACK, EXTRASAMPLE_ASSOCALPHA, 100, 255},
        {"grey and an unspecified sample", 2, PHOTOMETRIC_MINISBLACK, EXTRASAMPLE_UNSPECIFIED, 255, 200},
        {"RGB and an unspecified sample", 4, PHOTOMETRIC_RGB, EXTRASAMPLE_UNSPECIFIED, 100, 255},
        {"RGB and unassociated alpha", 4, PHOTOMETRIC_RGB, EXTRASAMPLE_UNASSALPHA, 100, 200},
    };
    for (const auto& c : cases) {
        TIFF* t = TIFFOpen(path("in.tif").c_str(), "w");
        ASSERT_NE(t, nullptr);
        TIFFSetField(t, TIFFTAG_IMAGEWIDTH, 4u);
        TIFFSetField(t, TIFFTAG_IMAGELENGTH, 2u);
        TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
        TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, c.samples);
        TIFFSetField(t, TIFFTAG_PHOTOMETRIC, c.photometric);
        TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, &c.extra);
        std::vector<std::uint8_t> row;
        for (int x = 0; x < 4; ++x) {
            for (int s = 0; s + 1 < c.samples; ++s) row.push_back(200);
            row.push_back(100);
        }
        for (std::uint32_t y = 0; y < 2; ++y) ASSERT_GE(TIFFWriteScanline(t, row.data(), y, 0), 0);
        TIFFClose(t);
        const Read r = read(path("in.tif"));
        ASSERT_TRUE(r.ok) << c.name << ": " << r.error;
        EXPECT_EQ(int(r.bgra[3]), int(c.alpha)) << c.name;
        EXPECT_EQ(int(r.bgra[2]), int(c.colour)) << c.name;
    }
}

}  // namespace

// ---- readings that came out wrong with no word ------------------------------------------------

namespace {

using testing_support::Rng;

// The first directory's entry for `tag` in a classic little-endian TIFF: where its values are,
// their size, and how many.
struct Entry {
    std::size_t at = 0;  // of the first value
    int size = 0;
    std::uint32_t count = 0;
};
Entry find_entry(const std::string& tiff, std::uint16_t tag) {
    auto le = [&](std::size_t at, int n) {
        std::uint32_t v = 0;
        for (int i = n - 1; i >= 0; --i) v = v << 8 | std::uint8_t(tiff[at + std::size_t(i)]);
        return v;
    };
    const std::size_t ifd = le(4, 4);
    for (std::uint32_t i = 0, n = le(ifd, 2); i < n; ++i) {
        const std::size_t e = ifd + 2 + 12 * i;
        if (le(e, 2) != tag) continue;
        Entry r;
        r.size = le(e + 2, 2) == 3 ? 2 : 4;
        r.count = le(e + 4, 4);
        r.at = std::size_t(r.count) * std::size_t(r.size) <= 4 ? e + 8 : le(e + 8, 4);
        return r;
    }
    return {};
}

// The `index`-th strip's or tile's byte count set to `count` (little-endian classic TIFF).
std::string with_strile_count(std::string tiff, std::uint32_t index, std::uint32_t count) {
    Entry e = find_entry(tiff, TIFFTAG_STRIPBYTECOUNTS);
    if (e.count == 0) e = find_entry(tiff, TIFFTAG_TILEBYTECOUNTS);
    EXPECT_GT(e.count, index);
    for (int i = 0; i < e.size; ++i)
        tiff[e.at + std::size_t(index) * std::size_t(e.size) + std::size_t(i)] =
            char(count >> (8 * i));
    return tiff;
}

// Where the `index`-th strip or tile of `file` lies.
std::pair<std::uint64_t, std::uint64_t> strile(const std::string& file, std::uint32_t index) {
    TIFF* t = TIFFOpen(file.c_str(), "r");
    EXPECT_NE(t, nullptr);
    if (!t) return {0, 0};
    const auto r = std::make_pair(TIFFGetStrileOffset(t, index), TIFFGetStrileByteCount(t, index));
    TIFFClose(t);
    return r;
}

// A smooth picture with some grain, which JPEG codes in every kind of block.
std::uint8_t smooth(std::uint32_t x, std::uint32_t y, std::uint32_t c) {
    return std::uint8_t((x * 3 + y * 2 + c * 60 + ((x * 7 + y * 13 + c) % 17) * 3) % 256);
}

// A JPEG-compressed TIFF of `samples` 1 (grey) or 3 (YCbCr, as most writers store colour),
// in strips of `rows_per_strip`, or in square tiles of `tile`, contiguous or in separate planes.
struct JpegTiff {
    std::uint32_t width = 256, height = 256;
    std::uint16_t samples = 3;
    bool separate = false;
    std::uint32_t rows_per_strip = 0, tile = 0;
};
void write_jpeg_tiff(const std::string& file, const JpegTiff& j) {
    TIFF* t = TIFFOpen(file.c_str(), "wl");
    ASSERT_NE(t, nullptr);
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, j.width);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, j.height);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, j.samples);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, j.separate ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_JPEG);
    const bool ycbcr = j.samples == 3 && !j.separate;
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC,
                 j.samples == 1 ? PHOTOMETRIC_MINISBLACK
                 : ycbcr        ? PHOTOMETRIC_YCBCR
                                : PHOTOMETRIC_RGB);
    TIFFSetField(t, TIFFTAG_JPEGQUALITY, 90);
    if (ycbcr) TIFFSetField(t, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    const int planes = j.separate ? j.samples : 1, per = j.separate ? 1 : j.samples;
    auto value = [&](std::uint32_t x, std::uint32_t y, int plane, int s) {
        return smooth(x, y, std::uint32_t(j.separate ? plane : s));
    };
    if (j.tile) {
        TIFFSetField(t, TIFFTAG_TILEWIDTH, j.tile);
        TIFFSetField(t, TIFFTAG_TILELENGTH, j.tile);
        std::vector<std::uint8_t> buf(std::size_t(j.tile) * j.tile * std::size_t(per));
        for (int p = 0; p < planes; ++p)
            for (std::uint32_t ty = 0; ty < j.height; ty += j.tile)
                for (std::uint32_t tx = 0; tx < j.width; tx += j.tile) {
                    for (std::uint32_t y = 0; y < j.tile; ++y)
                        for (std::uint32_t x = 0; x < j.tile; ++x)
                            for (int s = 0; s < per; ++s)
                                buf[(std::size_t(y) * j.tile + x) * std::size_t(per) +
                                    std::size_t(s)] = value(tx + x, ty + y, p, s);
                    ASSERT_GE(TIFFWriteTile(t, buf.data(), tx, ty, 0, std::uint16_t(p)), 0);
                }
    } else {
        TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, j.rows_per_strip ? j.rows_per_strip : j.height);
        std::vector<std::uint8_t> row(std::size_t(j.width) * std::size_t(per));
        for (int p = 0; p < planes; ++p)
            for (std::uint32_t y = 0; y < j.height; ++y) {
                for (std::uint32_t x = 0; x < j.width; ++x)
                    for (int s = 0; s < per; ++s)
                        row[std::size_t(x) * std::size_t(per) + std::size_t(s)] = value(x, y, p, s);
                ASSERT_GE(TIFFWriteScanline(t, row.data(), y, std::uint16_t(p)), 0);
            }
    }
    TIFFClose(t);
}

bool says_damage(const std::string& error) {
    return error.rfind("damaged or truncated TIFF at row ", 0) == 0;
}

// Grey or RGB and unassociated alpha, 8 and 16 bits, come out as the file's values whether it
// is stored in strips or in tiles: alpha is the coverage, the colour not divided by it, and a
// row that is wholly transparent stays so.
TEST_F(TiffReader, ColourAndAlphaReadAsStoredInStripsAndTiles) {
    const std::uint32_t w = 40, h = 30;
    // Grey or red 12 at alpha 171 among others; row 0 wholly transparent.
    auto alpha = [](std::uint32_t x, std::uint32_t y) -> unsigned {
        return y == 0 ? 0u : (x == 0 ? 171u : (x * 6 + y * 5) % 256);
    };
    auto colour = [](std::uint32_t x, std::uint32_t y, std::uint32_t c) -> unsigned {
        return x == 0 ? 12u + c : (x * 11 + y * 3 + c * 70) % 256;
    };
    for (const int samples : {2, 4})
        for (const int bits : {8, 16}) {
            const std::string form =
                std::string(samples == 2 ? "grey" : "RGB") + ", " + std::to_string(bits) + "-bit";
            std::vector<std::vector<std::uint8_t>> got;
            for (const std::uint32_t tile : {0u, 16u}) {
                const std::string name = form + (tile ? ", tiled" : ", strips");
                SampleTiff t;
                t.width = w, t.height = h, t.bits = std::uint16_t(bits);
                t.samples = std::uint16_t(samples), t.tile = tile, t.rows_per_strip = 7;
                t.photometric = samples == 2 ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB;
                // At 16 bits grey counts by its high byte, colour and alpha rounded.
                t.rows = packed(w, h, bits, samples, [&](std::uint32_t i, std::uint32_t y) {
                    const std::uint32_t x = i / std::uint32_t(samples),
                                        c = i % std::uint32_t(samples);
                    if (c == std::uint32_t(samples - 1))
                        return alpha(x, y) * (bits == 16 ? 257u : 1u);
                    if (bits == 8) return colour(x, y, c);
                    return samples == 2 ? colour(x, y, c) * 256u + x % 7 : colour(x, y, c) * 257u;
                });
                write_sample_tiff(path("alpha.tif"), t);
                const Read r = read(path("alpha.tif"));
                ASSERT_TRUE(r.ok) << name << ": " << r.error;
                for (std::uint32_t y = 0; y < h; ++y)
                    for (std::uint32_t x = 0; x < w; ++x) {
                        const std::uint8_t* p = &r.bgra[(std::size_t(y) * w + x) * 4];
                        ASSERT_EQ(int(p[3]), int(alpha(x, y))) << name << " at " << x << "," << y;
                        if (alpha(x, y) == 0) continue;
                        for (std::uint32_t c = 0; c < 3; ++c)
                            ASSERT_EQ(int(p[2 - c]), int(colour(x, y, samples == 2 ? 0 : c)))
                                << name << " at " << x << "," << y << ", channel " << c;
                    }
                got.push_back(r.bgra);
            }
            EXPECT_TRUE(got[0] == got[1]) << form << ": strips and tiles differ";
        }
}

// JPEG data damaged inside a strip or tile whose end marker is kept, or cut, in every layout the
// reader decodes JPEG in: libjpeg's word about it (corrupt data, a premature end) fails the page,
// as it fails a JPEG file.
TEST_F(TiffReader, DamagedJpegDataInATiffFailsThePage) {
    struct Layout {
        const char* name;
        JpegTiff tiff;
        std::uint32_t damaged;  // which strip or tile
    };
    const std::vector<Layout> layouts = {
        {"YCbCr, one strip", {256, 256, 3, false, 0, 0}, 0},
        {"YCbCr, strips of 64 rows", {256, 256, 3, false, 64, 0}, 2},
        {"grey, one strip", {256, 256, 1, false, 0, 0}, 0},
        {"YCbCr, one tile", {256, 256, 3, false, 0, 256}, 0},
        {"YCbCr, tiles of 128", {256, 256, 3, false, 0, 128}, 3},
        {"RGB in separate planes, its last strip", {256, 256, 3, true, 0, 0}, 2},
        {"grey, 16400 wide in tiles of 1024", {16400, 1024, 1, false, 0, 1024}, 7},
    };
    struct Damage {
        const char* name;
        int kind;  // 0 scrambled, 1 zeroed, 2 cut to half its bytes
    };
    const std::vector<Damage> damages = {
        {"48 bytes scrambled", 0}, {"48 bytes zeroed", 1}, {"cut", 2}};
    for (const auto& l : layouts) {
        write_jpeg_tiff(path("whole.tif"), l.tiff);
        const Read whole = read(path("whole.tif"));
        ASSERT_TRUE(whole.ok) << l.name << ": " << whole.error;
        const auto where = strile(path("whole.tif"), l.damaged);
        ASSERT_GT(where.second, 200u) << l.name;
        for (const auto& d : damages) {
            std::string bytes = slurp(path("whole.tif"));
            // Scrambled in the middle, zeroed a third of the way in: damage that libjpeg notices
            // (its codes find their step again soon after some runs of zeros, and the rest
            // decodes with no word, in a JPEG file too).
            const std::size_t middle =
                std::size_t(where.first + where.second / (d.kind == 1 ? 3 : 2));
            Rng rng(17);
            if (d.kind == 2)
                bytes = with_strile_count(bytes, l.damaged, std::uint32_t(where.second / 2));
            else
                for (std::size_t i = 0; i < 48; ++i)
                    bytes[middle + i] = d.kind == 0 ? char(rng.byte()) : '\0';
            spill(path("damaged.tif"), bytes);
            const Read r = read(path("damaged.tif"));
            EXPECT_FALSE(r.ok) << l.name << ", " << d.name;
            EXPECT_TRUE(says_damage(r.error)) << l.name << ", " << d.name << ": " << r.error;
            EXPECT_NE(r.error.find("JPEG"), std::string::npos)
                << l.name << ", " << d.name << ": " << r.error;
        }
    }
}

// Old-style JPEG (compression 6) as such files are laid out: one baseline JPEG stream, pointed at
// by JPEGInterchangeFormat and by the one strip. A YCbCr picture of 234 x 213.
std::string ojpeg_tiff(const std::string& jpeg, std::uint32_t w, std::uint32_t h) {
    auto le = [](std::uint32_t v, int n) {
        std::string b;
        for (int i = 0; i < n; ++i) b += char((v >> (8 * i)) & 0xFF);
        return b;
    };
    const std::uint32_t entries = 13;
    const std::uint32_t data = 8 + 2 + 12 * entries + 4;  // after the directory
    const std::uint32_t n = std::uint32_t(jpeg.size());
    // tag, type, count, value (SHORTs inline; YCbCrSubsampling's two SHORTs packed)
    const std::vector<std::array<std::uint32_t, 4>> e = {{256, 4, 1, w},
                                                         {257, 4, 1, h},
                                                         {258, 3, 1, 8},
                                                         {259, 3, 1, 6},
                                                         {262, 3, 1, 6},
                                                         {273, 4, 1, data},
                                                         {277, 3, 1, 3},
                                                         {278, 4, 1, h},
                                                         {279, 4, 1, n},
                                                         {284, 3, 1, 1},
                                                         {513, 4, 1, data},
                                                         {514, 4, 1, n},
                                                         {530, 3, 2, 2u | 2u << 16}};
    EXPECT_EQ(e.size(), entries);
    std::string out = std::string("II*\0", 4) + le(8, 4) + le(entries, 2);
    for (const auto& x : e) out += le(x[0], 2) + le(x[1], 2) + le(x[2], 4) + le(x[3], 4);
    return out + le(0, 4) + jpeg;
}

// Old-style JPEG: whole, it reads as its JPEG stream decodes; cut or damaged, it fails the page,
// as the same damage fails a JPEG file.
TEST_F(TiffReader, DamagedOldStyleJpegFailsThePage) {
    const int w = 234, h = 213;
    testing_support::Picture p;
    p.width = w, p.height = h;
    p.rgba.resize(std::size_t(w) * h * 4);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            std::uint8_t* px = p.at(x, y);
            for (int c = 0; c < 3; ++c)
                px[c] = smooth(std::uint32_t(x), std::uint32_t(y), std::uint32_t(c));
            px[3] = 255;
        }
    const std::string jpeg = testing_support::jpeg_bytes(p, testing_support::JpegForm::baseline);
    const testing_support::Picture decoded = testing_support::decode_jpeg(jpeg);
    spill(path("whole.tif"), ojpeg_tiff(jpeg, w, h));
    const Read whole = read(path("whole.tif"));
    ASSERT_TRUE(whole.ok) << whole.error;
    // libtiff's old-style codec decodes the stream as libjpeg does, but for the upsampling of
    // its colour (libtiff's RGBA reader repeats each chroma sample): close on average.
    long difference = 0;
    for (std::size_t i = 0; i < std::size_t(w) * h; ++i)
        for (int c = 0; c < 3; ++c)
            difference += std::abs(int(whole.bgra[i * 4 + std::size_t(2 - c)]) -
                                   int(decoded.rgba[i * 4 + std::size_t(c)]));
    EXPECT_LT(difference / (3L * w * h), 8L);
    struct Damage {
        const char* name;
        std::string bytes;
        const char* says;
    };
    const std::string tiff = ojpeg_tiff(jpeg, w, h);
    // Scrambled where libjpeg, reading the stream on to its end, finds bytes left over.
    std::string scrambled = jpeg;
    Rng rng(23);
    for (std::size_t i = 0; i < 64; ++i) scrambled[jpeg.size() / 3 + i] = char(rng.byte());
    const std::vector<Damage> damages = {
        {"the file cut to half the stream", tiff.substr(0, tiff.size() - jpeg.size() / 2),
         "JPEG data"},
        {"the file cut to a tenth of the stream",
         tiff.substr(0, tiff.size() - jpeg.size() + jpeg.size() / 10), "JPEG data"},
        {"the stream cut to half, the tags saying so",
         ojpeg_tiff(jpeg.substr(0, jpeg.size() / 2), w, h),
         "its JPEG stream ends before its end marker"},
        {"64 bytes scrambled", ojpeg_tiff(scrambled, w, h),
         "damaged JPEG data in its JPEG stream (Corrupt JPEG data: "},
    };
    for (const auto& d : damages) {
        spill(path("damaged.tif"), d.bytes);
        const Read r = read(path("damaged.tif"));
        EXPECT_FALSE(r.ok) << d.name;
        EXPECT_TRUE(says_damage(r.error)) << d.name << ": " << r.error;
        EXPECT_NE(r.error.find(d.says), std::string::npos) << d.name << ": " << r.error;
    }
}

}  // namespace

namespace {

// A bottom-up picture is read a strip at a time from its last strip, that strip held whole: one
// of 66 MiB reads under a budget of 512 MiB, and is refused in the budget's words under 64 MiB.
TEST_F(TiffReader, ABottomUpStripIsHeldWithinTheMemoryBudget) {
    const std::uint32_t w = 8192, h = 8448;  // 8-bit grey, one Deflate strip of 66 MiB
    TIFF* t = TIFFOpen(path("bottom-up.tif").c_str(), "w");
    ASSERT_NE(t, nullptr);
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
    TIFFSetField(t, TIFFTAG_ORIENTATION, ORIENTATION_BOTLEFT);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, h);
    std::vector<std::uint8_t> row(w);
    for (std::uint32_t y = 0; y < h; ++y) {
        std::fill(row.begin(), row.end(), std::uint8_t(y % 251));
        ASSERT_GE(TIFFWriteScanline(t, row.data(), y, 0), 0);
    }
    TIFFClose(t);
    const Read refused = read(path("bottom-up.tif"), std::size_t(64) << 20);
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.error,
              "is stored bottom-up (orientation 4) in strips of 8448 rows: needs 66 MiB for one "
              "strip of it at once; the memory budget is 64 MiB (--max-memory); save it top-down "
              "or in smaller strips");
    const Read r = read(path("bottom-up.tif"), std::size_t(512) << 20);
    ASSERT_TRUE(r.ok) << r.error;
    for (const std::uint32_t y : {0u, 1u, 4000u, h - 1})
        EXPECT_EQ(int(r.bgra[std::size_t(y) * w * 4 + 5 * 4]), int((h - 1 - y) % 251)) << y;
}

// libtiff's own allocations follow the budget: the RGBA reader takes the three planes of a
// strip at once (17 MiB here), which an 8 MiB budget refuses in its words; 64 MiB reads it.
TEST_F(TiffReader, LibtiffsOwnAllocationsFollowTheMemoryBudget) {
    const std::uint32_t w = 3000, h = 2000;
    TIFF* t = TIFFOpen(path("planes.tif").c_str(), "w");
    ASSERT_NE(t, nullptr);
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_SEPARATE);
    TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, h);
    std::vector<std::uint8_t> row(w);
    for (std::uint16_t plane = 0; plane < 3; ++plane)
        for (std::uint32_t y = 0; y < h; ++y) {
            for (std::uint32_t x = 0; x < w; ++x) row[x] = smooth(x, y, plane);
            ASSERT_GE(TIFFWriteScanline(t, row.data(), y, plane), 0);
        }
    TIFFClose(t);
    const Read refused = read(path("planes.tif"), std::size_t(8) << 20);
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.error,
              "is 3000x2000: needs 17 MiB for one strip or tile of it at once; the memory budget "
              "is 8.0 MiB (--max-memory)");
    const Read r = read(path("planes.tif"), std::size_t(64) << 20);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(int(r.bgra[(std::size_t(1500) * w + 7) * 4 + 2]), int(smooth(7, 1500, 0)));
    EXPECT_EQ(int(r.bgra[(std::size_t(1500) * w + 7) * 4 + 0]), int(smooth(7, 1500, 2)));
}

}  // namespace
