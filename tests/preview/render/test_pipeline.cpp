// The page's bands scheduled end to end: the same result whatever the thread count or format.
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

// The bytes compared at --effort small, which deflates every band through zlib: the quick
// level's ISA-L may code a band in other valid bytes from one process to the next.
TEST_F(Preview, ResultsDoNotDependOnTheThreadCountOrTheFormat) {
    const Picture layer = varied_layer(300, 333, 11), base = noise(300, 333, 12);
    const std::string l = png("layer.png", layer), b = png("base.png", base);
    std::string first;
    for (const char* threads : {"1", "2", "7"}) {
        const ToolRun r =
            run({"--effort", "small", "--threads", threads, "--base", b, l, path("out.png")});
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string bytes = slurp(path("out.png"));
        if (first.empty()) first = bytes;
        EXPECT_EQ(bytes, first) << "threads " << threads;
        const ToolRun t = run({"--threads", threads, "--base", b, l, path("out.tiff")});
        ASSERT_EQ(t.status, 0) << t.err;
        EXPECT_EQ(read_tiff(path("out.tiff")).picture.rgba,
                  read_png_file(path("out.png")).picture.rgba);
    }
    // Blend to one bit: the same bits in PNG and in Group 4.
    ASSERT_EQ(run({"--mode", "blend", l, path("bits.png")}).status, 0);
    ASSERT_EQ(run({"--mode", "blend", l, path("bits.TIF")}).status, 0);
    const TiffFacts g4 = read_tiff(path("bits.TIF"));
    EXPECT_EQ(g4.compression, COMPRESSION_CCITTFAX4);
    EXPECT_EQ(g4.photometric, PHOTOMETRIC_MINISWHITE);
    EXPECT_EQ(g4.picture.rgba, read_png_file(path("bits.png")).picture.rgba);
}

// The same input gives the same bytes every run, whatever the workers' timing: a page that
// widens as it goes (grey bands, then colour, then alpha), so that its bands are encoded in
// whichever form was the widest seen when a worker took them, read from a file and from a pipe
// with eight workers, again and again.
TEST_F(Preview, TheSameInputGivesTheSameBytesEveryRun) {
    const int w = 257, h = 64 * 9 + 5;
    Picture layer = noise(w, h, 21);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            std::uint8_t* p = layer.at(x, y);
            if (y < h / 3) p[1] = p[2] = p[0];                   // grey at the top
            p[3] = y < 2 * h / 3 ? 255 : std::uint8_t(x % 256);  // alpha at the bottom
        }
    const std::string l = png("layer.png", layer);
    std::string first;
    for (int i = 0; i < 24; ++i) {
        const bool piped = i % 2 == 1;
        const ToolRun r = run({"--effort", "small", "--threads", "8", piped ? "-" : l,
                               path("out.png")},
                              piped ? "|" + l : "");
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string bytes = slurp(path("out.png"));
        if (first.empty()) first = bytes;
        ASSERT_EQ(bytes, first) << "run " << i << (piped ? " from a pipe" : " from the file");
    }
}
