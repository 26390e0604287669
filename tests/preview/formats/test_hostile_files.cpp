// dotw-preview against hostile files: inputs generated here whose claims far exceed what they
// hold, TIFFs of every strip layout, cut data, big outputs. Each run is a child process whose
// peak memory is read back with wait4 (the Hostile fixture of tests/support).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <png.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <tiffio.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/png_fixtures.hpp"
#include "support/preview_runner.hpp"
#include "support/rng.hpp"
#include "support/hostile_fixture.hpp"
#include "support/sanitized.hpp"
#include "support/temp_folder.hpp"

namespace {

using namespace testing_support::hostile;
using testing_support::be32;
using testing_support::chunk;
using testing_support::kSanitized;
using testing_support::kSignature;
using testing_support::slurp;
using testing_support::spill;
using testing_support::write_stored_png;

// ---- PNG made chunk by chunk ----------------------------------------------------------------

std::string ihdr(std::uint32_t w, std::uint32_t h, int depth, int colour, bool interlaced) {
    return chunk("IHDR", be32(w) + be32(h) + char(depth) + char(colour) + '\0' + '\0' +
                             char(interlaced ? 1 : 0));
}

std::string deflated(const std::string& raw) {
    std::string out(compressBound(uLong(raw.size())), '\0');
    uLongf n = uLongf(out.size());
    compress2(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(raw.data()),
              uLong(raw.size()), 9);
    out.resize(n);
    return out;
}

// The filtered rows of an Adam7 picture whose stored rows are all `row_byte`, `bits` a pixel.
std::string adam7_rows(std::uint32_t w, std::uint32_t h, int bits, char row_byte) {
    static const int pass[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                   {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
    std::string raw;
    for (const auto& p : pass) {
        const std::uint32_t pw = (w - std::uint32_t(p[0]) + std::uint32_t(p[2]) - 1) / std::uint32_t(p[2]);
        const std::uint32_t ph = (h - std::uint32_t(p[1]) + std::uint32_t(p[3]) - 1) / std::uint32_t(p[3]);
        if (pw == 0 || ph == 0) continue;
        const std::string row = '\0' + std::string((pw * std::uint32_t(bits) + 7) / 8, row_byte);
        for (std::uint32_t y = 0; y < ph; ++y) raw += row;
    }
    return raw;
}

}  // namespace

// ---- inputs whose claims exceed what they hold --------------------------------------------

// Each file is a few bytes to a few kilobytes that claims far more. The tool ends as the
// table says, with one line naming the file, writes nothing, and stays within the memory
// bound (the resident peak of the whole process, libraries and threads included).
TEST_F(Hostile, SmallFilesThatClaimMuchStayWithinTheirMemoryBound) {
    const std::string header = kSignature + ihdr(64, 64, 8, 6, false);
    auto claiming = [&](const char* type) {
        return header + be32(0x7FFFFFFFu) + type + "abcdefghi";  // claims 2 GiB, holds 9 bytes
    };
    const std::string interlaced_1bit =
        kSignature + ihdr(16384, 16384, 1, 0, true) +
        chunk("IDAT", deflated(adam7_rows(16384, 16384, 1, char(0x55)))) + chunk("IEND", "");
    struct Case {
        const char* name;
        std::string bytes;
        int exit;
        const char* says;
        long bound_mb;
    };
    const std::vector<Case> cases = {
        {"tEXt claiming 2 GiB", claiming("tEXt"), 1, "truncated", 100},
        {"zTXt claiming 2 GiB", claiming("zTXt"), 1, "truncated", 100},
        {"iTXt claiming 2 GiB", claiming("iTXt"), 1, "truncated", 100},
        {"iCCP claiming 2 GiB", claiming("iCCP"), 1, "truncated", 100},
        {"sPLT claiming 2 GiB", claiming("sPLT"), 1, "truncated", 100},
        {"interlaced 16384 x 16384 1-bit grey", interlaced_1bit, 0, "", 256},
    };
    for (const auto& c : cases) {
        spill(path("in.png"), c.bytes);
        const Outcome r = run({"--threads", "2", path("in.png"), path("out.png")});
        EXPECT_EQ(r.status, c.exit) << c.name << ": " << r.err;
        if (c.exit != 0) {
            EXPECT_NE(r.err.find(path("in.png") + ": " + c.says), std::string::npos)
                << c.name << ": " << r.err;
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.name << ": " << r.err;
            EXPECT_EQ(listing(), std::vector<std::string>({"in.png"})) << c.name;
        }
        if (!kSanitized) {
            EXPECT_LE(r.peak_kb, c.bound_mb * 1024) << c.name << ": peak " << r.peak_kb << " KB";
        }
        ::unlink(path("out.png").c_str());
    }
}

// An interlaced picture, put together in its stored packing, reads as exactly the same pixels
// as the same rows stored plainly, in every colour type and depth, with and without tRNS. The
// picture is the base under a transparent layer, so the output is its pixels as the tool read
// them.
TEST_F(Hostile, InterlacedPngsReadAsTheirPlainTwins) {
    struct Form {
        int colour, depth;
        bool trns;
    };
    const std::vector<Form> forms = {
        {PNG_COLOR_TYPE_GRAY, 1, false},      {PNG_COLOR_TYPE_GRAY, 2, true},
        {PNG_COLOR_TYPE_GRAY, 4, false},      {PNG_COLOR_TYPE_GRAY, 8, true},
        {PNG_COLOR_TYPE_GRAY, 16, true},      {PNG_COLOR_TYPE_GRAY_ALPHA, 8, false},
        {PNG_COLOR_TYPE_GRAY_ALPHA, 16, false}, {PNG_COLOR_TYPE_RGB, 8, true},
        {PNG_COLOR_TYPE_RGB, 16, true},       {PNG_COLOR_TYPE_RGB_ALPHA, 8, false},
        {PNG_COLOR_TYPE_RGB_ALPHA, 16, false}, {PNG_COLOR_TYPE_PALETTE, 1, true},
        {PNG_COLOR_TYPE_PALETTE, 2, false},   {PNG_COLOR_TYPE_PALETTE, 4, true},
        {PNG_COLOR_TYPE_PALETTE, 8, true},
    };
    const int w = 37, h = 29;  // not a multiple of any pass's step
    {
        std::vector<std::uint8_t> clear(std::size_t(w) * h * 4, 0);
        testing_support::write_png(path("clear.png"), {w, h, clear});
    }
    testing_support::Rng rng(18);
    for (const Form& f : forms) {
        const int channels = f.colour == PNG_COLOR_TYPE_GRAY || f.colour == PNG_COLOR_TYPE_PALETTE ? 1
                             : f.colour == PNG_COLOR_TYPE_GRAY_ALPHA                             ? 2
                             : f.colour == PNG_COLOR_TYPE_RGB                                    ? 3
                                                                                                 : 4;
        const std::size_t row_bytes = (std::size_t(w) * channels * f.depth + 7) / 8;
        std::vector<std::uint8_t> rows(row_bytes * h);
        rng.fill(rows);
        if (f.colour == PNG_COLOR_TYPE_PALETTE && f.depth == 8)
            for (auto& b : rows) b = std::uint8_t(b % 7);  // a few indexes past the palette too
        // Some pixels equal to the transparent colour, so that tRNS matters.
        png_color_16 trns{};
        trns.gray = std::uint16_t(f.depth == 16 ? (rows[0] << 8 | rows[1]) : f.depth == 8 ? rows[0] : 1);
        if (f.colour == PNG_COLOR_TYPE_RGB) {
            const std::size_t s = f.depth / 8;
            auto at = [&](std::size_t i) {
                return std::uint16_t(s == 2 ? (rows[2 * i] << 8 | rows[2 * i + 1]) : rows[i]);
            };
            trns.red = at(0), trns.green = at(1), trns.blue = at(2);
            for (std::size_t y = 1; y < std::size_t(h); y += 3)
                std::copy(rows.begin(), rows.begin() + std::ptrdiff_t(3 * s),
                          rows.begin() + std::ptrdiff_t(y * row_bytes));
        }
        for (const bool interlaced : {false, true}) {
            write_stored_png(path(interlaced ? "i.png" : "p.png"), w, h, f.depth, f.colour,
                             interlaced, rows, f.trns, trns);
        }
        const std::string name = "colour type " + std::to_string(f.colour) + ", " +
                                 std::to_string(f.depth) + " bits" + (f.trns ? ", tRNS" : "");
        const Outcome plain = run({"--base", path("p.png"), path("clear.png"), path("p-out.png")});
        const Outcome inter = run({"--base", path("i.png"), path("clear.png"), path("i-out.png")});
        ASSERT_EQ(plain.status, 0) << name << ": " << plain.err;
        ASSERT_EQ(inter.status, 0) << name << ": " << inter.err;
        EXPECT_EQ(testing_support::png_difference(path("p-out.png"), path("i-out.png")), "") << name;
    }
}

// ---- TIFF layouts, cut data, big outputs -------------------------------------------------------

namespace {

struct TiffLayout {
    int bits = 8, samples = 4;
    int compression = COMPRESSION_ADOBE_DEFLATE;
    std::uint32_t rows_per_strip = 0;  // 0: the whole picture in one strip
    bool tiled = false;
    std::uint16_t photometric = PHOTOMETRIC_RGB;
    int predictor = PREDICTOR_NONE;
    bool big_endian = false;
};

// A smooth picture with some noise in every channel, alpha varying where there is one.
void write_layout(const std::string& file, int w, int h, const TiffLayout& l) {
    TIFF* t = TIFFOpen(file.c_str(), l.big_endian ? "wb" : "wl");
    ASSERT_NE(t, nullptr);
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, std::uint32_t(w));
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, std::uint32_t(h));
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, l.bits);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, l.samples);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, l.photometric);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_COMPRESSION, l.compression);
    if (l.predictor != PREDICTOR_NONE) TIFFSetField(t, TIFFTAG_PREDICTOR, l.predictor);
    if (l.samples == 4) {
        const std::uint16_t extra = EXTRASAMPLE_UNASSALPHA;
        TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, &extra);
    }
    if (l.compression == COMPRESSION_JPEG) TIFFSetField(t, TIFFTAG_JPEGQUALITY, 90);
    const std::size_t row_bytes = (std::size_t(w) * l.samples * l.bits + 7) / 8;
    testing_support::Rng rng(7);
    auto sample = [&](int x, int y, int c) -> unsigned {
        const unsigned base = unsigned(x * 3 + y * 5 + c * 40) % 256u;
        return l.bits == 1 ? ((x / 3 + y / 2) & 1) : (base * 257u + rng.below(256)) >> (16 - l.bits);
    };
    auto fill_row = [&](int y, std::uint8_t* row) {
        std::memset(row, 0, row_bytes);
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < l.samples; ++c) {
                const unsigned v = sample(x, y, c);
                const std::size_t i = std::size_t(x) * l.samples + std::size_t(c);
                if (l.bits == 16) {
                    const std::uint16_t s16 = std::uint16_t(v);
                    std::memcpy(row + i * 2, &s16, 2);
                } else if (l.bits == 8) {
                    row[i] = std::uint8_t(v);
                } else if (v) {
                    row[i / 8] = std::uint8_t(row[i / 8] | (0x80u >> (i % 8)));
                }
            }
    };
    if (l.tiled) {
        TIFFSetField(t, TIFFTAG_TILEWIDTH, 256);
        TIFFSetField(t, TIFFTAG_TILELENGTH, 256);
        std::vector<std::uint8_t> rows(row_bytes * std::size_t(h));
        for (int y = 0; y < h; ++y) fill_row(y, rows.data() + std::size_t(y) * row_bytes);
        const std::size_t px = std::size_t(l.samples) * std::size_t(l.bits / 8);
        std::vector<std::uint8_t> tile(256 * 256 * px);
        for (int ty = 0; ty < h; ty += 256)
            for (int tx = 0; tx < w; tx += 256) {
                std::fill(tile.begin(), tile.end(), 0);
                for (int y = ty; y < std::min(h, ty + 256); ++y)
                    for (int x = tx; x < std::min(w, tx + 256); ++x)
                        std::memcpy(&tile[(std::size_t(y - ty) * 256 + std::size_t(x - tx)) * px],
                                    &rows[std::size_t(y) * row_bytes + std::size_t(x) * px], px);
                ASSERT_GE(TIFFWriteTile(t, tile.data(), std::uint32_t(tx), std::uint32_t(ty), 0, 0), 0);
            }
    } else {
        TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, l.rows_per_strip ? l.rows_per_strip : std::uint32_t(h));
        std::vector<std::uint8_t> row(row_bytes);
        for (int y = 0; y < h; ++y) {
            fill_row(y, row.data());
            ASSERT_GE(TIFFWriteScanline(t, row.data(), std::uint32_t(y), 0), 0);
        }
    }
    TIFFClose(t);
}

