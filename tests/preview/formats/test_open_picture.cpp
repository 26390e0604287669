// The readers end to end: every input form read as its pixels, the page of a TIFF of several,
// damaged inputs, sizes checked before decoding, allocation failures, the layer's resolution.
// The tool is run as a child, with the Preview fixture of tests/support.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <png.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <tiffio.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// After <cstddef> and <cstdio>: jpeglib.h wants size_t and FILE declared.
#include <jpeglib.h>

#include "formats/reasons.hpp"
#include "support/jpeg_fixtures.hpp"
#include "support/png_fixtures.hpp"
#include "support/preview_fixture.hpp"
#include "support/preview_runner.hpp"
#include "support/rng.hpp"
#include "support/tiff_fixtures.hpp"

namespace {

using namespace testing_support;

}  // namespace

// Colour in every channel, red and blue apart, and rows of partial coverage. Every channel is
// a multiple of 3 and the partial alpha 85, so that premultiplied forms hold the same pixels
// exactly; the transparent corner is black, as premultiplied forms can only say.
Picture colourful(int w, int h, bool opaque) {
    Picture p = uniform(w, h, {0, 0, 0, 255});
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            std::uint8_t* o = p.at(x, y);
            o[0] = std::uint8_t(3 * ((x * 7 + y) % 85));
            o[1] = std::uint8_t(3 * ((x + y * 5 + 40) % 85));
            o[2] = std::uint8_t(3 * ((x * 3 + y * 11 + 20) % 85));
            if (opaque) continue;
            o[3] = x < 10 && y < 10 ? 0 : y % 8 < 3 ? 85 : 255;
            if (o[3] == 0) o[0] = o[1] = o[2] = 0;
        }
    return p;
}

Picture greyish(int w, int h, bool opaque) {
    Picture p = colourful(w, h, opaque);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            std::uint8_t* o = p.at(x, y);
            o[1] = o[2] = o[0] = std::uint8_t(o[3] ? (x * 3 + y * 5) % 256 : 0);
        }
    return p;
}

