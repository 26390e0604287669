// dotw-preview against hostile files and hostile surroundings: inputs generated here whose
// claims far exceed what they hold, redirected and closed standard streams, links planted in
// shared folders, signals and resource limits. Each run is a child process whose peak memory
// is read back with wait4.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <png.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <tiffio.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "support/png_fixtures.hpp"
#include "support/rng.hpp"

namespace {

using testing_support::slurp;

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

void spill(const std::string& file, const std::string& bytes) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

// ---- PNG made chunk by chunk ----------------------------------------------------------------

std::string be32(std::uint32_t v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }

std::string chunk(const std::string& type, const std::string& data) {
    std::string out = be32(std::uint32_t(data.size())) + type + data;
    uLong crc = crc32(0, reinterpret_cast<const Bytef*>(type.data()), 4);
    crc = crc32(crc, reinterpret_cast<const Bytef*>(data.data()), uInt(data.size()));
    return out + be32(std::uint32_t(crc));
}

const std::string kSignature("\x89PNG\r\n\x1a\n", 8);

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
        png_set_PLTE(png, info, palette, std::min(5, 1 << depth));
        if (with_trns) png_set_tRNS(png, info, alpha, 3, nullptr);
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

struct Outcome {
    int status = -1;  // exit status, -1 when ended by a signal
    int signal = 0;
    long peak_kb = 0;  // the child's peak resident memory
    std::string out, err;
};

// How the child is set up before it becomes the tool.
struct ChildSetup {
    std::string stdin_file = "/dev/null";
    std::string stdout_file;  // "" → a file of the test's, read back into `out`
    int stdout_flags = O_WRONLY | O_CREAT | O_TRUNC;
    std::vector<int> close_fds;  // descriptors closed before the tool starts
    long address_space_kb = 0;   // RLIMIT_AS
    long file_size_bytes = 0;    // RLIMIT_FSIZE
    std::vector<int> ignored;    // signals the tool inherits as ignored
    std::function<void()> in_child;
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
        std::vector<std::string> store{DOTW_PREVIEW_PATH};
        store.insert(store.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : store) argv.push_back(a.data());
        argv.push_back(nullptr);
        const std::string out = s.stdout_file.empty() ? path(".out") : s.stdout_file;
        const std::string err = path(".err");
        const pid_t pid = ::fork();
        if (pid != 0) return pid;
        if (::chdir(dir_.c_str()) != 0) ::_exit(126);
        const int in = ::open(s.stdin_file.c_str(), O_RDONLY);
        const int o = ::open(out.c_str(), s.stdout_flags, 0644);
        const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || o < 0 || e < 0) ::_exit(125);
        ::dup2(in, 0), ::dup2(o, 1), ::dup2(e, 2);
        for (int fd : {in, o, e})
            if (fd > 2) ::close(fd);
        for (int fd : s.close_fds) ::close(fd);
        if (s.address_space_kb > 0) {
            const rlimit rl{rlim_t(s.address_space_kb) * 1024, rlim_t(s.address_space_kb) * 1024};
            ::setrlimit(RLIMIT_AS, &rl);
        }
        if (s.file_size_bytes > 0) {
            const rlimit rl{rlim_t(s.file_size_bytes), rlim_t(s.file_size_bytes)};
            ::setrlimit(RLIMIT_FSIZE, &rl);
        }
        for (int sig : s.ignored) ::signal(sig, SIG_IGN);
        if (s.in_child) s.in_child();
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }

    Outcome wait_for(pid_t pid, const ChildSetup& s) {
        int status = 0;
        rusage usage{};
        Outcome r;
        if (::wait4(pid, &status, 0, &usage) != pid) return r;
        if (WIFEXITED(status)) r.status = WEXITSTATUS(status);
        if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
        r.peak_kb = usage.ru_maxrss;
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
        std::vector<std::string> names;
        FILE* ls = popen(("ls -A '" + (folder.empty() ? dir_ : folder) + "'").c_str(), "r");
        std::array<char, 512> line{};
        while (ls && fgets(line.data(), int(line.size()), ls)) {
            std::string n = line.data();
            n.erase(n.find_last_not_of('\n') + 1);
            if (n != ".out" && n != ".err") names.push_back(n);
        }
        if (ls) pclose(ls);
        std::sort(names.begin(), names.end());
        return names;
    }

    std::string dir_;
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