std::uint32_t le32(const std::string& b, std::size_t at) {
    return std::uint32_t(std::uint8_t(b[at])) | std::uint32_t(std::uint8_t(b[at + 1])) << 8 |
           std::uint32_t(std::uint8_t(b[at + 2])) << 16 | std::uint32_t(std::uint8_t(b[at + 3])) << 24;
}

// A little-endian TIFF of one strip whose StripByteCounts is made to say `keep` of the strip's
// bytes: the picture data breaks off there, whatever the codec.
std::string cut_strip(std::string tiff, double keep) {
    const std::size_t ifd = le32(tiff, 4);
    const unsigned entries = unsigned(std::uint8_t(tiff[ifd])) | unsigned(std::uint8_t(tiff[ifd + 1])) << 8;
    for (unsigned i = 0; i < entries; ++i) {
        const std::size_t e = ifd + 2 + i * 12u;
        const unsigned tag = unsigned(std::uint8_t(tiff[e])) | unsigned(std::uint8_t(tiff[e + 1])) << 8;
        if (tag != 279) continue;
        const std::uint32_t n = std::uint32_t(le32(tiff, e + 8) * keep);
        for (int k = 0; k < 4; ++k) tiff[e + 8 + std::size_t(k)] = char((n >> (8 * k)) & 0xFF);
    }
    return tiff;
}

}  // namespace

