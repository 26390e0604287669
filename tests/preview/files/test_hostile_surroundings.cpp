// dotw-preview in hostile surroundings: redirected and closed standard streams, links planted in
// shared folders, signals, file size, address space and thread limits. Each run is a child
// process whose peak memory is read back with wait4 (the Hostile fixture of tests/support).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <png.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <tiffio.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/png_fixtures.hpp"
#include "support/preview_runner.hpp"
#include "support/rng.hpp"
#include "support/hostile_fixture.hpp"
#include "support/sanitized.hpp"
#include "support/temp_folder.hpp"

namespace {

using namespace testing_support::hostile;
using testing_support::be32;
using testing_support::chunk;
using testing_support::kSanitized;
using testing_support::kSignature;
using testing_support::slurp;
using testing_support::spill;
using testing_support::write_stored_png;

}  // namespace

// ---- standard streams ---------------------------------------------------------------------

namespace {

using testing_support::noise;

}  // namespace

// Standard output is written as it is, whatever name says so: appended to where the shell
// appends, never truncated, never replaced by a new file.
TEST_F(Hostile, StandardOutputIsWrittenAsItIs) {
    testing_support::write_png(path("layer.png"), noise(70, 60, 1));
    ASSERT_EQ(run({path("layer.png"), path("ref.png")}).status, 0);
    const std::string picture = slurp(path("ref.png"));
    const std::string earlier = "earlier line 1\nearlier line 2\n";
    struct Case {
        const char* out;
        int flags;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"-", O_WRONLY | O_APPEND, earlier + picture},            // >> run.log
        {"/dev/stdout", O_WRONLY | O_APPEND, earlier + picture},  // >> run.log
        {"/dev/fd/1", O_WRONLY | O_APPEND, earlier + picture},    // >> run.log
        {"/proc/self/fd/1", O_WRONLY | O_APPEND, earlier + picture},
        {"/dev/stdout", O_WRONLY | O_TRUNC, picture},             // > run.log
        // 1<> run.log: written from the start, over what was there, nothing cut off.
        {"/dev/stdout", O_RDWR, picture + std::string(earlier.size(), 'x')},
    };
    for (const auto& c : cases) {
        const bool rdwr = (c.flags & O_ACCMODE) == O_RDWR;
        spill(path("run.log"), rdwr ? std::string(picture.size() + earlier.size(), 'x') : earlier);
        ChildSetup s;
        s.stdout_file = path("run.log");
        s.stdout_flags = c.flags;
        const Outcome r = run({"--format", "png", path("layer.png"), c.out}, s);
        ASSERT_EQ(r.status, 0) << c.out << ": " << r.err;
        EXPECT_TRUE(slurp(path("run.log")) == c.expected) << c.out << " flags " << c.flags;
        EXPECT_EQ(listing(), std::vector<std::string>({"layer.png", "ref.png", "run.log"}))
            << c.out;
    }
    // Standard output that is the layer itself (1<> layer.png): refused, the layer intact.
    for (const char* out : {"-", "/dev/stdout", "/dev/fd/1"}) {
        const std::string before = slurp(path("layer.png"));
        ChildSetup own;
        own.stdout_file = path("layer.png");
        own.stdout_flags = O_RDWR;
        const Outcome r = run({"--format", "png", path("layer.png"), out}, own);
        EXPECT_EQ(r.status, 1) << out;
        EXPECT_NE(r.err.find(std::string(out) + ": is the layer"), std::string::npos) << r.err;
        EXPECT_TRUE(slurp(path("layer.png")) == before) << out;
    }

    // TIFF places its directory by seeking: appended, it still comes out whole, after the log.
    ASSERT_EQ(run({path("layer.png"), path("ref.tif")}).status, 0);
    spill(path("run.log"), earlier);
    ChildSetup s;
    s.stdout_file = path("run.log");
    s.stdout_flags = O_WRONLY | O_APPEND;
    ASSERT_EQ(run({"--format", "tiff", path("layer.png"), "/dev/stdout"}, s).status, 0);
    EXPECT_TRUE(slurp(path("run.log")) == earlier + slurp(path("ref.tif")));
}

