// dotw-preview against hostile files and hostile surroundings: inputs generated here whose
// claims far exceed what they hold, redirected and closed standard streams, links planted in
// shared folders, signals and resource limits. Each run is a child process whose peak memory
// is read back with wait4.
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

namespace {

using testing_support::be32;
using testing_support::chunk;
using testing_support::kSignature;
using testing_support::slurp;
using testing_support::spill;

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define DOTW_HOSTILE_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(DOTW_HOSTILE_SANITIZED)
constexpr bool kSanitized = true;  // shadow memory: peaks and address limits say nothing
#else
constexpr bool kSanitized = false;
#endif

// ---- PNG made chunk by chunk ----------------------------------------------------------------

std::string ihdr(std::uint32_t w, std::uint32_t h, int depth, int colour, bool interlaced) {
    return chunk("IHDR", be32(w) + be32(h) + char(depth) + char(colour) + '\0' + '\0' +
                             char(interlaced ? 1 : 0));
}

std::string deflated(const std::string& raw) {
    std::string out(compressBound(uLong(raw.size())), '\0');
    uLongf n = uLongf(out.size());
    compress2(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(raw.data()),
              uLong(raw.size()), 9);
    out.resize(n);
    return out;
}

// The filtered rows of an Adam7 picture whose stored rows are all `row_byte`, `bits` a pixel.
std::string adam7_rows(std::uint32_t w, std::uint32_t h, int bits, char row_byte) {
    static const int pass[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                   {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
    std::string raw;
    for (const auto& p : pass) {
        const std::uint32_t pw = (w - std::uint32_t(p[0]) + std::uint32_t(p[2]) - 1) / std::uint32_t(p[2]);
        const std::uint32_t ph = (h - std::uint32_t(p[1]) + std::uint32_t(p[3]) - 1) / std::uint32_t(p[3]);
        if (pw == 0 || ph == 0) continue;
        const std::string row = '\0' + std::string((pw * std::uint32_t(bits) + 7) / 8, row_byte);
        for (std::uint32_t y = 0; y < ph; ++y) raw += row;
    }
    return raw;
}

// A PNG of the given stored rows, written by libpng; palettes have five entries (fewer at low
// depths; rows may index past them) and tRNS, when asked for, three alpha values or the given colour.
void write_stored_png(const std::string& file, int w, int h, int depth, int colour,
                      bool interlaced, const std::vector<std::uint8_t>& rows, bool with_trns,
                      png_color_16 trns) {
    FILE* fp = std::fopen(file.c_str(), "wb");
    ASSERT_NE(fp, nullptr);
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    ASSERT_EQ(setjmp(png_jmpbuf(png)), 0);
    png_init_io(png, fp);
    png_set_IHDR(png, info, png_uint_32(w), png_uint_32(h), depth, colour,
                 interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_color palette[5] = {{9, 8, 7}, {200, 100, 50}, {0, 255, 0}, {255, 255, 255}, {1, 2, 3}};
    png_byte alpha[3] = {0, 128, 77};
    if (colour == PNG_COLOR_TYPE_PALETTE) {
        png_set_check_for_invalid_index(png, 0);  // indexes past the palette: black, opaque
        const int entries = std::min(5, 1 << depth);
        png_set_PLTE(png, info, palette, entries);
        if (with_trns) png_set_tRNS(png, info, alpha, std::min(3, entries), nullptr);
    } else if (with_trns) {
        png_set_tRNS(png, info, nullptr, 0, &trns);
    }
    png_write_info(png, info);
    const std::size_t row_bytes = rows.size() / std::size_t(h);
    std::vector<png_bytep> pointers;
    for (int y = 0; y < h; ++y)
        pointers.push_back(const_cast<png_bytep>(rows.data()) + std::size_t(y) * row_bytes);
    png_write_image(png, pointers.data());
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    std::fclose(fp);
}

// ---- running the tool -----------------------------------------------------------------------

struct Outcome : testing_support::Outcome {
    std::string out, err;
};

// How the child is set up before it becomes the tool: the shared runner's, but standard
// output "" is a file of the test's, read back into `out`; and the programs, if any, that the
// tool is started through (each runs the next).
struct ChildSetup : testing_support::ChildSetup {
    ChildSetup() { stdout_file.clear(); }
    std::vector<std::string> through;
};

class Hostile : public testing::Test {
   protected:
    void SetUp() override {
        char pattern[] = "/tmp/dotw-hostile-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        EXPECT_EQ(std::system(("rm -rf '" + dir_ + "'").c_str()), 0);
    }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }

    pid_t start(const std::vector<std::string>& args, const ChildSetup& s) {
        // Another user may not reach the build tree: then a copy of the tool and plug-in.
        std::vector<std::string> argv = s.through;
        const std::vector<std::string> tool =
            testing_support::tool_command(DOTW_PREVIEW_PATH, DOTW_PLUGIN_PATH, s.uid, copy_);
        if (tool.empty()) return -1;
        argv.insert(argv.end(), tool.begin(), tool.end());
        argv.insert(argv.end(), args.begin(), args.end());
        testing_support::ChildSetup child = s;
        child.folder = dir_;
        if (child.stdout_file.empty()) child.stdout_file = path(".out");
        child.stderr_file = path(".err");
        return testing_support::start_program(argv, child);
    }

    Outcome wait_for(pid_t pid, const ChildSetup& s) {
        Outcome r;
        static_cast<testing_support::Outcome&>(r) = testing_support::wait_program(pid);
        if (s.stdout_file.empty()) r.out = slurp(path(".out"));
        r.err = slurp(path(".err"));
        ::unlink(path(".out").c_str());
        ::unlink(path(".err").c_str());
        return r;
    }

    Outcome run(const std::vector<std::string>& args, const ChildSetup& s = {}) {
        return wait_for(start(args, s), s);
    }

    // Names in the test folder, hidden ones included, but not the runner's own.
    std::vector<std::string> listing(const std::string& folder = "") {
        return testing_support::names_in(folder.empty() ? dir_ : folder, {".out", ".err"});
    }

    std::string dir_;
    std::unique_ptr<testing_support::ReachableCopy> copy_;  // for the runs as another user
};

}  // namespace

// ---- inputs whose claims exceed what they hold --------------------------------------------

// Each file is a few bytes to a few kilobytes that claims far more. The tool ends as the
// table says, with one line naming the file, writes nothing, and stays within the memory
// bound (the resident peak of the whole process, libraries and threads included).
TEST_F(Hostile, SmallFilesThatClaimMuchStayWithinTheirMemoryBound) {
    const std::string header = kSignature + ihdr(64, 64, 8, 6, false);
    auto claiming = [&](const char* type) {
        return header + be32(0x7FFFFFFFu) + type + "abcdefghi";  // claims 2 GiB, holds 9 bytes
    };
    const std::string interlaced_1bit =
        kSignature + ihdr(16384, 16384, 1, 0, true) +
        chunk("IDAT", deflated(adam7_rows(16384, 16384, 1, char(0x55)))) + chunk("IEND", "");
    struct Case {
        const char* name;
        std::string bytes;
        int exit;
        const char* says;
        long bound_mb;
    };
    const std::vector<Case> cases = {
        {"tEXt claiming 2 GiB", claiming("tEXt"), 1, "truncated", 100},
        {"zTXt claiming 2 GiB", claiming("zTXt"), 1, "truncated", 100},
        {"iTXt claiming 2 GiB", claiming("iTXt"), 1, "truncated", 100},
        {"iCCP claiming 2 GiB", claiming("iCCP"), 1, "truncated", 100},
        {"sPLT claiming 2 GiB", claiming("sPLT"), 1, "truncated", 100},
        {"interlaced 16384 x 16384 1-bit grey", interlaced_1bit, 0, "", 256},
    };
    for (const auto& c : cases) {
        spill(path("in.png"), c.bytes);
        const Outcome r = run({"--threads", "2", path("in.png"), path("out.png")});
        EXPECT_EQ(r.status, c.exit) << c.name << ": " << r.err;
        if (c.exit != 0) {
            EXPECT_NE(r.err.find(path("in.png") + ": " + c.says), std::string::npos)
                << c.name << ": " << r.err;
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.name << ": " << r.err;
            EXPECT_EQ(listing(), std::vector<std::string>({"in.png"})) << c.name;
        }
        if (!kSanitized) {
            EXPECT_LE(r.peak_kb, c.bound_mb * 1024) << c.name << ": peak " << r.peak_kb << " KB";
        }
        ::unlink(path("out.png").c_str());
    }
}

// An interlaced picture, put together in its stored packing, reads as exactly the same pixels
// as the same rows stored plainly, in every colour type and depth, with and without tRNS. The
// picture is the base under a transparent layer, so the output is its pixels as the tool read
// them.
TEST_F(Hostile, InterlacedPngsReadAsTheirPlainTwins) {
    struct Form {
        int colour, depth;
        bool trns;
    };
    const std::vector<Form> forms = {
        {PNG_COLOR_TYPE_GRAY, 1, false},      {PNG_COLOR_TYPE_GRAY, 2, true},
        {PNG_COLOR_TYPE_GRAY, 4, false},      {PNG_COLOR_TYPE_GRAY, 8, true},
        {PNG_COLOR_TYPE_GRAY, 16, true},      {PNG_COLOR_TYPE_GRAY_ALPHA, 8, false},
        {PNG_COLOR_TYPE_GRAY_ALPHA, 16, false}, {PNG_COLOR_TYPE_RGB, 8, true},
        {PNG_COLOR_TYPE_RGB, 16, true},       {PNG_COLOR_TYPE_RGB_ALPHA, 8, false},
        {PNG_COLOR_TYPE_RGB_ALPHA, 16, false}, {PNG_COLOR_TYPE_PALETTE, 1, true},
        {PNG_COLOR_TYPE_PALETTE, 2, false},   {PNG_COLOR_TYPE_PALETTE, 4, true},
        {PNG_COLOR_TYPE_PALETTE, 8, true},
    };
    const int w = 37, h = 29;  // not a multiple of any pass's step
    {
        std::vector<std::uint8_t> clear(std::size_t(w) * h * 4, 0);
        testing_support::write_png(path("clear.png"), {w, h, clear});
    }
    testing_support::Rng rng(18);
    for (const Form& f : forms) {
        const int channels = f.colour == PNG_COLOR_TYPE_GRAY || f.colour == PNG_COLOR_TYPE_PALETTE ? 1
                             : f.colour == PNG_COLOR_TYPE_GRAY_ALPHA                             ? 2
                             : f.colour == PNG_COLOR_TYPE_RGB                                    ? 3
                                                                                                 : 4;
        const std::size_t row_bytes = (std::size_t(w) * channels * f.depth + 7) / 8;
        std::vector<std::uint8_t> rows(row_bytes * h);
        rng.fill(rows);
        if (f.colour == PNG_COLOR_TYPE_PALETTE && f.depth == 8)
            for (auto& b : rows) b = std::uint8_t(b % 7);  // a few indexes past the palette too
        // Some pixels equal to the transparent colour, so that tRNS matters.
        png_color_16 trns{};
        trns.gray = std::uint16_t(f.depth == 16 ? (rows[0] << 8 | rows[1]) : f.depth == 8 ? rows[0] : 1);
        if (f.colour == PNG_COLOR_TYPE_RGB) {
            const std::size_t s = f.depth / 8;
            auto at = [&](std::size_t i) {
                return std::uint16_t(s == 2 ? (rows[2 * i] << 8 | rows[2 * i + 1]) : rows[i]);
            };
            trns.red = at(0), trns.green = at(1), trns.blue = at(2);
            for (std::size_t y = 1; y < std::size_t(h); y += 3)
                std::copy(rows.begin(), rows.begin() + std::ptrdiff_t(3 * s),
                          rows.begin() + std::ptrdiff_t(y * row_bytes));
        }
        for (const bool interlaced : {false, true}) {
            write_stored_png(path(interlaced ? "i.png" : "p.png"), w, h, f.depth, f.colour,
                             interlaced, rows, f.trns, trns);
        }
        const std::string name = "colour type " + std::to_string(f.colour) + ", " +
                                 std::to_string(f.depth) + " bits" + (f.trns ? ", tRNS" : "");
        const Outcome plain = run({"--base", path("p.png"), path("clear.png"), path("p-out.png")});
        const Outcome inter = run({"--base", path("i.png"), path("clear.png"), path("i-out.png")});
        ASSERT_EQ(plain.status, 0) << name << ": " << plain.err;
        ASSERT_EQ(inter.status, 0) << name << ": " << inter.err;
        EXPECT_TRUE(slurp(path("p-out.png")) == slurp(path("i-out.png"))) << name;
    }
}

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
        EXPECT_TRUE(slurp(path("out.png")) == slurp(path("ref.png"))) << closed.front();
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

// ---- TIFF layouts, cut data, big outputs -------------------------------------------------------

namespace {

struct TiffLayout {
    int bits = 8, samples = 4;
    int compression = COMPRESSION_ADOBE_DEFLATE;
    std::uint32_t rows_per_strip = 0;  // 0: the whole picture in one strip
    bool tiled = false;
    std::uint16_t photometric = PHOTOMETRIC_RGB;
    int predictor = PREDICTOR_NONE;
    bool big_endian = false;
};

// A smooth picture with some noise in every channel, alpha varying where there is one.
void write_layout(const std::string& file, int w, int h, const TiffLayout& l) {
    TIFF* t = TIFFOpen(file.c_str(), l.big_endian ? "wb" : "wl");
    ASSERT_NE(t, nullptr);
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, std::uint32_t(w));
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, std::uint32_t(h));
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, l.bits);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, l.samples);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, l.photometric);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_COMPRESSION, l.compression);
    if (l.predictor != PREDICTOR_NONE) TIFFSetField(t, TIFFTAG_PREDICTOR, l.predictor);
    if (l.samples == 4) {
        const std::uint16_t extra = EXTRASAMPLE_UNASSALPHA;
        TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, &extra);
    }
    if (l.compression == COMPRESSION_JPEG) TIFFSetField(t, TIFFTAG_JPEGQUALITY, 90);
    const std::size_t row_bytes = (std::size_t(w) * l.samples * l.bits + 7) / 8;
    testing_support::Rng rng(7);
    auto sample = [&](int x, int y, int c) -> unsigned {
        const unsigned base = unsigned(x * 3 + y * 5 + c * 40) % 256u;
        return l.bits == 1 ? ((x / 3 + y / 2) & 1) : (base * 257u + rng.below(256)) >> (16 - l.bits);
    };
    auto fill_row = [&](int y, std::uint8_t* row) {
        std::memset(row, 0, row_bytes);
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < l.samples; ++c) {
                const unsigned v = sample(x, y, c);
                const std::size_t i = std::size_t(x) * l.samples + std::size_t(c);
                if (l.bits == 16) {
                    const std::uint16_t s16 = std::uint16_t(v);
                    std::memcpy(row + i * 2, &s16, 2);
                } else if (l.bits == 8) {
                    row[i] = std::uint8_t(v);
                } else if (v) {
                    row[i / 8] = std::uint8_t(row[i / 8] | (0x80u >> (i % 8)));
                }
            }
    };
    if (l.tiled) {
        TIFFSetField(t, TIFFTAG_TILEWIDTH, 256);
        TIFFSetField(t, TIFFTAG_TILELENGTH, 256);
        std::vector<std::uint8_t> rows(row_bytes * std::size_t(h));
        for (int y = 0; y < h; ++y) fill_row(y, rows.data() + std::size_t(y) * row_bytes);
        const std::size_t px = std::size_t(l.samples) * std::size_t(l.bits / 8);
        std::vector<std::uint8_t> tile(256 * 256 * px);
        for (int ty = 0; ty < h; ty += 256)
            for (int tx = 0; tx < w; tx += 256) {
                std::fill(tile.begin(), tile.end(), 0);
                for (int y = ty; y < std::min(h, ty + 256); ++y)
                    for (int x = tx; x < std::min(w, tx + 256); ++x)
                        std::memcpy(&tile[(std::size_t(y - ty) * 256 + std::size_t(x - tx)) * px],
                                    &rows[std::size_t(y) * row_bytes + std::size_t(x) * px], px);
                ASSERT_GE(TIFFWriteTile(t, tile.data(), std::uint32_t(tx), std::uint32_t(ty), 0, 0), 0);
            }
    } else {
        TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, l.rows_per_strip ? l.rows_per_strip : std::uint32_t(h));
        std::vector<std::uint8_t> row(row_bytes);
        for (int y = 0; y < h; ++y) {
            fill_row(y, row.data());
            ASSERT_GE(TIFFWriteScanline(t, row.data(), std::uint32_t(y), 0), 0);
        }
    }
    TIFFClose(t);
}

