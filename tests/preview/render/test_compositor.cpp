// The compositor end to end: the screen's dots in a uniform layer, the lower layer kept where
// nothing covers it, sides that are not multiples of a tile, edge tiles padded.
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

TEST_F(Preview, UniformLayerGivesTheScreensDotCountPerBlock) {
    const std::vector<std::vector<std::string>> flag_sets = {
        {},
        {"--channels", "1"},
        {"--stride", "3"},
        {"--mode", "blend"},
        {"--channels=1", "--stride=2", "--mode=blend"}};
    const std::string layer = png("grey.png", uniform(128, 64, {170, 170, 170, 147}));
    for (const auto& flags : flag_sets) {
        for (const char* out : {"out.png", "out.tif"}) {
            std::vector<std::string> args = flags;
            args.push_back(layer);
            args.push_back(path(out));
            const ToolRun r = run(args);
            ASSERT_EQ(r.status, 0) << r.err;
            const Picture result = std::string(out) == "out.png" ? read_png_file(path(out)).picture
                                                                 : read_tiff(path(out)).picture;
            ASSERT_EQ(result.width, 128);
            for (int by = 0; by < 4; ++by)
                for (int bx = 0; bx < 8; ++bx)
                    EXPECT_EQ(black_in_block(result, bx, by), 48)
                        << out << " " << testing::PrintToString(flags);
        }
    }
}

TEST_F(Preview, UncoveredPixelsKeepTheLowerLayerExactly) {
    Picture base = noise(100, 70, 5), layer = uniform(100, 70, {0, 0, 0, 255});
    for (int y = 0; y < 70; ++y)
        for (int x = 0; x < 50; ++x) layer.at(x, y)[3] = 0;
    const ToolRun r =
        run({"--base", png("base.png", base), png("layer.png", layer), path("out.png")});
    ASSERT_EQ(r.status, 0) << r.err;
    const PngFacts out = read_png_file(path("out.png"));
    ASSERT_EQ(out.picture.width, 100);
    ASSERT_EQ(out.picture.height, 70);
    for (int y = 0; y < 70; ++y)
        for (int x = 0; x < 100; ++x) {
            const std::uint8_t* o = out.picture.at(x, y);
            if (x < 50) {
                for (int c = 0; c < 4; ++c) ASSERT_EQ(o[c], base.at(x, y)[c]) << x << "," << y;
            } else {
                ASSERT_EQ(o[0], 0) << x << "," << y;
                ASSERT_EQ(o[3], 255) << x << "," << y;
            }
        }
}

TEST_F(Preview, SidesThatAreNotMultiplesOf64KeepTheirSize) {
    for (auto size : {std::array<int, 2>{1, 1}, {65, 3}, {100, 37}, {64, 129}, {200, 191}}) {
        const std::string layer = png("l.png", uniform(size[0], size[1], {0, 0, 0, 255}));
        const ToolRun r = run({layer, path("out.png")});
        ASSERT_EQ(r.status, 0) << r.err;
        const PngFacts out = read_png_file(path("out.png"));
        EXPECT_EQ(out.picture.width, size[0]);
        EXPECT_EQ(out.picture.height, size[1]);
        for (std::size_t i = 0; i < out.picture.rgba.size(); i += 4)
            ASSERT_EQ(out.picture.rgba[i], 0);
    }
}

// The fake plug-in sees every tile: inside the picture the layer's coverage, outside it 0.
TEST_F(Preview, EdgeTilesArePaddedWithZeroCoverage) {
    const int w = 100, h = 70;
    Picture layer = uniform(w, h, {0, 0, 0, 0});
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) layer.at(x, y)[3] = std::uint8_t(1 + (x + 3 * y) % 255);
    const std::string file = png("layer.png", layer);
    for (const char* mode : {"merge", "blend"}) {
        for (const char* channels : {"3", "1"}) {
            const std::string record = path("record.bin");
            ::unlink(record.c_str());
            const ToolRun r = run({"--plugin", DOTW_RECORDING_PLUGIN_PATH, "--mode", mode,
                                   "--channels", channels, "--threads", "3", file, path("out.png")},
                                  "", 0, record.c_str());
            ASSERT_EQ(r.status, 0) << r.err;
            const std::string bytes = slurp(record);
            ASSERT_EQ(bytes.size(), 4u * 4096u) << "one record per tile, 2 x 2 tiles";
            std::vector<std::string> seen, expected;
            for (std::size_t i = 0; i < bytes.size(); i += 4096)
                seen.push_back(bytes.substr(i, 4096));
            for (int ty = 0; ty < 2; ++ty)
                for (int tx = 0; tx < 2; ++tx) {
                    std::string tile(4096, '\0');
                    for (int n = 0; n < 4096; ++n) {
                        const int x = tx * 64 + n % 64, y = ty * 64 + n / 64;
                        if (x < w && y < h) tile[std::size_t(n)] = char(layer.at(x, y)[3]);
                    }
                    expected.push_back(tile);
                }
            std::sort(seen.begin(), seen.end());
            std::sort(expected.begin(), expected.end());
            EXPECT_EQ(seen, expected) << mode << " channels " << channels;
        }
    }
}