// The same pixels whatever the strip layout: one strip of the whole page, strips of 64 rows,
// tiles; 8 and 16 bits, with and without the predictor, either byte order. One strip of a page
// is read a row at a time, within a budget far smaller than the strip, compressed or not.
TEST_F(Hostile, TiffsOfAnyStripLayoutReadAlikeInBoundedMemory) {
    const int w = 3000, h = 2000;  // 16-bit RGBA in one strip: 48 MB
    {
        std::vector<std::uint8_t> clear(std::size_t(w) * h * 4, 0);
        testing_support::write_png(path("clear.png"), {w, h, clear});
    }
    struct Case {
        const char* name;
        TiffLayout layout;
        const char* same_as;  // "" for the first of a group
    };
    const std::vector<Case> cases = {
        {"rgba8-strips", {8, 4, COMPRESSION_ADOBE_DEFLATE, 64}, ""},
        {"rgba8-one-strip", {8, 4, COMPRESSION_ADOBE_DEFLATE, 0}, "rgba8-strips"},
        {"rgba8-one-strip-lzw", {8, 4, COMPRESSION_LZW, 0}, "rgba8-strips"},
        {"rgba16-strips", {16, 4, COMPRESSION_ADOBE_DEFLATE, 64}, ""},
        {"rgba16-one-strip", {16, 4, COMPRESSION_ADOBE_DEFLATE, 0}, "rgba16-strips"},
        {"rgba16-one-strip-predictor",
         {16, 4, COMPRESSION_ADOBE_DEFLATE, 0, false, PHOTOMETRIC_RGB, PREDICTOR_HORIZONTAL},
         "rgba16-strips"},
        {"rgba16-one-strip-big-endian",
         {16, 4, COMPRESSION_ADOBE_DEFLATE, 0, false, PHOTOMETRIC_RGB, PREDICTOR_HORIZONTAL, true},
         "rgba16-strips"},
        {"rgba8-one-strip-predictor",
         {8, 4, COMPRESSION_ADOBE_DEFLATE, 0, false, PHOTOMETRIC_RGB, PREDICTOR_HORIZONTAL},
         "rgba8-strips"},
        {"rgb16-strips", {16, 3, COMPRESSION_ADOBE_DEFLATE, 16}, ""},
        {"rgb16-one-strip", {16, 3, COMPRESSION_ADOBE_DEFLATE, 0}, "rgb16-strips"},
        {"rgb16-tiled", {16, 3, COMPRESSION_ADOBE_DEFLATE, 0, true}, "rgb16-strips"},
        {"grey16-one-strip", {16, 1, COMPRESSION_NONE, 0, false, PHOTOMETRIC_MINISBLACK}, ""},
        {"grey16-strips", {16, 1, COMPRESSION_ADOBE_DEFLATE, 8, false, PHOTOMETRIC_MINISBLACK},
         "grey16-one-strip"},
    };
    for (const auto& c : cases) {
        write_layout(path(std::string(c.name) + ".tif"), w, h, c.layout);
        const Outcome r = run({"--max-memory", "16M", "--base", path(std::string(c.name) + ".tif"),
                               path("clear.png"), path(std::string(c.name) + ".png")});
        ASSERT_EQ(r.status, 0) << c.name << ": " << r.err;
        if (!kSanitized) {
            EXPECT_LE(r.peak_kb, 40 * 1024) << c.name << ": peak " << r.peak_kb << " KB";
        }
        if (*c.same_as) {
            EXPECT_TRUE(slurp(path(std::string(c.name) + ".png")) ==
                        slurp(path(std::string(c.same_as) + ".png")))
                << c.name << " and " << c.same_as;
        }
        ::unlink(path(std::string(c.name) + ".tif").c_str());
    }
}