std::uint32_t le32(const std::string& b, std::size_t at) {
    return std::uint32_t(std::uint8_t(b[at])) | std::uint32_t(std::uint8_t(b[at + 1])) << 8 |
           std::uint32_t(std::uint8_t(b[at + 2])) << 16 | std::uint32_t(std::uint8_t(b[at + 3])) << 24;
}

// A little-endian TIFF of one strip whose StripByteCounts is made to say `keep` of the strip's
// bytes: the picture data breaks off there, whatever the codec.
std::string cut_strip(std::string tiff, double keep) {
    const std::size_t ifd = le32(tiff, 4);
    const unsigned entries = unsigned(std::uint8_t(tiff[ifd])) | unsigned(std::uint8_t(tiff[ifd + 1])) << 8;
    for (unsigned i = 0; i < entries; ++i) {
        const std::size_t e = ifd + 2 + i * 12u;
        const unsigned tag = unsigned(std::uint8_t(tiff[e])) | unsigned(std::uint8_t(tiff[e + 1])) << 8;
        if (tag != 279) continue;
        const std::uint32_t n = std::uint32_t(le32(tiff, e + 8) * keep);
        for (int k = 0; k < 4; ++k) tiff[e + 8 + std::size_t(k)] = char((n >> (8 * k)) & 0xFF);
    }
    return tiff;
}

}  // namespace

