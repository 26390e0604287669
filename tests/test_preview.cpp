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

// ---- where it goes ---------------------------------------------------------------------------

TEST_F(Preview, ARegularFileIsReplacedWholeKeepingItsMode) {
    const std::string layer = png("layer.png", uniform(64, 64, {0, 0, 0, 255}));
    spill(path("out.png"), "old");
    ASSERT_EQ(::chmod(path("out.png").c_str(), 0640), 0);
    const ToolRun r = run({layer, path("out.png")});
    ASSERT_EQ(r.status, 0) << r.err;
    struct stat st;
    ASSERT_EQ(::stat(path("out.png").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_TRUE(read_png_file(path("out.png")).ok);
    EXPECT_EQ(listing(), std::vector<std::string>({"layer.png", "out.png"}));

    // A 250-character name: its temporary name must fit the limit as well.
    const std::string long_name = std::string(246, 'n') + ".png";
    const ToolRun l = run({layer, path(long_name)});
    ASSERT_EQ(l.status, 0) << l.err;
    EXPECT_TRUE(read_png_file(path(long_name)).ok);

    // Hard links: the named file gets the picture, the other name keeps the old one, and
    // the tool says so.
    spill(path("old.png"), "old");
    ASSERT_EQ(::link(path("old.png").c_str(), path("other-name.png").c_str()), 0);
    const ToolRun h = run({layer, path("old.png")});
    ASSERT_EQ(h.status, 0) << h.err;
    EXPECT_NE(h.err.find("hard link"), std::string::npos) << h.err;
    EXPECT_TRUE(read_png_file(path("old.png")).ok);
    EXPECT_TRUE(slurp(path("other-name.png")) == "old");

    // A new file is made as any program makes one: 0666 less the umask.
    for (const mode_t mask : {mode_t(022), mode_t(027), mode_t(0)}) {
        child_.umask = int(mask);
        const std::string name = path("new-" + std::to_string(mask) + ".png");
        ASSERT_EQ(run({layer, name}).status, 0);
        ASSERT_EQ(::stat(name.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0666u & ~mask) << "umask " << std::oct << mask;
    }
    child_ = {};
}

TEST_F(Preview, ASymlinkIsFollowedToTheFileItNames) {
    const std::string layer = png("layer.png", uniform(64, 64, {0, 0, 0, 255}));
    ::mkdir(path("real").c_str(), 0755);
    spill(path("real/target.png"), "old");
    ASSERT_EQ(::symlink("real/target.png", path("link.png").c_str()), 0);
    ASSERT_EQ(::symlink("real/new.png", path("dangling.png").c_str()), 0);
    // A relative link in another folder than the working one names a file beside itself.
    ASSERT_EQ(::symlink("target.png", path("real/beside.png").c_str()), 0);
    for (const char* name : {"link.png", "dangling.png", "real/beside.png"}) {
        const ToolRun r = run({layer, path(name)});
        ASSERT_EQ(r.status, 0) << r.err;
        struct stat st;
        ASSERT_EQ(::lstat(path(name).c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode)) << name << " is still a link";
    }
    EXPECT_TRUE(read_png_file(path("real/target.png")).ok);
    EXPECT_TRUE(read_png_file(path("real/new.png")).ok);
    EXPECT_EQ(listing(path("real")),
              std::vector<std::string>({"beside.png", "new.png", "target.png"}));
    EXPECT_EQ(listing(), std::vector<std::string>({"dangling.png", "layer.png", "link.png", "real"}));
}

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
    EXPECT_NE(r.err.find(path("layers/f.png") + ": warning: 72 dpi"), std::string::npos) << r.err;
    const std::string last_line = "dotw-preview: 4 pages written (1 grey, 1 colour, 2 colour with alpha), 2 failed\n";
    EXPECT_TRUE(r.err.size() > last_line.size() &&
                r.err.compare(r.err.size() - last_line.size(), last_line.size(), last_line) == 0)
        << r.err;
    // f.png, at 72 dpi among pages of 600, is also named once the batch is done.
    EXPECT_NE(r.err.find("dotw-preview: warning: " + path("layers/f.png") +
                         ": 130x150 at 72 dpi; most pages are 130x150 at 600 dpi\n"),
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
        EXPECT_TRUE(slurp(path("single.png")) == slurp(path(std::string("out/") + s.page + ".png")))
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

TEST_F(Preview, StreamsAndDevicesAreWrittenDirectly) {
    const Picture p = varied_layer(90, 80, 4);
    const std::string layer = png("layer.png", p);
    ASSERT_EQ(run({layer, path("ref.png")}).status, 0);
    ASSERT_EQ(run({layer, path("ref.tif")}).status, 0);

    // Standard output carries the picture and nothing else; --format picks TIFF there.
    const ToolRun s = run({"-v", layer, "-"});
    ASSERT_EQ(s.status, 0) << s.err;
    EXPECT_EQ(s.out, slurp(path("ref.png")));
    EXPECT_NE(s.err.find("key \"dotw\""), std::string::npos);
    const ToolRun t = run({"--format", "tiff", layer, "-"});
    ASSERT_EQ(t.status, 0) << t.err;
    spill(path("from-stdout.tif"), t.out);
    EXPECT_EQ(read_tiff(path("from-stdout.tif")).picture.rgba,
              read_tiff(path("ref.tif")).picture.rgba);

    // A FIFO: its reader gets the picture, and the FIFO stays.
    ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0644), 0);
    for (const char* format : {"png", "tiff"}) {
        std::string received;
        std::thread reader([&] { received = slurp(path("fifo")); });
        const ToolRun f = run({"--format", format, layer, path("fifo")});
        reader.join();
        ASSERT_EQ(f.status, 0) << f.err;
        struct stat st;
        ASSERT_EQ(::lstat(path("fifo").c_str(), &st), 0);
        EXPECT_TRUE(S_ISFIFO(st.st_mode));
        EXPECT_EQ(received, slurp(path(std::string("ref.") + (format[0] == 'p' ? "png" : "tif"))));
    }

    // A character device made here, the same as /dev/null.
    if (::mknod(path("null").c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0)
        GTEST_SKIP() << "mknod is not permitted here: " << std::strerror(errno);
    const ToolRun d = run({"--format=png", layer, path("null")});
    if (d.status != 0 && d.err.find("Permission denied") != std::string::npos)
        GTEST_SKIP() << "devices cannot be opened on this file system (nodev)";
    ASSERT_EQ(d.status, 0) << d.err;
    struct stat st;
    ASSERT_EQ(::lstat(path("null").c_str(), &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode)) << "the device is still a device";
}

TEST_F(Preview, AFailedWriteLeavesTheOldFileAndNoTemporary) {
    const std::string layer = png("layer.png", uniform(400, 300, {0, 0, 0, 0}));
    const std::string base = png("base.png", noise(400, 300, 9));  // shows through: 480 KB
    // A folder that does not exist.
    const ToolRun m = run({layer, path("no-such-dir/out.png")});
    EXPECT_EQ(m.status, 1);
    EXPECT_NE(m.err.find("no-such-dir/out.png: cannot write: No such file or directory"),
              std::string::npos)
        << m.err;

    // Permissions, as a user without privileges even when the suite runs as root: a folder
    // without write permission, and a file its owner made read-only in a folder they may
    // write (not replaced behind their back).
    const bool root = ::geteuid() == 0;
    const uid_t user = root ? 65534 : ::geteuid();  // nobody
    const gid_t group = root ? 65534 : ::getegid();
    ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);  // the layer, reachable by that user
    for (const char* folder : {"locked", "mine"}) {
        ASSERT_EQ(::mkdir(path(folder).c_str(), 0755), 0);
        ASSERT_EQ(::chown(path(folder).c_str(), user, group), 0);
    }
    spill(path("locked/out.png"), "old");
    spill(path("mine/read-only.png"), "old");
    ASSERT_EQ(::chown(path("mine/read-only.png").c_str(), user, group), 0);
    ASSERT_EQ(::chmod(path("locked").c_str(), 0555), 0);
    ASSERT_EQ(::chmod(path("mine/read-only.png").c_str(), 0444), 0);
    if (root) child_.uid = user, child_.gid = group;
    for (const char* name : {"locked/out.png", "mine/read-only.png"}) {
        const ToolRun r = run({layer, path(name)});
        EXPECT_EQ(r.status, 1) << name;
        EXPECT_NE(r.err.find("cannot write: Permission denied"), std::string::npos) << r.err;
        EXPECT_TRUE(slurp(path(name)) == "old") << name;
    }
    child_ = {};
    EXPECT_EQ(listing(path("locked")), std::vector<std::string>({"out.png"}));
    EXPECT_EQ(listing(path("mine")), std::vector<std::string>({"read-only.png"}));
    ::chmod(path("locked").c_str(), 0755);

    // A disk that cannot keep what was written: fsync fails, and the old file stays.
    child_.preload = DOTW_FAILING_FSYNC_PATH;
    for (const char* name : {"kept.png", "kept.tif"}) {
        spill(path(name), "old");
        const ToolRun r = run({layer, path(name)});
        EXPECT_EQ(r.status, 1) << name;
        EXPECT_NE(r.err.find(std::string(name) + ": cannot write: Input/output error"),
                  std::string::npos)
            << r.err;
        EXPECT_TRUE(slurp(path(name)) == "old") << name;
    }
    child_ = {};
    EXPECT_EQ(listing(), std::vector<std::string>(
                             {"base.png", "kept.png", "kept.tif", "layer.png", "locked", "mine"}));

    // A file system that cannot be written to, and one that fills up.
    const std::string ro = mount_tmpfs("ro", "size=1m");
    const std::string full = mount_tmpfs("full", "size=64k");
    if (ro.empty() || full.empty()) GTEST_SKIP() << "cannot mount a tmpfs here";
    spill(ro + "/out.png", "old");
    ASSERT_EQ(::mount("tmpfs", ro.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, "size=1m"), 0);
    const ToolRun r = run({layer, ro + "/out.png"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cannot write: Read-only file system"), std::string::npos) << r.err;
    EXPECT_TRUE(slurp(ro + "/out.png") == "old");

    spill(full + "/out.png", "old");
    for (const char* name : {"out.png", "out.tif"}) {
        const ToolRun f = run({"--base", base, layer, full + "/" + name});
        EXPECT_EQ(f.status, 1) << name;
        EXPECT_NE(f.err.find("No space left on device"), std::string::npos) << f.err;
        EXPECT_EQ(listing(full), std::vector<std::string>({"out.png"})) << name;
        EXPECT_TRUE(slurp(full + "/out.png") == "old");
    }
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

// A signal while the picture is being written removes the temporary file; the old output
// stays. The layer comes through a FIFO that the test holds open, so the tool is caught in
// the middle of its work every time.
TEST_F(Preview, SignalsDuringTheWriteLeaveNoTemporary) {
    write_png(path("layer.png"), noise(300, 300, 2));
    const std::string bytes = slurp(path("layer.png"));
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        spill(path("out.png"), "old");
        ::unlink(path("fifo").c_str());
        ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0644), 0);
        const pid_t pid =
            start({path("fifo"), path("out.png")}, "", path(".stdout"), path(".stderr"));
        const int fifo = ::open(path("fifo").c_str(), O_WRONLY);
        ASSERT_GE(fifo, 0);
        ASSERT_EQ(::write(fifo, bytes.data(), bytes.size() / 2), ssize_t(bytes.size() / 2));
        EXPECT_TRUE(temporary_appears(pid, dir_, "out.png")) << "a temporary file while writing";
        ::kill(pid, sig);
        int status = 0;
        ::waitpid(pid, &status, 0);
        ::close(fifo);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig)
            << "ended by the signal " << sig;
        EXPECT_EQ(listing(), std::vector<std::string>({"fifo", "layer.png", "out.png"}))
            << "signal " << sig;
        EXPECT_TRUE(slurp(path("out.png")) == "old");
    }

    // A hang-up its parent ignores (as nohup does) stays ignored: the picture is finished.
    ::unlink(path("fifo").c_str());
    ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0644), 0);
    child_.ignore_hangup = true;
    const pid_t pid = start({path("fifo"), path("out.png")}, "", path(".stdout"), path(".stderr"));
    child_ = {};
    const int fifo = ::open(path("fifo").c_str(), O_WRONLY);
    ASSERT_GE(fifo, 0);
    const std::size_t half = bytes.size() / 2;
    ASSERT_EQ(::write(fifo, bytes.data(), half), ssize_t(half));
    EXPECT_TRUE(temporary_appears(pid, dir_, "out.png")) << "a temporary file while writing";
    ::kill(pid, SIGHUP);
    ::signal(SIGPIPE, SIG_IGN);
    EXPECT_EQ(::write(fifo, bytes.data() + half, bytes.size() - half),
              ssize_t(bytes.size() - half));
    ::close(fifo);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_TRUE(read_png_file(path("out.png")).ok);
    EXPECT_EQ(listing(), std::vector<std::string>({"fifo", "layer.png", "out.png"}));
}

