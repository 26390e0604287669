// A batch of pages end to end: every good page written, the bad ones named, and a signal
// during the batch leaving no temporary.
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

// Many pages in one run: every good page is written as a single run writes it, each failure
// is named with its reason, nothing of a failed page is left, and the last line counts them.
// Each layer finds its base by its name without the extension, in any format.
TEST_F(Preview, ABatchWritesEveryGoodPageAndNamesTheBadOnes) {
    for (const char* d : {"layers", "bases", "out"}) ::mkdir(path(d).c_str(), 0755);
    const int w = 130, h = 150;  // three bands
    png("layers/a.png", varied_layer(w, h, 31));
    png("layers/b.png", varied_layer(w, h, 32));
    png("layers/c.tiff", varied_layer(w, h, 33));
    png("layers/d.png", varied_layer(w, h, 34));
    png("layers/e.png", varied_layer(w, h, 35));
    png("layers/f.png", varied_layer(w, h, 39), PngForm::rgba8, 2835);  // 72 dpi: a warning
    Picture grey = noise(w, h, 36);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            std::uint8_t* p = grey.at(x, y);
            p[1] = p[2] = p[0], p[3] = 255;
        }
    spill(path("bases/a.jpg"), jpeg_bytes(noise(w, h, 40), JpegForm::baseline));
    png("bases/b", noise(w, h, 41));      // no extension at all
    png("bases/f.tif", noise(w, h, 42));  // a PNG under a TIFF name: the kind is in the bytes
    png("bases/c.tiff", grey);
    png("bases/d.png", noise(w, h + 1, 37));  // the wrong size
    png("bases/e.png", noise(w, h, 38));
    const std::string b = slurp(path("layers/b.png"));
    spill(path("layers/b.png"), b.substr(0, b.size() / 2));  // damaged
    spill(path("out/a.png"), "old");                        // replaced
    std::vector<std::string> args = {"--base-dir", path("bases"), "--out-dir", path("out")};
    for (const char* l : {"a.png", "b.png", "c.tiff", "d.png", "e.png", "f.png"})
        args.push_back(path(std::string("layers/") + l));
    // As many pages at once as the cores allow, and two at a time (many threads per page).
    for (const char* threads : {"0", "64"}) {
    std::vector<std::string> with_threads = args;
    if (std::string(threads) != "0") with_threads.insert(with_threads.begin(), {"--threads", threads});
    const ToolRun r = run(with_threads);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find(path("layers/b.png") + ": truncated"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(path("bases/d.png") + ": is 130x151, the layer is 130x150"),
              std::string::npos)
        << r.err;
    // Its ruling is in the preflight at the end, not said while it renders.
    EXPECT_NE(r.err.find("dotw-preview: preflight: f: 72 dpi, not 600: its 50-line screen prints at about 6 "
                         "lines per inch\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find(": warning: 72 dpi"), std::string::npos) << r.err;
    const std::string last_line =
        "dotw-preview: 4 pages written (1 grey, 1 colour, 2 colour with alpha), 2 failed, 2 preflight findings\n";
    EXPECT_TRUE(r.err.size() > last_line.size() &&
                r.err.compare(r.err.size() - last_line.size(), last_line.size(), last_line) == 0)
        << r.err;
    // f.png, at 72 dpi among pages of 600, is also named once the batch is done.
    EXPECT_NE(r.err.find("dotw-preview: preflight: f: 130x150 at 72 dpi; most pages are 130x150 at 600 dpi\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 5) << r.err;
    // In the pages' order, whichever finished first.
    EXPECT_LT(r.err.find("layers/b.png"), r.err.find("bases/d.png")) << r.err;
    EXPECT_LT(r.err.find("bases/d.png"), r.err.find("layers/f.png")) << r.err;
    EXPECT_EQ(r.err.find("dotw-preview: ", 0), 0u) << r.err;
    for (std::size_t at = r.err.find('\n'); at + 1 < r.err.size(); at = r.err.find('\n', at + 1))
        EXPECT_EQ(r.err.compare(at + 1, 14, "dotw-preview: "), 0) << r.err;
    EXPECT_EQ(listing(path("out")),
              std::vector<std::string>({"a.png", "c.png", "e.png", "f.png"}));
    }
    // Each page as a single run writes it over its base.
    const struct {
        const char* page;
        const char* base;
    } singles[] = {{"a", "bases/a.jpg"}, {"c", "bases/c.tiff"}, {"e", "bases/e.png"},
                   {"f", "bases/f.tif"}};
    for (const auto& s : singles) {
        std::vector<std::string> one;
        if (s.base) one = {"--base", path(s.base)};
        one.push_back(path(std::string("layers/") + s.page + (s.page[0] == 'c' ? ".tiff" : ".png")));
        one.push_back(path("single.png"));
        ASSERT_EQ(run(one).status, 0);
        EXPECT_EQ(png_difference(path("single.png"), path(std::string("out/") + s.page + ".png")), "")
            << s.page;
    }
    EXPECT_EQ(read_png_file(path("out/c.png")).colour_type, PNG_COLOR_TYPE_GRAY);

    // All good, as TIFF, with one base for every page: only the summary, exit 0.
    const ToolRun t = run({"--format", "tiff", "--base", path("bases/e.png"), "--out-dir",
                           path("out"), path("layers/a.png"), path("layers/e.png")});
    EXPECT_EQ(t.status, 0) << t.err;
    EXPECT_EQ(t.err, "dotw-preview: 2 pages written (2 colour with alpha)\n");
    EXPECT_TRUE(read_tiff(path("out/a.tif")).ok);
    EXPECT_TRUE(read_tiff(path("out/e.tif")).picture.rgba ==
                read_png_file(path("out/e.png")).picture.rgba);

    // A layer that is its own output in the folder: that page alone is refused.
    spill(path("out/x.png"), slurp(path("layers/a.png")));
    const ToolRun self = run({"--out-dir", path("out"), path("out/x.png"), path("layers/a.png")});
    EXPECT_EQ(self.status, 1);
    EXPECT_NE(self.err.find("out/x.png: is the layer"), std::string::npos) << self.err;
    EXPECT_NE(self.err.find("1 page written (1 colour with alpha), 1 failed"), std::string::npos) << self.err;
    EXPECT_TRUE(slurp(path("out/x.png")) == slurp(path("layers/a.png")));
}

// A batch caught by a signal with several pages half written leaves none of their temporary
// files: the handler knows every one, unnamed (O_TMPFILE) or, where the file system has none,
// named. It says how many pages were written, then ends by the signal. The layers come through
// FIFOs the test holds open.
TEST_F(Preview, ASignalDuringABatchLeavesNoTemporary) {
    write_png(path("layer.png"), noise(300, 300, 3));
    const std::string bytes = slurp(path("layer.png"));
    ::mkdir(path("out").c_str(), 0755);
    for (const bool named : {false, true}) {
    spill(path("out/a.png"), "old");
    std::vector<std::string> args = {"--threads", "1", "--out-dir", path("out")};
    for (const char* f : {"a", "b", "c"}) {
        ::unlink(path(f).c_str());
        ASSERT_EQ(::mkfifo(path(f).c_str(), 0644), 0);
        args.push_back(path(f));
    }
    if (named) child_.preload = DOTW_NO_TMPFILE_PATH;
    const pid_t pid = start(args, "", path(".stdout"), path(".stderr"));
    child_ = {};
    std::vector<int> fifos;
    for (const char* f : {"a", "b", "c"}) {
        fifos.push_back(::open(path(f).c_str(), O_WRONLY));
        ASSERT_GE(fifos.back(), 0);
        ASSERT_EQ(::write(fifos.back(), bytes.data(), bytes.size() / 2), ssize_t(bytes.size() / 2));
    }
    std::size_t unnamed = 0, hidden = 0;
    for (int i = 0; i < 1000 && unnamed + hidden < 3; ++i) {
        unnamed = unnamed_files_in(pid, path("out"));
        hidden = 0;
        for (const auto& n : listing(path("out"))) hidden += n[0] == '.';
        if (unnamed + hidden < 3) ::usleep(10000);
    }
    EXPECT_EQ(unnamed + hidden, 3u) << "three pages being written at once";
    if (named) {
        EXPECT_EQ(hidden, 3u) << "named temporaries, where unnamed ones cannot be made";
    }
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    for (int fd : fifos) ::close(fd);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    EXPECT_EQ(listing(path("out")), std::vector<std::string>({"a.png"})) << "named: " << named;
    EXPECT_TRUE(slurp(path("out/a.png")) == "old");
    EXPECT_EQ(slurp(path(".stderr")),
              "dotw-preview: stopped by a signal (Terminated) with 0 of 3 pages written\n");
    }
}