// The same pixels whatever the strip layout: one strip of the whole page, strips of 64 rows,
// tiles; 8 and 16 bits, with and without the predictor, either byte order. One strip of a page
// is read a row at a time, within a budget far smaller than the strip, compressed or not.
TEST_F(Hostile, TiffsOfAnyStripLayoutReadAlikeInBoundedMemory) {
    const int w = 3000, h = 2000;  // 16-bit RGBA in one strip: 48 MB
    {
        std::vector<std::uint8_t> clear(std::size_t(w) * h * 4, 0);
        testing_support::write_png(path("clear.png"), {w, h, clear});
    }
    struct Case {
        const char* name;
        TiffLayout layout;
        const char* same_as;  // "" for the first of a group
    };
    const std::vector<Case> cases = {
        {"rgba8-strips", {8, 4, COMPRESSION_ADOBE_DEFLATE, 64}, ""},
        {"rgba8-one-strip", {8, 4, COMPRESSION_ADOBE_DEFLATE, 0}, "rgba8-strips"},
        {"rgba8-one-strip-lzw", {8, 4, COMPRESSION_LZW, 0}, "rgba8-strips"},
        {"rgba16-strips", {16, 4, COMPRESSION_ADOBE_DEFLATE, 64}, ""},
        {"rgba16-one-strip", {16, 4, COMPRESSION_ADOBE_DEFLATE, 0}, "rgba16-strips"},
        {"rgba16-one-strip-predictor",
         {16, 4, COMPRESSION_ADOBE_DEFLATE, 0, false, PHOTOMETRIC_RGB, PREDICTOR_HORIZONTAL},
         "rgba16-strips"},
        {"rgba16-one-strip-big-endian",
         {16, 4, COMPRESSION_ADOBE_DEFLATE, 0, false, PHOTOMETRIC_RGB, PREDICTOR_HORIZONTAL, true},
         "rgba16-strips"},
        {"rgba8-one-strip-predictor",
         {8, 4, COMPRESSION_ADOBE_DEFLATE, 0, false, PHOTOMETRIC_RGB, PREDICTOR_HORIZONTAL},
         "rgba8-strips"},
        {"rgb16-strips", {16, 3, COMPRESSION_ADOBE_DEFLATE, 16}, ""},
        {"rgb16-one-strip", {16, 3, COMPRESSION_ADOBE_DEFLATE, 0}, "rgb16-strips"},
        {"rgb16-tiled", {16, 3, COMPRESSION_ADOBE_DEFLATE, 0, true}, "rgb16-strips"},
        {"grey16-one-strip", {16, 1, COMPRESSION_NONE, 0, false, PHOTOMETRIC_MINISBLACK}, ""},
        {"grey16-strips", {16, 1, COMPRESSION_ADOBE_DEFLATE, 8, false, PHOTOMETRIC_MINISBLACK},
         "grey16-one-strip"},
    };
    for (const auto& c : cases) {
        write_layout(path(std::string(c.name) + ".tif"), w, h, c.layout);
        const Outcome r = run({"--max-memory", "16M", "--base", path(std::string(c.name) + ".tif"),
                               path("clear.png"), path(std::string(c.name) + ".png")});
        ASSERT_EQ(r.status, 0) << c.name << ": " << r.err;
        if (!kSanitized) {
            EXPECT_LE(r.peak_kb, 40 * 1024) << c.name << ": peak " << r.peak_kb << " KB";
        }
        if (*c.same_as) {
            EXPECT_TRUE(slurp(path(std::string(c.name) + ".png")) ==
                        slurp(path(std::string(c.same_as) + ".png")))
                << c.name << " and " << c.same_as;
        }
        ::unlink(path(std::string(c.name) + ".tif").c_str());
    }
}