// A reader that stops early, as `dotw-preview LAYER - | head -c 10` has it: the write fails,
// the tool says so and exits 1, also when started with SIGPIPE at its default action (as a
// shell starts it), which would end it without a word. The pipe holds one page, so that the
// picture cannot fit in it before the reader is gone.
TEST_F(Hostile, AReaderThatStopsEarlyIsAFailedWrite) {
    testing_support::write_png(path("layer.png"), noise(300, 300, 13));
    for (const char* format : {"png", "tiff"}) {
        int pipe_fds[2];
        ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
        ASSERT_GT(::fcntl(pipe_fds[1], F_SETPIPE_SZ, 4096), 0);
        ChildSetup s;
        s.stdout_fd = pipe_fds[1];
        s.defaulted = {SIGPIPE};
        const pid_t pid = start({"--format", format, path("layer.png"), "-"}, s);
        ::close(pipe_fds[1]);
        char head[10];
        std::size_t got = 0;
        while (got < sizeof head) {
            const ssize_t n = ::read(pipe_fds[0], head + got, sizeof head - got);
            if (n <= 0) break;
            got += std::size_t(n);
        }
        ::close(pipe_fds[0]);
        EXPECT_EQ(got, sizeof head) << format;
        const Outcome r = wait_for(pid, s);
        EXPECT_EQ(r.signal, 0) << format << ": ended by " << strsignal(r.signal);
        EXPECT_EQ(r.status, 1) << format << ": " << r.err;
        EXPECT_EQ(r.err, "dotw-preview: -: cannot write: Broken pipe\n") << format;
        EXPECT_EQ(listing(), std::vector<std::string>({"layer.png"})) << format;
    }
}

// Standard descriptors closed by whoever started the tool are opened on /dev/null first, so
// that neither the layer nor the output lands on one and messages meant for the terminal never
// go into a picture. Standard output asked for when closed is an error, not /dev/null.
TEST_F(Hostile, ClosedStandardDescriptorsTakeNoFile) {
    testing_support::write_png(path("layer.png"), noise(70, 60, 2));
    ASSERT_EQ(run({path("layer.png"), path("ref.png")}).status, 0);
    for (const std::vector<int>& closed : std::vector<std::vector<int>>{{0}, {1}, {2}, {0, 1, 2}}) {
        ChildSetup s;
        s.close_fds = closed;
        // -v writes the catalogue and a closing line on standard error.
        const Outcome r = run({"-v", path("layer.png"), path("out.png")}, s);
        EXPECT_EQ(r.status, 0) << closed.size() << " closed: " << r.err;
        EXPECT_EQ(testing_support::png_difference(path("out.png"), path("ref.png")), "")
            << closed.front();
        ::unlink(path("out.png").c_str());
    }
    ChildSetup s;
    s.close_fds = {1};
    const Outcome r = run({path("layer.png"), "-"}, s);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("-: cannot write: standard output is not open"), std::string::npos) << r.err;
}

// ---- shared folders ---------------------------------------------------------------------------