// Picture data that breaks off is a failure, not white rows: Group 3 and 4, LZW, Deflate and
// JPEG strips cut short end the page with exit 1 and no output, on their own and in a batch.
// A harmless oddity (a tag libtiff does not know) stays harmless.
TEST_F(Hostile, CutTiffDataIsAFailure) {
    struct Case {
        const char* name;
        TiffLayout layout;
    };
    const std::vector<Case> cases = {
        {"Group 4", {1, 1, COMPRESSION_CCITTFAX4, 0, false, PHOTOMETRIC_MINISWHITE}},
        {"Group 3", {1, 1, COMPRESSION_CCITTFAX3, 0, false, PHOTOMETRIC_MINISWHITE}},
        {"LZW", {8, 3, COMPRESSION_LZW, 0}},
        {"Deflate", {8, 3, COMPRESSION_ADOBE_DEFLATE, 0}},
        {"JPEG", {8, 3, COMPRESSION_JPEG, 0}},
    };
    ::mkdir(path("out").c_str(), 0755);
    for (const auto& c : cases) {
        write_layout(path("whole.tif"), 640, 480, c.layout);
        const Outcome whole = run({path("whole.tif"), path("whole.png")});
        ASSERT_EQ(whole.status, 0) << c.name << ": " << whole.err;
        EXPECT_EQ(whole.err, "") << c.name;
        spill(path("cut.tif"), cut_strip(slurp(path("whole.tif")), 0.5));
        const Outcome r = run({path("cut.tif"), path("cut.png")});
        EXPECT_EQ(r.status, 1) << c.name << ": " << r.err;
        EXPECT_EQ(r.err.rfind("dotw-preview: " + path("cut.tif") + ": ", 0), 0u) << c.name << ": " << r.err;
        EXPECT_NE(r.err.find("truncated"), std::string::npos) << c.name << ": " << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.name << ": " << r.err;
        // In a batch the cut page fails and the whole one is written.
        const Outcome b = run({"--out-dir", path("out"), path("cut.tif"), path("whole.tif")});
        EXPECT_EQ(b.status, 1) << c.name << ": " << b.err;
        EXPECT_EQ(listing(path("out")), std::vector<std::string>({"whole.png"})) << c.name;
        ::unlink(path("out/whole.png").c_str());
        EXPECT_EQ(listing(), std::vector<std::string>({"cut.tif", "out", "whole.png", "whole.tif"}))
            << c.name;
        ::unlink(path("whole.png").c_str());
    }
    // A private tag: libtiff warns that it does not know it; the picture is whole.
    write_layout(path("whole.tif"), 64, 64, {8, 3, COMPRESSION_LZW, 0});
    {
        TIFF* t = TIFFOpen(path("whole.tif").c_str(), "r+");
        ASSERT_NE(t, nullptr);
        static const TIFFFieldInfo private_tag[] = {
            {65000, 1, 1, TIFF_ASCII, FIELD_CUSTOM, 1, 0, const_cast<char*>("Private")}};
        TIFFMergeFieldInfo(t, private_tag, 1);
        TIFFSetField(t, 65000, "private data");
        TIFFRewriteDirectory(t);
        TIFFClose(t);
    }
    const Outcome ok = run({path("whole.tif"), path("whole.png")});
    EXPECT_EQ(ok.status, 0) << ok.err;
    EXPECT_EQ(ok.err, "");
}