// Picture data that breaks off is a failure, not white rows: Group 3 and 4, LZW, Deflate and
// JPEG strips cut short end the page with exit 1 and no output, on their own and in a batch.
// A harmless oddity (a tag libtiff does not know) stays harmless.
TEST_F(Hostile, CutTiffDataIsAFailure) {
    struct Case {
        const char* name;
        TiffLayout layout;
    };
    const std::vector<Case> cases = {
        {"Group 4", {1, 1, COMPRESSION_CCITTFAX4, 0, false, PHOTOMETRIC_MINISWHITE}},
        {"Group 3", {1, 1, COMPRESSION_CCITTFAX3, 0, false, PHOTOMETRIC_MINISWHITE}},
        {"LZW", {8, 3, COMPRESSION_LZW, 0}},
        {"Deflate", {8, 3, COMPRESSION_ADOBE_DEFLATE, 0}},
        {"JPEG", {8, 3, COMPRESSION_JPEG, 0}},
    };
    ::mkdir(path("out").c_str(), 0755);
    for (const auto& c : cases) {
        write_layout(path("whole.tif"), 640, 480, c.layout);
        const Outcome whole = run({path("whole.tif"), path("whole.png")});
        ASSERT_EQ(whole.status, 0) << c.name << ": " << whole.err;
        EXPECT_EQ(whole.err, "") << c.name;
        spill(path("cut.tif"), cut_strip(slurp(path("whole.tif")), 0.5));
        const Outcome r = run({path("cut.tif"), path("cut.png")});
        EXPECT_EQ(r.status, 1) << c.name << ": " << r.err;
        EXPECT_EQ(r.err.rfind("dotw-preview: " + path("cut.tif") + ": ", 0), 0u) << c.name << ": " << r.err;
        EXPECT_NE(r.err.find("truncated"), std::string::npos) << c.name << ": " << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.name << ": " << r.err;
        // In a batch the cut page fails and the whole one is written.
        const Outcome b = run({"--out-dir", path("out"), path("cut.tif"), path("whole.tif")});
        EXPECT_EQ(b.status, 1) << c.name << ": " << b.err;
        EXPECT_EQ(listing(path("out")), std::vector<std::string>({"whole.png"})) << c.name;
        ::unlink(path("out/whole.png").c_str());
        EXPECT_EQ(listing(), std::vector<std::string>({"cut.tif", "out", "whole.png", "whole.tif"}))
            << c.name;
        ::unlink(path("whole.png").c_str());
    }
    // A private tag: libtiff warns that it does not know it; the picture is whole.
    write_layout(path("whole.tif"), 64, 64, {8, 3, COMPRESSION_LZW, 0});
    {
        TIFF* t = TIFFOpen(path("whole.tif").c_str(), "r+");
        ASSERT_NE(t, nullptr);
        static const TIFFFieldInfo private_tag[] = {
            {65000, 1, 1, TIFF_ASCII, FIELD_CUSTOM, 1, 0, const_cast<char*>("Private")}};
        TIFFMergeFieldInfo(t, private_tag, 1);
        TIFFSetField(t, 65000, "private data");
        TIFFRewriteDirectory(t);
        TIFFClose(t);
    }
    const Outcome ok = run({path("whole.tif"), path("whole.png")});
    EXPECT_EQ(ok.status, 0) << ok.err;
    EXPECT_EQ(ok.err, "");
}

