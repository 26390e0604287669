// The chart of the screen, end to end: its form, its resolution, its quiet standard output.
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

TEST_F(Preview, ChartIsOneBitAt600DpiAndStandardOutputStaysEmpty) {
    const ToolRun quiet = run({"--chart", path("chart.png")});
    ASSERT_EQ(quiet.status, 0) << quiet.err;
    EXPECT_EQ(quiet.out, "");
    EXPECT_EQ(quiet.err, "");
    const PngFacts f = read_png_file(path("chart.png"));
    ASSERT_TRUE(f.ok) << f.error;
    EXPECT_EQ(f.bit_depth, 1);
    EXPECT_EQ(f.colour_type, PNG_COLOR_TYPE_GRAY);
    EXPECT_EQ(f.ppm_x, 23622u);
    EXPECT_EQ(f.ppm_y, 23622u);
    EXPECT_EQ(f.picture.width, 768);

    const ToolRun verbose = run({"-v", "--chart", path("chart2.png")});
    ASSERT_EQ(verbose.status, 0) << verbose.err;
    EXPECT_EQ(verbose.out, "");
    EXPECT_NE(
        verbose.err.find("key \"dotw\", name \"600dpi 50\xE7\xB7\x9A \xE9\xBB\x92\xE7\x99\xBD\""),
        std::string::npos)
        << "the Shift_JIS name shown in UTF-8 on standard error: " << verbose.err;
    EXPECT_NE(verbose.err.find("1-bit"), std::string::npos) << verbose.err;
    EXPECT_EQ(testing_support::png_difference(path("chart.png"), path("chart2.png")), "");

    const ToolRun catalogue = run({"--catalogue"});
    EXPECT_EQ(catalogue.status, 0);
    EXPECT_EQ(catalogue.out, "");
    EXPECT_NE(catalogue.err.find("key \"dotw\""), std::string::npos) << catalogue.err;
}