// Every form, read as a layer and as a base: under a transparent layer the result is the
// base's pixels themselves, so each form must read as exactly the pixels it stores.
TEST_F(Preview, EveryInputFormReadsAsItsPixels) {
    const Picture colour = colourful(70, 66, false), colour_opaque = colourful(70, 66, true);
    const Picture grey = greyish(70, 66, false), grey_opaque = greyish(70, 66, true);
    // Taller than one band of rows, in strips of 7: bottom-up files are read band by band.
    const Picture tall = colourful(40, 200, false), tall_opaque = colourful(40, 200, true);
    Picture two = uniform(70, 66, {30, 120, 210, 85});  // a palette of two entries
    for (int y = 0; y < 10; ++y)
        for (int x = 0; x < 10; ++x) std::memcpy(two.at(x, y), "\xFF\0\0\0", 4);
    Picture bw = uniform(70, 66, {255, 255, 255, 255});
    for (int y = 0; y < 66; ++y)
        for (int x = 0; x < 70; ++x)
            if ((x / 3 + y / 2) % 2) std::memcpy(bw.at(x, y), "\0\0\0\xFF", 4);

    // `make` writes the file and returns the pixels it holds.
    using Make = std::function<Picture(const std::string&)>;
    auto as_png = [](const Picture& p, PngForm form) -> Make {
        return [=](const std::string& f) {
            write_png(f, p, form);
            return p;
        };
    };
    auto as_tiff = [](const Picture& p, TiffForm form, std::uint16_t orientation = 1) -> Make {
        return [=](const std::string& f) {
            TiffPage page;
            page.orientation = orientation;
            write_tiff(f, p, form, page);
            return p;
        };
    };
    auto as_jpeg = [](const Picture& p, JpegForm form) -> Make {
        return [=](const std::string& f) {
            const std::string bytes = jpeg_bytes(p, form);
            spill(f, bytes);
            return decode_jpeg(bytes);
        };
    };
    struct Case {
        const char* name;
        Make make;
    };
    const std::vector<Case> cases = {
        {"16-bit grey and alpha", as_png(grey, PngForm::grey16_alpha)},
        {"palette with tRNS", as_png(two, PngForm::palette_trns)},
        {"palette", as_png(uniform(70, 66, {30, 120, 210, 255}), PngForm::palette)},
        {"interlaced", as_png(grey_opaque, PngForm::interlaced_grey)},
        {"TIFF RGBA deflate", as_tiff(colour, TiffForm::rgba_deflate)},
        {"TIFF RGBA associated alpha", as_tiff(colour, TiffForm::assoc_alpha)},
        {"TIFF RGBA tiled", as_tiff(colour, TiffForm::tiled_rgba)},
        {"TIFF RGB LZW", as_tiff(colour_opaque, TiffForm::rgb_lzw)},
        {"TIFF grey", as_tiff(grey_opaque, TiffForm::grey)},
        {"TIFF planar RGB", as_tiff(colour_opaque, TiffForm::planar_rgb)},
        {"TIFF 16-bit RGB", as_tiff(colour_opaque, TiffForm::rgb16)},
        {"TIFF 16-bit RGBA", as_tiff(colour, TiffForm::rgba16)},
        {"TIFF 1-bit Group 4", as_tiff(bw, TiffForm::bilevel_g4)},
        {"TIFF RGB bottom-left", as_tiff(tall_opaque, TiffForm::rgb_lzw, ORIENTATION_BOTLEFT)},
        {"TIFF 16-bit RGBA bottom-left", as_tiff(tall, TiffForm::rgba16, ORIENTATION_BOTLEFT)},
        {"TIFF RGBA bottom-right", as_tiff(tall, TiffForm::rgba_deflate, ORIENTATION_BOTRIGHT)},
        {"TIFF tiled top-right", as_tiff(tall, TiffForm::tiled_rgba, ORIENTATION_TOPRIGHT)},
        {"TIFF tiled bottom-left", as_tiff(tall, TiffForm::tiled_rgba, ORIENTATION_BOTLEFT)},
        {"JPEG baseline", as_jpeg(tall_opaque, JpegForm::baseline)},
        {"JPEG progressive", as_jpeg(tall_opaque, JpegForm::progressive)},
        {"JPEG grey", as_jpeg(greyish(70, 66, true), JpegForm::grey)},
    };
    for (const auto& c : cases) {
        const std::string in = path("in.img");
        const Picture pixels = c.make(in);
        // As the layer: what the same pixels give from a plain RGBA PNG.
        ASSERT_EQ(run({png("ref.png", pixels), path("ref-out.png")}).status, 0) << c.name;
        const ToolRun r = run({in, path("out.png")});
        ASSERT_EQ(r.status, 0) << c.name << ": " << r.err;
        EXPECT_EQ(r.err, "") << c.name;
        EXPECT_EQ(read_png_file(path("out.png")).picture.rgba,
                  read_png_file(path("ref-out.png")).picture.rgba)
            << c.name;
        // As the base under a transparent layer: its pixels, every channel.
        const std::string clear = png("clear.png", uniform(pixels.width, pixels.height, {}));
        const ToolRun b = run({"--base", in, clear, path("base-out.png")});
        ASSERT_EQ(b.status, 0) << c.name << ": " << b.err;
        const Picture got = read_png_file(path("base-out.png")).picture;
        ASSERT_EQ(got.width, pixels.width) << c.name;
        ASSERT_EQ(got.height, pixels.height) << c.name;
        for (int y = 0; y < got.height; ++y)
            for (int x = 0; x < got.width; ++x)
                ASSERT_EQ(std::memcmp(got.at(x, y), pixels.at(x, y), 4), 0)
                    << c.name << " at " << x << "," << y << ": "
                    << testing::PrintToString(std::vector<int>(got.at(x, y), got.at(x, y) + 4))
                    << " for "
                    << testing::PrintToString(
                           std::vector<int>(pixels.at(x, y), pixels.at(x, y) + 4));
        // And the same file through a pipe on standard input.
        const ToolRun piped = run({"-", path("piped.png")}, "|" + in);
        ASSERT_EQ(piped.status, 0) << c.name << " from standard input: " << piped.err;
        EXPECT_EQ(png_difference(path("piped.png"), path("out.png")), "") << c.name;
    }
}