// Another user plants a link in a sticky world-writable folder, named as root's output, pointing
// at one of root's files. The link is followed only when it belongs to the one following it or
// to the folder's owner, as the kernel's protected_symlinks rule has it.
TEST_F(Hostile, LinksPlantedInASharedFolderAreNotFollowed) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as two users";
    testing_support::write_png(path("layer.png"), noise(64, 64, 3));
    ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);  // the other user reaches the shared folder
    constexpr uid_t kOther = 65534;
    struct Case {
        const char* name;
        uid_t folder_owner, link_owner;
        bool followed;
    };
    const std::vector<Case> cases = {
        {"another user's link in root's shared folder", 0, kOther, false},
        {"root's own link there", 0, 0, true},
        {"the folder owner's link", kOther, kOther, true},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(std::system(("rm -rf '" + path("shared") + "'").c_str()), 0);
        ASSERT_EQ(::mkdir(path("shared").c_str(), 0777), 0);
        ASSERT_EQ(::chmod(path("shared").c_str(), 01777), 0);
        ASSERT_EQ(::chown(path("shared").c_str(), c.folder_owner, c.folder_owner), 0);
        spill(path("precious"), "root's own file");
        // The link is made by a child that has become its owner.
        const pid_t planter = ::fork();
        if (planter == 0) {
            if (::setgid(c.link_owner) != 0 || ::setuid(c.link_owner) != 0) ::_exit(2);
            ::_exit(::symlink(path("precious").c_str(), path("shared/out.png").c_str()) == 0 ? 0 : 3);
        }
        int status = 0;
        ::waitpid(planter, &status, 0);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.name;
        struct stat link;
        ASSERT_EQ(::lstat(path("shared/out.png").c_str(), &link), 0);
        ASSERT_EQ(link.st_uid, c.link_owner);

        const Outcome r = run({path("layer.png"), path("shared/out.png")});
        if (c.followed) {
            EXPECT_EQ(r.status, 0) << c.name << ": " << r.err;
            EXPECT_EQ(slurp(path("precious")).substr(1, 3), "PNG") << c.name;
        } else {
            EXPECT_EQ(r.status, 1) << c.name;
            EXPECT_NE(r.err.find("shared/out.png: cannot write: is a symlink in the shared folder"),
                      std::string::npos)
                << r.err;
            EXPECT_NE(r.err.find("belongs to user 65534"), std::string::npos) << r.err;
            EXPECT_TRUE(slurp(path("precious")) == "root's own file") << c.name;
        }
        EXPECT_EQ(::lstat(path("shared/out.png").c_str(), &link), 0);
        EXPECT_TRUE(S_ISLNK(link.st_mode)) << c.name << ": the link stays a link";
        EXPECT_EQ(listing(path("shared")), std::vector<std::string>({"out.png"})) << c.name;
    }
}

// ---- signals and limits --------------------------------------------------------------------

namespace {

// In the child: a mount namespace of its own where its /proc/PID/fd is an empty folder (the pid
// stays the same through exec), so that an unnamed temporary cannot be linked in and the tool
// writes a named one.
void hide_proc() {
    const std::string fds = "/proc/" + std::to_string(::getpid()) + "/fd";
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", fds.c_str(), "tmpfs", 0, "size=64k") != 0)
        ::_exit(124);
}

}  // namespace

