// Pages paired and listed, end to end: a layer without its base, a folder of layers.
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

#include "support/jpeg_fixtures.hpp"
#include "support/png_fixtures.hpp"
#include "support/preview_fixture.hpp"
#include "support/preview_runner.hpp"
#include "support/rng.hpp"
#include "support/tiff_fixtures.hpp"

namespace {

using namespace testing_support;

}  // namespace

// The book of the README: a layer whose base is another format pairs with it by name; a layer
// with no base fails its page alone, the others are written, and the summary counts it.
TEST_F(Preview, ALayerWithoutItsBaseFailsItsPageAlone) {
    for (const char* d : {"tones", "pages", "print"}) ::mkdir(path(d).c_str(), 0755);
    Picture tones = uniform(64, 64, {0, 0, 0, 0});
    for (int i = 0; i < 64; ++i) tones.at(i, i)[3] = 255;
    Picture line_art = noise(64, 64, 5);
    for (std::size_t i = 3; i < line_art.rgba.size(); i += 4) line_art.rgba[i] = 255;
    for (const char* n : {"p14", "p15", "p16"}) png(std::string("tones/") + n + ".png", tones);
    png("pages/p14.png", line_art);
    spill(path("pages/p15.jpg"), jpeg_bytes(line_art, JpegForm::baseline));
    // p16 has none: the old rule (the layer's exact name) found none either and said nothing.
    const ToolRun r = run({"--mode", "blend", "--base-dir", "pages", "--out-dir", "print",
                           "tones/p14.png", "tones/p15.png", "tones/p16.png"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "dotw-preview: no base for tones/p16.png in pages/\n"
                     "dotw-preview: 2 pages written (2 colour), 1 failed\n");
    EXPECT_EQ(listing(path("print")), std::vector<std::string>({"p14.png", "p15.png"}));
    ASSERT_EQ(run({"--mode", "blend", "--base", "pages/p15.jpg", "tones/p15.png", "p15.png"}).status, 0);
    EXPECT_EQ(testing_support::png_difference(path("p15.png"), path("print/p15.png")), "");
}

// A folder as LAYER: its pictures, by their bytes, hidden files and others left out.
TEST_F(Preview, AFolderOfLayersIsEveryPictureInIt) {
    for (const char* d : {"tones", "print"}) ::mkdir(path(d).c_str(), 0755);
    const Picture p = varied_layer(40, 30, 8);
    for (const char* n : {"p2.png", "p10.png", ".p3.png", "p4.tif"}) png(std::string("tones/") + n, p);
    spill(path("tones/notes.txt"), "page notes");
    ::mkdir(path("tones/old").c_str(), 0755);
    png("tones/old/p5.png", p);
    const ToolRun r = run({"--out-dir", "print", "--format", "tiff", "tones"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "dotw-preview: 3 pages written (3 colour with alpha)\n");
    EXPECT_EQ(listing(path("print")), std::vector<std::string>({"p10.tif", "p2.tif", "p4.tif"}));
    // The writer's word about Group 4 for a colour page is a line of the tool's like any other,
    // in a batch as in a single run.
    const std::string note = "not black and white but 8-bit RGB with alpha: written with "
                             "Deflate, as Group 4 holds 1-bit pictures only\n";
    const ToolRun g4 = run({"--out-dir", "print", "--format", "tiff", "--compression", "group4",
                            "tones/p2.png", "tones/p10.png"});
    EXPECT_EQ(g4.status, 0) << g4.err;
    const std::string p2 = "dotw-preview: print/p2.tif: " + note;
    const std::string p10 = "dotw-preview: print/p10.tif: " + note;
    const std::string last = "dotw-preview: 2 pages written (2 colour with alpha)\n";
    EXPECT_EQ(g4.err, p2 + p10 + last);
    const ToolRun one = run({"--compression", "group4", "tones/p2.png", "p2.tif"});
    EXPECT_EQ(one.status, 0) << one.err;
    EXPECT_EQ(one.err, "dotw-preview: p2.tif: " + note);
    // Given alone, a folder is no picture.
    const ToolRun single = run({"tones", "out.png"});
    EXPECT_EQ(single.status, 2);
    EXPECT_NE(single.err.find("'tones' is a folder; its pictures are pages for --out-dir DIR"),
              std::string::npos)
        << single.err;
}
