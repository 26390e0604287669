// The TIFF writer end to end: --compression as asked, on every form of page.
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

// --compression for TIFF, on a 1-bit, a grey, a colour and a transparent page: the tag says
// what was asked (Group 4 for 1-bit pages only, with a word for the others) and the pixels are
// the PNG's. The grey page turns colour in its last band, so its first bands are encoded twice.
TEST_F(Preview, TiffCompressionAsAsked) {
    const int w = 140, h = 200;
    const Picture layer = varied_layer(w, h, 41);
    Picture grey = noise(w, h, 42);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            std::uint8_t* p = grey.at(x, y);
            p[1] = p[2] = p[0], p[3] = 255;
        }
    ASSERT_EQ(layer.at(w - 3, h - 2)[3], 0);
    Picture late_colour = grey;
    late_colour.at(w - 3, h - 2)[0] ^= 1;
    const std::string l = png("layer.png", layer);
    struct Page {
        const char* what;
        std::vector<std::string> args;
        int samples;
    };
    const std::vector<Page> pages = {
        {"1-bit", {"--mode", "blend"}, 1},
        {"grey", {"--base", png("grey.png", grey)}, 1},
        {"colour late", {"--base", png("late.png", late_colour)}, 3},
        {"transparent", {}, 4},
    };
    const struct {
        const char* option;
        int tag;  // for pages that are not 1-bit; 0: as for 1-bit
        int bilevel_tag;
    } schemes[] = {{"lzw", COMPRESSION_LZW, COMPRESSION_LZW},
                   {"deflate", COMPRESSION_ADOBE_DEFLATE, COMPRESSION_ADOBE_DEFLATE},
                   {"none", COMPRESSION_NONE, COMPRESSION_NONE},
                   {"group4", COMPRESSION_ADOBE_DEFLATE, COMPRESSION_CCITTFAX4}};
    for (const Page& page : pages) {
        std::vector<std::string> args = page.args;
        args.push_back(l);
        args.push_back(path("ref.png"));
        ASSERT_EQ(run(args).status, 0) << page.what;
        const Picture want = read_png_file(path("ref.png")).picture;
        for (const auto& s : schemes) {
            std::vector<std::string> t = page.args;
            t.insert(t.end(), {"--compression", s.option, l, path("out.tif")});
            const ToolRun r = run(t);
            ASSERT_EQ(r.status, 0) << r.err;
            const bool bilevel = page.samples == 1 && page.args[0] == "--mode";
            const bool noted = std::string(s.option) == "group4" && !bilevel;
            EXPECT_EQ(r.err.find("Group 4 holds 1-bit pictures only") != std::string::npos, noted)
                << page.what << " " << s.option << ": " << r.err;
            const TiffFacts f = read_tiff(path("out.tif"));
            ASSERT_TRUE(f.ok) << page.what << " " << s.option;
            EXPECT_EQ(f.samples, page.samples) << page.what;
            EXPECT_EQ(f.compression, bilevel ? s.bilevel_tag : s.tag) << page.what << " " << s.option;
            EXPECT_TRUE(f.picture.rgba == want.rgba) << page.what << " " << s.option;
        }
    }
}