// Every signal that ends the tool leaves no temporary, named or unnamed, and the old output as
// it was; SIGPIPE and SIGXFSZ do not end it (their write fails instead), and a signal ignored
// by the one who started the tool stays ignored. The layer comes through a FIFO held open, so
// the tool is caught in the middle of its work every time.
TEST_F(Hostile, EverySignalThatEndsTheToolLeavesNoTemporary) {
    testing_support::write_png(path("layer.png"), noise(300, 300, 4));
    const std::string bytes = slurp(path("layer.png"));
    ::signal(SIGPIPE, SIG_IGN);  // a reader gone early is a failed write here, not our end
    // The run with the named temporary needs root for its own mount namespace.
    const std::vector<bool> modes = ::geteuid() == 0 ? std::vector<bool>{false, true}
                                                     : std::vector<bool>{false};
    struct Case {
        int signal;
        bool ends;
        bool parent_ignores = false;
    };
    const std::vector<Case> cases = {
        {SIGINT, true},  {SIGTERM, true},   {SIGHUP, true},  {SIGQUIT, true},
        {SIGALRM, true}, {SIGUSR1, true},   {SIGUSR2, true}, {SIGVTALRM, true},
        {SIGPROF, true}, {SIGXCPU, true},   {SIGPIPE, false}, {SIGXFSZ, false},
        {SIGUSR1, false, true}, {SIGTERM, false, true},
    };
    for (const bool named : modes) {
        for (const auto& c : cases) {
            const std::string what = std::string(named ? "named" : "unnamed") + " temporary, " +
                                     strsignal(c.signal) + (c.parent_ignores ? " (ignored)" : "");
            spill(path("out.png"), "old");
            ::unlink(path("fifo").c_str());
            ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0644), 0);
            ChildSetup s;
            if (named) s.in_child = hide_proc;
            // Ignored by the one who starts the tool, or at its default action however this
            // process takes it (the tool must ignore SIGPIPE and SIGXFSZ itself).
            if (c.parent_ignores)
                s.ignored = {c.signal};
            else
                s.defaulted = {c.signal};
            s.stdin_file = "/dev/null";
            const pid_t pid = start({"--plugin", DOTW_PLUGIN_PATH, path("fifo"), path("out.png")}, s);
            const int fifo = ::open(path("fifo").c_str(), O_WRONLY);
            ASSERT_GE(fifo, 0);
            ASSERT_EQ(::write(fifo, bytes.data(), bytes.size() / 2), ssize_t(bytes.size() / 2));
            EXPECT_TRUE(testing_support::temporary_appears(pid, dir_, "out.png"))
                << what << ": a temporary while writing";
            ::kill(pid, c.signal);
            if (!c.ends) {
                // The run goes on: the rest of the layer, and the picture is written. (Had the
                // signal ended it, this write fails with EPIPE, and the checks below say so.)
                ::usleep(50000);
                const std::size_t rest = bytes.size() - bytes.size() / 2;
                EXPECT_EQ(::write(fifo, bytes.data() + bytes.size() / 2, rest), ssize_t(rest)) << what;
            }
            ::close(fifo);
            const Outcome r = wait_for(pid, s);
            if (c.ends) {
                EXPECT_EQ(r.signal, c.signal) << what << ": " << r.err;
                EXPECT_TRUE(slurp(path("out.png")) == "old") << what;
            } else {
                EXPECT_EQ(r.status, 0) << what << ": " << r.err;
                EXPECT_EQ(slurp(path("out.png")).substr(1, 3), "PNG") << what;
            }
            EXPECT_EQ(listing(), std::vector<std::string>({"fifo", "layer.png", "out.png"})) << what;
        }
    }
}

// Where an unnamed file cannot be given its name (without /proc: here a mount namespace where
// the tool's /proc/PID/fd is empty), the temporary is a named file beside the output, made anew
// under a name drawn at random. Whatever is already at a name it draws, a file or a link
// (another user's, in a shared folder), stays as it is, and the tool draws again. The names are
// known beforehand here (a preloaded getrandom that counts: ".out.png.aaaaaaaaaaaa~", then
// "...bbbb~") and taken before the run; with every name it can draw taken, it gives up.
TEST_F(Hostile, ANamedTemporaryIsAlwaysANewFile) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace of its own";
    testing_support::write_png(path("layer.png"), noise(64, 64, 12));
    auto drawn = [](int n) {  // the name of the nth draw, as the tool spells it
        static const char alphabet[] =
            "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
        return ".out.png." + std::string(12, alphabet[n % 62]) + "~";
    };
    struct Taken {
        int draw;
        bool link;  // a link to "precious", else a file of its own
    };
    struct Case {
        const char* what;
        std::vector<Taken> taken;
    };
    std::vector<Taken> all;
    for (int n = 0; n < 62; ++n) all.push_back({n, n % 2 == 1});
    const std::vector<Case> cases = {
        {"a file at the first name", {{0, false}}},
        {"a link at the first name", {{0, true}}},
        {"a file, then a link", {{0, false}, {1, true}}},
        {"a link, then a file", {{0, true}, {1, false}}},
        {"every name taken", all},
    };
    for (const auto& c : cases) {
        for (const std::string& n : listing())
            if (n != "layer.png") ::unlink(path(n).c_str());
        spill(path("precious"), "precious");
        spill(path("out.png"), "old");
        std::vector<std::string> expected = {"layer.png", "out.png", "precious"};
        for (const Taken& t : c.taken) {
            if (t.link) {
                ASSERT_EQ(::symlink(path("precious").c_str(), path(drawn(t.draw)).c_str()), 0);
            } else {
                spill(path(drawn(t.draw)), "planted");
            }
            expected.push_back(drawn(t.draw));
        }
        std::sort(expected.begin(), expected.end());
        ChildSetup s;
        s.preload = DOTW_COUNTING_RANDOM_PATH;
        s.in_child = hide_proc;
        const Outcome r = run({path("layer.png"), path("out.png")}, s);
        if (c.taken.size() == all.size()) {
            EXPECT_EQ(r.status, 1) << c.what << ": " << r.err;
            EXPECT_NE(r.err.find("out.png: cannot write: cannot find a free temporary name"),
                      std::string::npos)
                << c.what << ": " << r.err;
            EXPECT_TRUE(slurp(path("out.png")) == "old") << c.what;
        } else {
            EXPECT_EQ(r.status, 0) << c.what << ": " << r.err;
            EXPECT_EQ(slurp(path("out.png")).substr(1, 3), "PNG") << c.what;
        }
        EXPECT_TRUE(slurp(path("precious")) == "precious") << c.what;
        for (const Taken& t : c.taken) {
            struct stat st;
            const bool there = ::lstat(path(drawn(t.draw)).c_str(), &st) == 0;
            EXPECT_TRUE(there) << c.what << ": " << drawn(t.draw) << " taken away";
            EXPECT_TRUE(there && S_ISLNK(st.st_mode) == t.link) << c.what << ": " << drawn(t.draw);
            if (!t.link) {
                EXPECT_TRUE(slurp(path(drawn(t.draw))) == "planted") << c.what;
            }
        }
        EXPECT_EQ(listing(), expected) << c.what;
    }
}