// A wide 1-bit page goes out as Group 4 in strips of at most 1 MiB of bits (one strip of the
// whole page would make libtiff hold it all at once), and reads back whole.
TEST_F(Hostile, BigOneBitTiffsAreWrittenInBoundedStrips) {
    const int w = 65536, h = 1000;
    // Grey stripes of a 1-bit layer: black and white dots only, so the result is 1-bit.
    const std::string raw = [&] {
        std::string rows;
        const std::string row = '\0' + std::string(std::size_t(w) / 8, char(0x66));
        for (int y = 0; y < h; ++y) rows += row;
        return rows;
    }();
    spill(path("wide.png"),
          kSignature + ihdr(w, h, 1, 0, false) + chunk("IDAT", deflated(raw)) + chunk("IEND", ""));
    const Outcome r = run({"--threads", "2", path("wide.png"), path("wide.tif")});
    ASSERT_EQ(r.status, 0) << r.err;
    TIFF* t = TIFFOpen(path("wide.tif").c_str(), "r");
    ASSERT_NE(t, nullptr);
    std::uint16_t compression = 0, bits = 0;
    std::uint32_t rows_per_strip = 0;
    TIFFGetField(t, TIFFTAG_COMPRESSION, &compression);
    TIFFGetField(t, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetField(t, TIFFTAG_ROWSPERSTRIP, &rows_per_strip);
    EXPECT_EQ(compression, COMPRESSION_CCITTFAX4);
    EXPECT_EQ(bits, 1);
    EXPECT_GE(rows_per_strip, 64u);
    EXPECT_LE(std::size_t(rows_per_strip) * (w / 8), std::size_t(1) << 20);
    EXPECT_EQ(TIFFNumberOfStrips(t), (std::uint32_t(h) + rows_per_strip - 1) / rows_per_strip);
    std::vector<std::uint8_t> line(std::size_t(TIFFScanlineSize(t)));
    bool read_all = true;
    for (int y = 0; y < h && read_all; ++y) read_all = TIFFReadScanline(t, line.data(), std::uint32_t(y), 0) >= 0;
    EXPECT_TRUE(read_all);
    TIFFClose(t);
}

// The budget: a picture that needs more than --max-memory is refused before anything big is
// allocated, with its need and the budget in the message; sizes are parsed as people write them.
TEST_F(Hostile, TheMemoryBudgetIsOneLimitForEveryClaim) {
    spill(path("interlaced.png"), kSignature + ihdr(16384, 16384, 1, 0, true) +
                                      chunk("IDAT", deflated(adam7_rows(16384, 16384, 1, char(0x55)))) +
                                      chunk("IEND", ""));
    const Outcome r = run({"--max-memory", "16M", path("interlaced.png"), path("out.png")});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("needs 32 MiB for its passes; the memory budget is 16 MiB (--max-memory)"),
              std::string::npos)
        << r.err;
    if (!kSanitized) {
        EXPECT_LE(r.peak_kb, 16 * 1024) << "peak " << r.peak_kb << " KB";
    }
    EXPECT_EQ(run({"--max-memory", "40m", path("interlaced.png"), path("out.png")}).status, 0);
    for (const char* bad : {"", "12", "lots", "1.5X", "-3G", "0.5K"}) {
        const Outcome u = run({"--max-memory", bad, path("interlaced.png"), path("bad.png")});
        EXPECT_EQ(u.status, 2) << "'" << bad << "'";
        EXPECT_NE(u.err.find("--max-memory is a size of 1M or more"), std::string::npos) << u.err;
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
        EXPECT_TRUE(slurp(path("out.png")) == slurp(path("ref.png"))) << limit_mb << " MB";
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
    if (::geteuid() == 0) s.uid = s.gid = 65534;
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
    EXPECT_TRUE(slurp(path("out.png")) == slurp(path("ref.png")));
}
