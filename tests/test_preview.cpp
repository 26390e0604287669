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