// A wide 1-bit page goes out as Group 4 in strips of at most 1 MiB of bits (one strip of the
// whole page would make libtiff hold it all at once), and reads back whole.
TEST_F(Hostile, BigOneBitTiffsAreWrittenInBoundedStrips) {
    const int w = 65536, h = 1000;
    // Grey stripes of a 1-bit layer: black and white dots only, so the result is 1-bit.
    const std::string raw = [&] {
        std::string rows;
        const std::string row = '\0' + std::string(std::size_t(w) / 8, char(0x66));
        for (int y = 0; y < h; ++y) rows += row;
        return rows;
    }();
    spill(path("wide.png"),
          kSignature + ihdr(w, h, 1, 0, false) + chunk("IDAT", deflated(raw)) + chunk("IEND", ""));
    const Outcome r = run({"--threads", "2", path("wide.png"), path("wide.tif")});
    ASSERT_EQ(r.status, 0) << r.err;
    TIFF* t = TIFFOpen(path("wide.tif").c_str(), "r");
    ASSERT_NE(t, nullptr);
    std::uint16_t compression = 0, bits = 0;
    std::uint32_t rows_per_strip = 0;
    TIFFGetField(t, TIFFTAG_COMPRESSION, &compression);
    TIFFGetField(t, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetField(t, TIFFTAG_ROWSPERSTRIP, &rows_per_strip);
    EXPECT_EQ(compression, COMPRESSION_CCITTFAX4);
    EXPECT_EQ(bits, 1);
    EXPECT_GE(rows_per_strip, 64u);
    EXPECT_LE(std::size_t(rows_per_strip) * (w / 8), std::size_t(1) << 20);
    EXPECT_EQ(TIFFNumberOfStrips(t), (std::uint32_t(h) + rows_per_strip - 1) / rows_per_strip);
    std::vector<std::uint8_t> line(std::size_t(TIFFScanlineSize(t)));
    bool read_all = true;
    for (int y = 0; y < h && read_all; ++y) read_all = TIFFReadScanline(t, line.data(), std::uint32_t(y), 0) >= 0;
    EXPECT_TRUE(read_all);
    TIFFClose(t);
}

// The budget: a picture that needs more than --max-memory is refused before anything big is
// allocated, with its need and the budget in the message; sizes are parsed as people write them.
TEST_F(Hostile, TheMemoryBudgetIsOneLimitForEveryClaim) {
    spill(path("interlaced.png"), kSignature + ihdr(16384, 16384, 1, 0, true) +
                                      chunk("IDAT", deflated(adam7_rows(16384, 16384, 1, char(0x55)))) +
                                      chunk("IEND", ""));
    const Outcome r = run({"--max-memory", "16M", path("interlaced.png"), path("out.png")});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("needs 32 MiB for its passes; the memory budget is 16 MiB (--max-memory)"),
              std::string::npos)
        << r.err;
    if (!kSanitized) {
        EXPECT_LE(r.peak_kb, 16 * 1024) << "peak " << r.peak_kb << " KB";
    }
    EXPECT_EQ(run({"--max-memory", "40m", path("interlaced.png"), path("out.png")}).status, 0);
    for (const char* bad : {"", "12", "lots", "1.5X", "-3G", "0.5K"}) {
        const Outcome u = run({"--max-memory", bad, path("interlaced.png"), path("bad.png")});
        EXPECT_EQ(u.status, 2) << "'" << bad << "'";
        EXPECT_NE(u.err.find("--max-memory is a size of 1M or more"), std::string::npos) << u.err;
    }
}