// A file of several pages gives its first with a word; --page chooses another, for the layer
// and the base alike.
TEST_F(Preview, PageChoosesThePageOfATiffOfSeveral) {
    const std::vector<Picture> pages = {colourful(40, 30, false), uniform(40, 30, {30, 120, 210, 255}),
                                        greyish(40, 30, false)};
    write_tiff_pages(path("book.tif"), pages, TiffForm::rgba_deflate);
    const std::string clear = png("clear.png", uniform(40, 30, {}));
    struct Case {
        std::vector<std::string> options;
        int page;
        const char* says;  // on standard error, or nothing
    };
    const std::vector<Case> cases = {
        {{}, 1, "book.tif: warning: has 3 pages; page 1 is used (--page N chooses another)"},
        {{"--page", "1"}, 1, nullptr},
        // The layer, a PNG, has one page: it is used, with a word.
        {{"--page=2"}, 2, "clear.png: warning: has one page; --page 2 does not apply"},
        {{"--page", "3"}, 3, "clear.png: warning: has one page; --page 3 does not apply"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {"--base", path("book.tif"), clear, path("out.png")});
        const ToolRun r = run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        if (c.says) {
            EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        } else {
            EXPECT_EQ(r.err, "") << testing::PrintToString(c.options);
        }
        EXPECT_EQ(read_png_file(path("out.png")).picture.rgba,
                  pages[std::size_t(c.page - 1)].rgba)
            << testing::PrintToString(c.options);
    }
    // The layer's page too: the same result as that page on its own.
    write_tiff(path("page2.tif"), pages[1], TiffForm::rgba_deflate);
    ASSERT_EQ(run({"--page", "2", path("book.tif"), path("from-book.png")}).status, 0);
    ASSERT_EQ(run({path("page2.tif"), path("alone.png")}).status, 0);
    EXPECT_EQ(testing_support::png_difference(path("from-book.png"), path("alone.png")), "");

    // A page that is not there: nothing is written.
    const ToolRun missing = run({"--page", "4", path("book.tif"), path("none.png")});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("book.tif: has 3 pages; there is no page 4"), std::string::npos)
        << missing.err;
    EXPECT_FALSE(exists(path("none.png")));
    // A file of one page serves every page (a base for a whole book), with a word.
    const ToolRun one = run({"--page", "3", "--base", path("page2.tif"), clear, path("one.png")});
    ASSERT_EQ(one.status, 0) << one.err;
    EXPECT_NE(one.err.find("page2.tif: warning: has one page; --page 3 does not apply"),
              std::string::npos)
        << one.err;
    EXPECT_NE(one.err.find("clear.png: warning: has one page"), std::string::npos) << one.err;
    EXPECT_EQ(read_png_file(path("one.png")).picture.rgba, pages[1].rgba);
}