// A file size limit (ulimit -f) is a write error that says so; the old output stays, and no
// temporary is left, for each output form.
TEST_F(Hostile, AFileSizeLimitIsReportedAsSuch) {
    testing_support::write_png(path("layer.png"), noise(400, 400, 5));
    for (const char* out : {"out.png", "out.tif"}) {
        spill(path(out), "old");
        ChildSetup s;
        s.file_size_bytes = 16384;
        const Outcome r = run({"--base", path("layer.png"), path("layer.png"), path(out)}, s);
        EXPECT_EQ(r.status, 1) << out << ": signal " << r.signal;
        EXPECT_NE(r.err.find(std::string(out) +
                             ": cannot write: File too large (the file size limit, ulimit -f, is "
                             "16384 bytes)"),
                  std::string::npos)
            << r.err;
        EXPECT_TRUE(slurp(path(out)) == "old") << out;
        EXPECT_EQ(listing(), std::vector<std::string>({"layer.png", out})) << out;
        ::unlink(path(out).c_str());
    }
}

// ---- resource limits -------------------------------------------------------------------------

// Under an address-space limit far above what a page needs, a run of many threads goes through:
// the tool reserves one malloc arena and small thread stacks, not 64 MiB and 8 MiB for each.
TEST_F(Hostile, AnAddressSpaceLimitDoesNotFailTheRun) {
    if (kSanitized) GTEST_SKIP() << "sanitizers reserve far more address space than any limit";
    testing_support::write_png(path("layer.png"), noise(2000, 1500, 8));
    testing_support::write_png(path("base.png"), noise(2000, 1500, 9));
    ASSERT_EQ(run({"--threads", "1", "--base", path("base.png"), path("layer.png"), path("ref.png")}).status, 0);
    for (long limit_mb : {256, 128}) {
        ChildSetup s;
        s.address_space_kb = limit_mb * 1024;
        const Outcome r = run(
            {"-v", "--threads", "16", "--base", path("base.png"), path("layer.png"), path("out.png")}, s);
        EXPECT_EQ(r.status, 0) << limit_mb << " MB: " << r.err;
        EXPECT_EQ(r.err.find("note:"), std::string::npos) << limit_mb << " MB: all 16 start: " << r.err;
        EXPECT_EQ(testing_support::png_difference(path("out.png"), path("ref.png")), "") << limit_mb << " MB";
        ::unlink(path("out.png").c_str());
    }
}

