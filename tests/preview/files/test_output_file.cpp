// The output file end to end: replaced whole, symlinks followed, streams and devices written
// directly, failed writes and signals leaving the old file and no temporary.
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