// ---- pages paired and counted, threads that cannot start ------------------------------------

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
    EXPECT_TRUE(slurp(path("p15.png")) == slurp(path("print/p15.png")));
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

// A page whose system will start only some of its compositing threads is made with those, the
// same bytes, and -v says how many it had. The limit is on tasks, in a user namespace of the
// run's own where the tool is its user's only process (util-linux's unshare and prlimit, as
// Hostile.ThreadsThatCannotStartAreDoneWithout has it), so no other process counts. The layer
// comes through a FIFO the test holds open until the tool has as many tasks as it may, so no
// thread can end before the last one starts.
#if defined(__SANITIZE_THREAD__)
constexpr bool thread_sanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool thread_sanitizer = true;
#else
constexpr bool thread_sanitizer = false;
#endif
#else
constexpr bool thread_sanitizer = false;
#endif

TEST_F(Preview, APageWithFewerThreadsSaysHowManyItHad) {
    const std::string file = png("layer.png", varied_layer(200, 300, 12));
    ASSERT_EQ(run({"--threads", "8", file, path("ref.png")}).status, 0);
    const std::string bytes = slurp(file), layer = path("fifo");
    ASSERT_EQ(::chmod(dir_.c_str(), 0777), 0);
    if (::geteuid() == 0) child_.uid = child_.gid = 65534;
    for (const int tasks : {4, 5, 7}) {
        const std::string out = "out-" + std::to_string(tasks) + ".png";
        ::unlink(layer.c_str());
        ASSERT_EQ(::mkfifo(layer.c_str(), 0666), 0);
        std::vector<std::string> argv = {"/usr/bin/unshare", "--map-root-user", "--",
                                         "/usr/bin/prlimit",
                                         "--nproc=" + std::to_string(tasks) + ":" +
                                             std::to_string(tasks),
                                         "--"};
        const std::vector<std::string> tool =
            tool_command(DOTW_PREVIEW_PATH, DOTW_PLUGIN_PATH, child_.uid, copy_);
        ASSERT_FALSE(tool.empty());
        argv.insert(argv.end(), tool.begin(), tool.end());
        argv.insert(argv.end(), {"-v", "--threads", "8", layer, path(out)});
        ChildSetup s;
        s.folder = dir_;
        s.stderr_file = path(".stderr");
        s.uid = child_.uid;
        s.gid = child_.gid;
        // unshare and prlimit each become the next program: the tool keeps this pid.
        const pid_t pid = start_program(argv, s);
        ASSERT_GT(pid, 0);
        // The FIFO's other end, once the tool opens it: never, when the namespace cannot be had.
        int fifo = -1;
        for (int i = 0; i < 1000 && fifo < 0; ++i) {
            fifo = ::open(layer.c_str(), O_WRONLY | O_NONBLOCK);
            siginfo_t ended{};
            if (fifo < 0 && ::waitid(P_PID, id_t(pid), &ended, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                ended.si_pid == pid)
                break;
            if (fifo < 0) ::usleep(10000);
        }
        if (fifo < 0) {
            const Outcome o = wait_program(pid);
            const std::string err = slurp(path(".stderr"));
            if (err.rfind("unshare: ", 0) == 0) GTEST_SKIP() << "no user namespace here: " << err;
            FAIL() << "the tool never read its layer: " << o.status << " " << err;
        }
        ASSERT_EQ(::fcntl(fifo, F_SETFL, 0), 0);
        // Before its first byte the tool has only the tasks it starts with: the main thread,
        // and a sanitizer's own where there is one.
        const std::string threads = "/proc/" + std::to_string(pid) + "/task";
        const std::size_t first_tasks = names_in(threads, {}).size();
        const std::size_t half = bytes.size() / 2;
        EXPECT_EQ(::write(fifo, bytes.data(), half), ssize_t(half));
        std::size_t running = 0;
        for (int i = 0; i < 1000 && running < std::size_t(tasks); ++i) {
            running = names_in(threads, {}).size();
            if (running < std::size_t(tasks)) ::usleep(10000);
        }
        EXPECT_EQ(running, std::size_t(tasks)) << "the tool at its limit of tasks";
        ::signal(SIGPIPE, SIG_IGN);
        EXPECT_EQ(::write(fifo, bytes.data() + half, bytes.size() - half),
                  ssize_t(bytes.size() - half));
        ::close(fifo);
        const Outcome o = wait_program(pid);
        const std::string err = slurp(path(".stderr"));
        if (err.rfind("unshare: ", 0) == 0) GTEST_SKIP() << "no user namespace here: " << err;
        ASSERT_EQ(o.status, 0) << err;
        // Those and the layer's reader come first (and ThreadSanitizer's own thread, which it
        // starts with the program's second); the rest composite.
        const int late = thread_sanitizer && first_tasks == 1 ? 1 : 0;
        const std::string says = "composited with " +
                                 std::to_string(tasks - int(first_tasks) - late - 1) +
                                 " of 8 threads";
        EXPECT_NE(err.find(says), std::string::npos) << says << "\n" << err;
        EXPECT_TRUE(slurp(path(out)) == slurp(path("ref.png"))) << tasks;
    }
    child_ = {};
}

// ---- the unit of a PNG's resolution ------------------------------------------------------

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
