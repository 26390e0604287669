// The PNG reader end to end: the unit of a PNG's resolution.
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

namespace {

// The pixels per metre and the unit byte of a PNG's pHYs chunk, read from its bytes; unit -1
// when it has none.
struct Phys {
    std::uint32_t x = 0, y = 0;
    int unit = -1;
};
Phys phys_of(const std::string& png) {
    auto u32 = [&](std::size_t at) {
        return std::uint32_t(std::uint8_t(png[at])) << 24 | std::uint32_t(std::uint8_t(png[at + 1])) << 16 |
               std::uint32_t(std::uint8_t(png[at + 2])) << 8 | std::uint32_t(std::uint8_t(png[at + 3]));
    };
    Phys f;
    for (std::size_t at = 8; at + 12 <= png.size(); at += 12 + u32(at)) {
        if (png.compare(at + 4, 4, "pHYs") != 0 || u32(at) != 9 || at + 17 > png.size()) continue;
        f.x = u32(at + 8), f.y = u32(at + 12), f.unit = std::uint8_t(png[at + 16]);
    }
    return f;
}

}  // namespace

// A pHYs chunk gives pixels per metre only with unit 1; with unit 0 it gives the pixels'
// shape alone, and the picture has no resolution (600 dpi is taken, without a word). What the
// tool writes always has unit 1.
TEST_F(Preview, APngResolutionCountsOnlyWithItsUnit) {
    const Picture p = uniform(64, 64, {0, 0, 0, 255});
    struct Case {
        const char* what;
        int unit;
        double dpi;         // what the output says
        const char* warns;  // nullptr: no word
    };
    const Case cases[] = {
        {"13780 per metre", 1, 350, "about 29 lines per inch"},
        {"13780 per unknown unit: a square pixel", 0, 600, nullptr},
    };
    for (const Case& c : cases) {
        const std::string layer = path("layer.png");
        spill(layer, kSignature + ihdr_rgba(64, 64) +
                         chunk("pHYs", be32(13780) + be32(13780) + char(c.unit)) +
                         chunk("IDAT", idat_data(p)) + chunk("IEND", ""));
        ASSERT_EQ(phys_of(slurp(layer)).unit, c.unit) << c.what;
        const ToolRun r = run({layer, path("out.png")});
        ASSERT_EQ(r.status, 0) << c.what << ": " << r.err;
        if (c.warns) {
            EXPECT_NE(r.err.find(c.warns), std::string::npos) << c.what << ": " << r.err;
        } else {
            EXPECT_EQ(r.err, "") << c.what;
        }
        const Phys out = phys_of(slurp(path("out.png")));
        EXPECT_EQ(out.unit, 1) << c.what;
        EXPECT_EQ(out.x, std::uint32_t(std::lround(c.dpi / 0.0254))) << c.what;
        EXPECT_EQ(out.y, out.x) << c.what;
    }
    ASSERT_EQ(run({"--chart", path("chart.png")}).status, 0);
    EXPECT_EQ(phys_of(slurp(path("chart.png"))).unit, 1);
}
