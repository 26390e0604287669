// dotw-preview end to end: fixtures from tests/support, the tool run as a user runs it, its
// files and streams read back with libpng and libtiff.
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

#include "support/jpeg_fixtures.hpp"
#include "support/png_fixtures.hpp"
#include "support/preview_fixture.hpp"
#include "support/preview_runner.hpp"
#include "support/rng.hpp"
#include "support/tiff_fixtures.hpp"

namespace {

using namespace testing_support;

}  // namespace

// ---- pictures stored turned (EXIF and TIFF orientations) -------------------------------------

// The upright picture of a stored one, in the words of the orientation's definition: where the
// stored first row and first column stand (EXIF's and TIFF's numbering, 1 to 8).
Picture upright_picture(const Picture& stored, int orientation) {
    static const char* const kRow[9] = {"", "top", "top", "bottom", "bottom",
                                        "left", "right", "right", "left"};
    static const char* const kColumn[9] = {"", "left", "right", "right", "left",
                                           "top", "top", "bottom", "bottom"};
    const std::string row = kRow[orientation], column = kColumn[orientation];
    const bool side = row == "left" || row == "right";
    const int w = stored.width, h = stored.height;
    Picture up = uniform(side ? h : w, side ? w : h, {0, 0, 0, 0});
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const int ux = side ? (row == "left" ? y : h - 1 - y) : (column == "left" ? x : w - 1 - x);
            const int uy = side ? (column == "top" ? x : w - 1 - x) : (row == "top" ? y : h - 1 - y);
            std::memcpy(up.at(ux, uy), stored.at(x, y), 4);
        }
    return up;
}

// As the layer, a turned JPEG or TIFF renders as the upright picture in a PNG renders; as the
// base, it comes out upright, pixel for pixel.
TEST_F(Preview, TurnedPicturesAreUprightAsLayerAndAsBase) {
    const std::string plain = jpeg_bytes(noise(90, 52, 21), JpegForm::baseline);
    const Picture jpeg_pixels = decode_jpeg(plain);
    Picture tiff_pixels = noise(90, 52, 22);
    struct Case {
        std::string name;
        std::string file;
        Picture upright;
    };
    std::vector<Case> cases;
    for (int o = 1; o <= 8; ++o) {
        const std::string name = "o" + std::to_string(o) + ".jpg";
        spill(path(name), with_segment(plain, app1(exif_payload(o, o % 2 ? "MM" : "II"))));
        cases.push_back({name, path(name), upright_picture(jpeg_pixels, o)});
    }
    for (std::uint16_t o = 5; o <= 8; ++o) {
        const std::string name = "o" + std::to_string(o) + ".tif";
        TiffPage page;
        page.orientation = o;
        write_tiff(path(name), tiff_pixels, TiffForm::rgba_deflate, page);
        cases.push_back({name, path(name), upright_picture(tiff_pixels, o)});
    }
    for (const Case& c : cases) {
        ASSERT_EQ(run({png("ref.png", c.upright), path("ref-out.png")}).status, 0) << c.name;
        const ToolRun r = run({c.file, path("out.png")});
        ASSERT_EQ(r.status, 0) << c.name << ": " << r.err;
        EXPECT_EQ(r.err, "") << c.name;
        EXPECT_EQ(read_png_file(path("out.png")).picture.rgba,
                  read_png_file(path("ref-out.png")).picture.rgba)
            << c.name;
        const std::string clear = png("clear.png", uniform(c.upright.width, c.upright.height, {}));
        const ToolRun b = run({"--base", c.file, clear, path("base-out.png")});
        ASSERT_EQ(b.status, 0) << c.name << ": " << b.err;
        const Picture got = read_png_file(path("base-out.png")).picture;
        EXPECT_EQ(got.width, c.upright.width) << c.name;
        EXPECT_EQ(got.rgba, c.upright.rgba) << c.name;
    }
}