TEST_F(Preview, DamagedInputsFailWithAReasonAndLeaveNoOutput) {
    const Picture small = uniform(64, 64, {0, 0, 0, 255});
    const std::string data = idat_data(small);
    const std::string good =
        kSignature + ihdr_rgba(64, 64) + chunk("IDAT", data) + chunk("IEND", "");
    std::string flipped = good;
    flipped[kSignature.size() + 25 + 8 + 5] ^= 0x01;  // a byte inside the IDAT data
    std::string bad_crc = good;
    bad_crc[kSignature.size() + 8 + 13] ^= 0x01;  // the header chunk's CRC
    std::string bad_crc_field = kSignature + ihdr_rgba(64, 64) + chunk("IDAT", data);
    bad_crc_field[bad_crc_field.size() - 1] ^= 0x55;
    bad_crc_field += chunk("IEND", "");

    // A small TIFF and a cut-short copy of it.
    write_tiff(path("t.tif"), noise(64, 64, 3), TiffForm::rgba_deflate);
    const std::string tiff = slurp(path("t.tif"));

    // JPEG: a small one of each kind, damaged in the ways that happen.
    const Picture colour = noise(64, 48, 4);
    const std::string jpeg = jpeg_bytes(colour, JpegForm::baseline);
    const std::string progressive = jpeg_bytes(colour, JpegForm::progressive);
    std::string bogus_table = jpeg;  // the first Huffman table's class and index: 0x5F
    bogus_table[bogus_table.find("\xFF\xC4") + 4] = '\x5F';
    std::string marker_in_data = jpeg;  // a restart marker where no restarts are defined
    const std::size_t scan = jpeg.find("\xFF\xDA");
    marker_in_data.replace(scan + 40, 2, "\xFF\xD3");

    struct Case {
        const char* name;
        std::string bytes;
        const char* says;
    };
    const std::vector<Case> cases = {
        {"TIFF claims 65536 x 65536, holds 100 bytes", claimed_tiff(65536, 65536),
         "truncated TIFF"},
        {"TIFF claims 4294967295 rows", claimed_tiff(64, 0xFFFFFFFFu), "65536 on a side"},
        // Stored on its side, it is turned through a scratch file: the missing data still fails.
        {"TIFF stored on its side, holds 100 bytes", claimed_tiff(64, 64, {{274, 3, 5}}),
         "damaged or truncated TIFF"},
        {"TIFF bottom-up in one strip of 65536 rows",
         claimed_tiff(65536, 65536, {{259, 3, 5}, {274, 3, 4}, {338, 3, 0}}),
         "in strips of 65536 rows"},
        {"JPEG cut short", jpeg.substr(0, jpeg.size() / 2), "truncated: the file ends after"},
        {"JPEG header only", jpeg.substr(0, scan), "truncated"},
        {"JPEG claims 65000 x 65000, holds 64 x 48", jpeg_claiming(jpeg, 65000, 65000),
         "holds less than its header claims"},
        {"JPEG claims 65535 x 65535", jpeg_claiming(jpeg, 65535, 65535), "65500 on a side"},
        {"progressive JPEG claims 65000 x 65000", jpeg_claiming(progressive, 65000, 65000),
         "for its coefficients; the memory budget is 1.0 GiB (--max-memory)"},
        {"progressive JPEG cut short", progressive.substr(0, progressive.size() / 2),
         "truncated"},
        {"JPEG with a bogus Huffman table", bogus_table, "damaged JPEG"},
        {"JPEG with a marker inside its data", marker_in_data, "damaged JPEG"},
        {"CMYK JPEG", jpeg_bytes(colour, JpegForm::cmyk), "CMYK JPEG"},
        {"12-bit JPEG", with_precision(jpeg, 12), "is a 12-bit JPEG; this tool reads 8-bit JPEGs"},
        {"JPEG with a bad Huffman code", with_bad_huffman_code(jpeg), "bad Huffman code"},
        {"JPEG with a stray byte before a restart marker",
         with_stray_bytes_before_restart(jpeg_bytes(colour, JpegForm::restarts), 1, 1),
         "damaged JPEG (Corrupt JPEG data: 1 extraneous bytes before marker 0xd1)"},
        {"JPEG on its side, cut short",
         with_segment(jpeg, app1(exif_payload(6))).substr(0, jpeg.size() / 2),
         "truncated: the file ends after"},
        {"claims 65536 x 65536, holds 64 x 64",
         kSignature + ihdr_rgba(65536, 65536) + chunk("IDAT", data) + chunk("IEND", ""),
         "holds less than its header claims"},
        {"claims 65536 x 65536, ends",
         kSignature + ihdr_rgba(65536, 65536) + chunk("IDAT", data.substr(0, 20)), "truncated"},
        {"claims more than the limit",
         kSignature + ihdr_rgba(70000, 10) + chunk("IDAT", data) + chunk("IEND", ""),
         "65536 on a side"},
        {"bad CRC on the header", bad_crc, "CRC"},
        {"a flipped byte in the data", flipped, "damaged PNG"},
        {"bad CRC field", bad_crc_field, "CRC"},
        {"cut in the data", good.substr(0, good.size() / 2), "truncated"},
        {"cut in the header", good.substr(0, 20), "truncated"},
        {"not a picture", "this is not a picture\n", "not a PNG, TIFF or JPEG"},
        {"empty", "", "empty"},
        {"TIFF cut short", tiff.substr(0, tiff.size() / 3), "TIFF"},
        {"TIFF header only", tiff.substr(0, 8), "TIFF"},
    };
    for (const auto& c : cases) {
        spill(path("in.png"), c.bytes);
        // The claim is never allocated: a limit far below it is enough.
        const ToolRun r =
            run({"--threads", "2", path("in.png"), path("out.png")}, "", kSanitized ? 0 : 1 << 20);
        EXPECT_EQ(r.status, 1) << c.name << ": " << r.err;
        EXPECT_NE(r.err.find("dotw-preview: " + path("in.png") + ": "), std::string::npos)
            << c.name << ": " << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << c.name << ": " << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.name << ": " << r.err;
        // The reason is one of the list's, for the page to say in its language.
        const std::string said = "dotw-preview: " + path("in.png") + ": ";
        if (r.err.rfind(said, 0) == 0 && !r.err.empty()) {
            preview::ReasonMatch match;
            EXPECT_TRUE(preview::match_reason(
                r.err.substr(said.size(), r.err.size() - said.size() - 1), match))
                << c.name << ": " << r.err;
        }
        EXPECT_EQ(listing(), std::vector<std::string>({"in.png", "t.tif"})) << c.name;
    }

    // Complete data without the end chunk: the picture is whole, so it is used, with a word.
    spill(path("no-iend.png"), kSignature + ihdr_rgba(64, 64) + chunk("IDAT", data));
    const ToolRun r = run({path("no-iend.png"), path("out.png")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("IEND"), std::string::npos) << r.err;
    spill(path("good.png"), good);
    ASSERT_EQ(run({path("good.png"), path("good-out.png")}).status, 0);
    EXPECT_EQ(read_png_file(path("out.png")).picture.rgba,
              read_png_file(path("good-out.png")).picture.rgba);
}

TEST_F(Preview, TheBaseSizeIsCheckedBeforeAnythingIsDecoded) {
    const std::string layer = png("layer.png", uniform(64, 64, {0, 0, 0, 255}));
    // A base whose header says 32 x 64 and whose data is garbage: the size is the complaint.
    spill(path("base.png"), kSignature + ihdr_rgba(32, 64) + chunk("IDAT", "garbage"));
    const ToolRun r = run({"--base", path("base.png"), layer, path("out.png")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("base.png: is 32x64, the layer is 64x64"), std::string::npos) << r.err;
    EXPECT_FALSE(exists(path("out.png")));
    // A damaged base of the right size fails after its header, naming it.
    spill(path("base.png"), kSignature + ihdr_rgba(64, 64) + chunk("IDAT", "garbage"));
    const ToolRun d = run({"--base", path("base.png"), layer, path("out.png")});
    EXPECT_EQ(d.status, 1);
    EXPECT_NE(d.err.find("base.png: damaged PNG"), std::string::npos) << d.err;
    EXPECT_FALSE(exists(path("out.png")));
}

TEST_F(Preview, AllocationFailureIsReported) {
    if (kSanitized) GTEST_SKIP() << "sanitizers reserve more address space than the limit";
    // 65536 pixels across need 16 MB a band for the layer and as much for the base, two bands
    // at least: more than a 60 MB address space holds.
    const Picture wide = uniform(65536, 64, {0, 0, 0, 0});
    spill(path("wide.png"),
          kSignature + ihdr_rgba(65536, 64) + chunk("IDAT", idat_data(wide)) + chunk("IEND", ""));
    const ToolRun r =
        run({"--threads", "1", "--base", path("wide.png"), path("wide.png"), path("out.png")}, "",
            60 * 1024);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("out of memory"), std::string::npos) << r.err;
    EXPECT_EQ(listing(), std::vector<std::string>({"wide.png"}));
}

// The layer's resolution is kept, or --dpi replaces it; the screen's ruling is named wherever
// the output is not 600 dpi.
TEST_F(Preview, TheLayersResolutionIsKeptOrReplaced) {
    const Picture p = uniform(64, 64, {0, 0, 0, 255});
    struct Case {
        std::string layer;
        const char* dpi_option;  // --dpi, or nullptr
        const char* out;
        double dpi;
        const char* warns;
    };
    write_tiff(path("300.tif"), p, TiffForm::rgba_deflate, {300});
    write_tiff(path("300cm.tif"), p, TiffForm::rgba_deflate, {118.11f, RESUNIT_CENTIMETER});
    spill(path("300.jpg"), jpeg_bytes(p, JpegForm::baseline, 300, 1));
    spill(path("118cm.jpg"), jpeg_bytes(p, JpegForm::grey, 118, 2));
    const std::string at72 = png("72.png", p, PngForm::rgba8, 2835);
    const std::vector<Case> cases = {
        {png("none.png", p), nullptr, "a.png", 600, nullptr},
        {png("600.png", p, PngForm::rgba8, 23622), nullptr, "b.tif", 600, nullptr},
        {png("350.png", p, PngForm::rgba8, 13780), nullptr, "c.png", 350, "about 29 lines per inch"},
        {png("350b.png", p, PngForm::rgba8, 13780), nullptr, "c.tif", 350, "350 dpi"},
        {path("300.tif"), nullptr, "d.png", 300, "about 25 lines per inch"},
        {path("300cm.tif"), nullptr, "e.png", 300, "300 dpi, not 600"},
        {path("300.jpg"), nullptr, "f.tif", 300, "300 dpi, not 600"},
        {path("118cm.jpg"), nullptr, "g.png", 299.72, "299.7 dpi, not 600"},
        {at72, "600", "h.png", 600, nullptr},
        {at72, "600", "h.tif", 600, nullptr},
        {path("300.tif"), "1200", "i.png", 1200, "1200 dpi, not 600: its 50-line screen prints at about 100 lines"},
        {png("none2.png", p), "72", "j.tif", 72, "about 6 lines per inch"},
        {path("118cm.jpg"), "254", "k.png", 254, "254 dpi"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args;
        if (c.dpi_option) args = {"--dpi", c.dpi_option};
        args.push_back(c.layer);
        args.push_back(path(c.out));
        const ToolRun r = run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        if (c.warns) {
            EXPECT_NE(r.err.find(c.warns), std::string::npos) << r.err;
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        } else {
            EXPECT_EQ(r.err, "");
        }
        double x = 0, y = 0;
        if (std::string(c.out).find(".png") != std::string::npos) {
            const PngFacts f = read_png_file(path(c.out));
            x = f.ppm_x * 0.0254, y = f.ppm_y * 0.0254;
        } else {
            const TiffFacts f = read_tiff(path(c.out));
            x = f.x_dpi, y = f.y_dpi;
        }
        EXPECT_NEAR(x, c.dpi, 0.05) << c.layer << " " << c.out;
        EXPECT_NEAR(y, c.dpi, 0.05) << c.layer << " " << c.out;
    }
}