// A thread the system will not start leaves the run with the threads it has: the same bytes,
// and a note under -v. The limit is on the number of processes of a user, which root is not
// held to: the tool runs as another user (when the test is root), in a user namespace of its
// own where it is that user's only process, so that no other process on the machine (another
// run of these tests) counts against the limit. util-linux's unshare and prlimit set that up: a
// sanitized test's child has the sanitizer's thread, and a process of two threads cannot enter
// a user namespace.
TEST_F(Hostile, ThreadsThatCannotStartAreDoneWithout) {
    ASSERT_EQ(::chmod(dir_.c_str(), 0777), 0);
    // Big enough that the readers are still at work while the workers start.
    testing_support::write_png(path("layer.png"), noise(2000, 1500, 10));
    testing_support::write_png(path("base.png"), noise(2000, 1500, 11));
    ASSERT_EQ(run({"--threads", "1", "--base", path("base.png"), path("layer.png"), path("ref.png")}).status, 0);
    ChildSetup s;
    if (::geteuid() == 0) s.uid = s.gid = testing_support::own_user_id();
    // The main thread, two readers and two workers; the other six do not start. The limit is
    // set inside: the namespace keeps the one its creator had for the user as a whole.
    s.through = {"/usr/bin/unshare", "--map-root-user", "--", "/usr/bin/prlimit", "--nproc=5:5", "--"};
    const Outcome r = run({"-v", "--threads", "8", "--base", path("base.png"), path("layer.png"),
                           path("out.png")},
                          s);
    if (r.err.rfind("unshare: ", 0) == 0) GTEST_SKIP() << "no user namespace here: " << r.err;
    ASSERT_EQ(r.status, 0) << r.err;
    // Two workers here; one where a sanitizer's own thread counts against the limit too.
    const auto at = r.err.find("out.png: note: composited with ");
    ASSERT_NE(at, std::string::npos) << r.err;
    const int workers = std::atoi(r.err.c_str() + at + 31);
    EXPECT_TRUE(workers >= 1 && workers <= 2) << r.err;
    EXPECT_NE(r.err.find(" of 8 threads: the system would start no more", at), std::string::npos) << r.err;
    EXPECT_EQ(testing_support::png_difference(path("out.png"), path("ref.png")), "");
}

// Where the system starts no thread at all, the page is still rendered, every band on the
// main thread: the same pixels, and a note under -v. So is a batch: its pages one at a time,
// each on the main thread. Set up as above, with the main thread the user's only process.
TEST_F(Hostile, NoThreadAtAllRendersOnTheMainThread) {
    if (kSanitized) GTEST_SKIP() << "a sanitizer's own thread is the one the limit allows";
    ASSERT_EQ(::chmod(dir_.c_str(), 0777), 0);
    testing_support::write_png(path("layer.png"), noise(700, 300, 12));
    testing_support::write_png(path("base.png"), noise(700, 300, 13));
    ASSERT_EQ(run({"--threads", "2", "--base", path("base.png"), path("layer.png"), path("ref.png")}).status, 0);
    ChildSetup s;
    if (::geteuid() == 0) s.uid = s.gid = testing_support::own_user_id();
    s.through = {"/usr/bin/unshare", "--map-root-user", "--", "/usr/bin/prlimit", "--nproc=1:1", "--"};
    const Outcome r = run({"-v", "--threads", "4", "--base", path("base.png"), path("layer.png"),
                           path("out.png")},
                          s);
    if (r.err.rfind("unshare: ", 0) == 0) GTEST_SKIP() << "no user namespace here: " << r.err;
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("out.png: note: composited on one thread: the system would start none "
                         "for the page ("),
              std::string::npos)
        << r.err;
    EXPECT_EQ(testing_support::png_difference(path("out.png"), path("ref.png")), "");

    ASSERT_EQ(::mkdir(path("batch").c_str(), 0777), 0);
    ASSERT_EQ(::chmod(path("batch").c_str(), 0777), 0);
    const Outcome b = run({"-v", "--base", path("base.png"), "--out-dir", path("batch"),
                           path("layer.png")},
                          s);
    ASSERT_EQ(b.status, 0) << b.err;
    EXPECT_NE(b.err.find("note: pages rendered one at a time: the system would start no thread"),
              std::string::npos)
        << b.err;
    EXPECT_EQ(testing_support::png_difference(path("batch/layer.png"), path("ref.png")), "");
}