// --max-memory holds for the turning pass too: a picture on its side whose whole would not fit
// is read a few bands at a time; one whose bands cannot fit is refused, saying why.
TEST_F(Preview, APictureOnItsSideIsTurnedWithinMaxMemory) {
    // 1000 x 700: 2.7 MiB whole; bands of 32 rows: 0.2 MiB.
    const std::string plain = jpeg_bytes(noise(1000, 700, 5), JpegForm::baseline);
    spill(path("side.jpg"), with_segment(plain, app1(exif_payload(8, "MM"))));
    const Picture up = upright_picture(decode_jpeg(plain), 8);
    const std::string clear = png("clear.png", uniform(700, 1000, {}));
    const ToolRun r = run({"--max-memory", "1M", "--base", path("side.jpg"), clear, path("out.png")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_png_file(path("out.png")).picture.rgba, up.rgba);
    // 40000 x 16: even bands of 8 rows need 1.2 MiB.
    spill(path("long.jpg"), with_segment(jpeg_bytes(uniform(40000, 16, {9, 9, 9, 255}),
                                                     JpegForm::grey),
                                          app1(exif_payload(6))));
    const ToolRun l = run({"--max-memory", "1M", path("long.jpg"), path("long.png")});
    EXPECT_EQ(l.status, 1);
    EXPECT_NE(l.err.find("long.jpg: is stored on its side (orientation 6)"), std::string::npos)
        << l.err;
    EXPECT_NE(l.err.find("the memory budget is 1.0 MiB (--max-memory)"), std::string::npos)
        << l.err;
    EXPECT_FALSE(exists(path("long.png")));
}

// Stray bytes between the header's segments: read, with one line that says so.
TEST_F(Preview, StrayBytesInAJpegHeaderAreOneWarning) {
    const Picture p = noise(40, 30, 8);
    const std::string plain = jpeg_bytes(p, JpegForm::baseline);
    spill(path("s.jpg"), with_stray_bytes_before(with_stray_bytes_before(plain, 0xDB, 3), 0xC4, 2));
    spill(path("c.jpg"), plain);
    const ToolRun r = run({path("s.jpg"), path("s.png")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "dotw-preview: " + path("s.jpg") +
                         ": warning: has 5 stray bytes between its header segments (in 2 places); "
                         "skipped, as other decoders skip them\n");
    ASSERT_EQ(run({path("c.jpg"), path("c.png")}).status, 0);
    EXPECT_EQ(slurp(path("s.png")), slurp(path("c.png")));
    // With --page, both words, on one line.
    const ToolRun p2 = run({"--page", "2", path("s.jpg"), path("s2.png")});
    ASSERT_EQ(p2.status, 0) << p2.err;
    EXPECT_EQ(p2.err, "dotw-preview: " + path("s.jpg") +
                          ": warning: has 5 stray bytes between its header segments (in 2 places); "
                          "skipped, as other decoders skip them; has one page; --page 2 does not "
                          "apply, that page is used\n");
}

// ---- the command line ------------------------------------------------------------------------

TEST_F(Preview, UsageErrorsSayOneLineAndWriteNothing) {
    const std::string layer = png("layer.png", uniform(64, 64, {0, 0, 0, 255}));
    const std::string before = slurp(layer);
    const std::vector<std::vector<std::string>> cases = {
        {},
        {layer},  // the output forgotten: never an output
        {"--channels", "2", layer, path("o.png")},
        {"--channels=2", layer, path("o.png")},
        {"--mode", "mix", layer, path("o.png")},
        {"--stride", "0", layer, path("o.png")},
        {"--stride", "2", layer, path("o.png")},  // below the 3 channels
        {"--channels=3", "--stride=1", layer, path("o.png")},
        {"--page", "0", layer, path("o.png")},
        {"--page=first", layer, path("o.png")},
        {"--page", "2", "--chart", path("o.png")},
        {"--threads", "0", layer, path("o.png")},
        {"--bogus", layer, path("o.png")},
        {"--catalogue=yes"},
        {layer, path("o.png"), path("p.png")},
        {layer, path("o.jpg")},
        {layer, path("o")},
        {"--format", "tiff", layer, path("o.png")},
        {"--format", "gif", layer, "-"},
        {"--chart", path("o.png"), layer},
        {"--base", "-", "-", path("o.png")},
        {"--base"},
        {"--dpi", "0", layer, path("o.png")},
        {"--dpi", "600dpi", layer, path("o.png")},
        {"--compression", "jpeg", layer, path("o.tif")},
        {"--compression", "lzw", layer, path("o.png")},
        {"--base-dir", dir_, layer, path("o.png")},
        {"--out-dir", dir_},
        {"--out-dir", dir_, "-"},
        {"--out-dir", dir_, "--base", layer, "--base-dir", dir_, layer},
        {"--out-dir", dir_, layer, path("layer.tif")},  // both would be layer.png
    };
    for (const auto& args : cases) {
        const ToolRun r = run(args);
        EXPECT_EQ(r.status, 2) << testing::PrintToString(args) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_NE(r.err.find("dotw-preview --help"), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
    EXPECT_EQ(slurp(layer), before);
    EXPECT_EQ(listing(), std::vector<std::string>({"layer.png"}));

    const ToolRun help = run({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("Usage: dotw-preview", 0), 0u) << help.out;
    const ToolRun version = run({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, std::string("dotw-preview ") + DOTW_PROJECT_VERSION + "\n");

    // "--" ends the options: files may start with a dash (the tool runs in the test's folder).
    spill(path("-odd.png"), before);
    const ToolRun dashed = run({"--mode=merge", "--", "-odd.png", "-out.png"});
    EXPECT_EQ(dashed.status, 0) << dashed.err;
    EXPECT_TRUE(read_png_file(path("-out.png")).ok);
}

TEST_F(Preview, APluginThatCannotServeIsNamed) {
    const std::string layer = png("layer.png", uniform(64, 64, {0, 0, 0, 255}));
    struct Case {
        std::string plugin, says;
    };
    for (const Case& c : {Case{path("no-such-plugin.so"), "cannot load"},
                          Case{DOTW_INCOMPLETE_PLUGIN_PATH, "export not found: merge"}}) {
        const ToolRun r = run({"--plugin", c.plugin, layer, path("out.png")});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("dotw-preview: " + c.plugin + ": " + c.says), std::string::npos)
            << r.err;
        EXPECT_FALSE(exists(path("out.png")));
    }
}
