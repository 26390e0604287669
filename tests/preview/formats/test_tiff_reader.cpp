// The TIFF reader in process: which samples it reads and how the others are refused, data that
// breaks off in every codec, layouts that libtiff's own reader trips over, the memory budget
// for tiles. Files are written here with libtiff (or byte by byte where libtiff cannot).
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "formats/picture.hpp"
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
    // The whole picture, 8 rows a call, as the tool reads it.
    static Read read(const std::string& file, std::size_t budget = preview::kDefaultMemoryBudget) {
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
