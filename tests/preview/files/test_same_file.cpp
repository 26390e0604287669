// An output that is one of the inputs, refused before anything is read.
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

// An output that is one of the inputs is refused before anything is read: through the same
// name, another path, a hard link or a symlink, for the layer and for the base. The inputs are
// damaged PNGs, so a tool that read them first would say so instead. --force writes anyway.
TEST_F(Preview, AnOutputThatIsAnInputIsRefused) {
    const std::string good = png("good.png", uniform(64, 64, {0, 0, 0, 255}));
    write_png(path("layer.png"), uniform(64, 64, {0, 0, 0, 255}));
    const std::string whole = slurp(path("layer.png"));
    const std::string damaged = whole.substr(0, whole.size() - 20);
    ::mkdir(path("sub").c_str(), 0755);
    struct Case {
        const char* what;
        std::vector<std::string> args;
        const char* input;  // which input the output is
    };
    const std::vector<Case> cases = {
        {"the same name", {"layer.png", "layer.png"}, "the layer"},
        {"another path", {path("layer.png"), "sub/../layer.png"}, "the layer"},
        {"a hard link", {"layer.png", "hard.png"}, "the layer"},
        {"a symlink", {"layer.png", "sub/link.png"}, "the layer"},
        {"the base by a hard link", {"--base", "layer.png", good, "hard.png"}, "the base"},
        {"the base by a symlink", {"--base", "sub/link.png", good, "layer.png"}, "the base"},
    };
    for (const auto& c : cases) {
        spill(path("layer.png"), damaged);
        ::unlink(path("hard.png").c_str());
        ::unlink(path("sub/link.png").c_str());
        ASSERT_EQ(::link(path("layer.png").c_str(), path("hard.png").c_str()), 0);
        ASSERT_EQ(::symlink("../layer.png", path("sub/link.png").c_str()), 0);
        const ToolRun r = run(c.args);
        EXPECT_EQ(r.status, 1) << c.what;
        EXPECT_NE(r.err.find(std::string("is ") + c.input + " ("), std::string::npos)
            << c.what << ": " << r.err;
        EXPECT_NE(r.err.find("refusing to write over an input (--force"), std::string::npos)
            << r.err;
        EXPECT_EQ(r.err.find("truncated"), std::string::npos) << c.what << ": read first";
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_TRUE(slurp(path("layer.png")) == damaged) << c.what;
    }
    // A different file of the same content is no input; --force writes over one.
    spill(path("copy.png"), whole);
    spill(path("layer.png"), whole);
    EXPECT_EQ(run({"layer.png", "copy.png"}).status, 0);
    const ToolRun forced = run({"--force", "layer.png", "hard.png"});
    EXPECT_EQ(forced.status, 0) << forced.err;
    EXPECT_TRUE(read_png_file(path("hard.png")).ok);

    // The same inode number on another file system is another file: the first file made in
    // each of two fresh file systems gets the same number.
    const std::string a = mount_tmpfs("a", "size=1m"), b = mount_tmpfs("b", "size=1m");
    if (a.empty() || b.empty()) GTEST_SKIP() << "cannot mount a tmpfs here";
    spill(a + "/layer.png", whole);
    spill(b + "/out.png", "old");
    struct stat sa, sb;
    ASSERT_EQ(::stat((a + "/layer.png").c_str(), &sa), 0);
    ASSERT_EQ(::stat((b + "/out.png").c_str(), &sb), 0);
    if (sa.st_ino != sb.st_ino) GTEST_SKIP() << "the two file systems numbered differently";
    const ToolRun other = run({a + "/layer.png", b + "/out.png"});
    EXPECT_EQ(other.status, 0) << other.err;
    EXPECT_TRUE(read_png_file(b + "/out.png").ok);
}
