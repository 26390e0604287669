// dotw-preview end to end: fixtures made here, the tool run as a user runs it, its files and
// streams read back with libpng and libtiff.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <png.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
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
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/png_fixtures.hpp"
#include "support/rng.hpp"

namespace {

using testing_support::Picture;
using testing_support::PngFacts;
using testing_support::PngForm;
using testing_support::read_png_data;
using testing_support::read_png_file;
using testing_support::slurp;
using testing_support::write_png;

// GCC says so with macros of its own, clang through __has_feature.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define DOTW_TEST_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(DOTW_TEST_SANITIZED)
constexpr bool kSanitized = true;  // reserves far more address space than any limit allows
#else
constexpr bool kSanitized = false;
#endif

Picture uniform(int w, int h, std::array<std::uint8_t, 4> rgba) {
    Picture p{w, h, std::vector<std::uint8_t>(std::size_t(w) * h * 4)};
    for (std::size_t i = 0; i < p.rgba.size(); i += 4)
        for (std::size_t c = 0; c < 4; ++c) p.rgba[i + c] = rgba[c];
    return p;
}

Picture noise(int w, int h, std::uint64_t seed) {
    Picture p{w, h, std::vector<std::uint8_t>(std::size_t(w) * h * 4)};
    testing_support::Rng rng(seed);
    rng.fill(p.rgba);
    return p;
}

void spill(const std::string& file, const std::string& bytes) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

// ---- PNG fixtures, written with libpng or chunk by chunk -------------------------------
// A PNG put together chunk by chunk, for the damaged forms libpng would never write.
std::string chunk(const std::string& type, const std::string& data) {
    std::string out(4, '\0');
    const std::uint32_t n = std::uint32_t(data.size());
    out[0] = char(n >> 24), out[1] = char(n >> 16), out[2] = char(n >> 8), out[3] = char(n);
    out += type + data;
    uLong crc = crc32(0, reinterpret_cast<const Bytef*>(type.data()), 4);
    crc = crc32(crc, reinterpret_cast<const Bytef*>(data.data()), uInt(data.size()));
    for (int s = 24; s >= 0; s -= 8) out += char((crc >> s) & 0xFF);
    return out;
}

std::string be32(std::uint32_t v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }

std::string ihdr_rgba(std::uint32_t w, std::uint32_t h) {
    return chunk("IHDR", be32(w) + be32(h) + std::string("\x08\x06\x00\x00\x00", 5));
}

const std::string kSignature("\x89PNG\r\n\x1a\n", 8);

// The raw image data of an RGBA picture: filter byte 0 before each row, deflated.
std::string idat_data(const Picture& p) {
    std::string raw;
    for (int y = 0; y < p.height; ++y) {
        raw += '\0';
        raw.append(reinterpret_cast<const char*>(p.at(0, y)), std::size_t(p.width) * 4);
    }
    std::string out(compressBound(uLong(raw.size())), '\0');
    uLongf n = uLongf(out.size());
    compress(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(raw.data()),
             uLong(raw.size()));
    out.resize(n);
    return out;
}

// ---- TIFF fixtures and readers --------------------------------------------------------------

enum class TiffForm {
    rgba_deflate,
    rgb_lzw,
    grey,
    bilevel_g4,
    tiled_rgba,
    planar_rgb,
    rgb16,
    assoc_alpha
};

// The picture in the given TIFF layout. Forms without alpha take the colour only (the test's
// pictures are opaque there); the bilevel form thresholds red at 128.
void write_tiff(const std::string& file, const Picture& p, TiffForm form, float dpi = 0) {
    TIFF* t = TIFFOpen(file.c_str(), "w");
    ASSERT_NE(t, nullptr);
    const std::uint32_t w = std::uint32_t(p.width), h = std::uint32_t(p.height);
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
    if (dpi > 0) {
        TIFFSetField(t, TIFFTAG_XRESOLUTION, dpi);
        TIFFSetField(t, TIFFTAG_YRESOLUTION, dpi);
        TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    }
    int samples = 4, bits = 8;
    std::uint16_t extra = EXTRASAMPLE_UNASSALPHA;
    switch (form) {
        case TiffForm::rgba_deflate:
            TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
            break;
        case TiffForm::rgb_lzw:
            samples = 3;
            TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
            break;
        case TiffForm::grey:
            samples = 1;
            break;
        case TiffForm::bilevel_g4:
            samples = 1;
            bits = 1;
            TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
            break;
        case TiffForm::tiled_rgba:
            break;
        case TiffForm::planar_rgb:
            samples = 3;
            break;
        case TiffForm::rgb16:
            samples = 3;
            bits = 16;
            break;
        case TiffForm::assoc_alpha:
            extra = EXTRASAMPLE_ASSOCALPHA;
            break;
    }
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, bits);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, samples);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC,
                 samples >= 3 ? PHOTOMETRIC_RGB
                 : bits == 1  ? PHOTOMETRIC_MINISWHITE
                              : PHOTOMETRIC_MINISBLACK);
    if (samples == 4) TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, &extra);
    const bool planar = form == TiffForm::planar_rgb;
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, planar ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG);
    auto sample = [&](std::uint32_t x, std::uint32_t y, int c) -> unsigned {
        const std::uint8_t* s = p.at(int(x), int(y));
        if (form == TiffForm::assoc_alpha && c < 3) return (s[c] * s[3] + 127u) / 255u;
        return s[c];
    };
    if (form == TiffForm::tiled_rgba) {
        TIFFSetField(t, TIFFTAG_TILEWIDTH, 16u);
        TIFFSetField(t, TIFFTAG_TILELENGTH, 16u);
        std::vector<std::uint8_t> tile(16 * 16 * 4);
        for (std::uint32_t ty = 0; ty < h; ty += 16)
            for (std::uint32_t tx = 0; tx < w; tx += 16) {
                std::fill(tile.begin(), tile.end(), 0);
                for (std::uint32_t y = ty; y < std::min(h, ty + 16); ++y)
                    for (std::uint32_t x = tx; x < std::min(w, tx + 16); ++x)
                        for (int c = 0; c < 4; ++c)
                            tile[((y - ty) * 16 + (x - tx)) * 4 + c] =
                                std::uint8_t(sample(x, y, c));
                TIFFWriteTile(t, tile.data(), tx, ty, 0, 0);
            }
    } else {
        TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 7u);
        const std::size_t line = TIFFScanlineSize(t);
        std::vector<std::uint8_t> row(line);
        for (int plane = 0; plane < (planar ? 3 : 1); ++plane)
            for (std::uint32_t y = 0; y < h; ++y) {
                std::fill(row.begin(), row.end(), 0);
                for (std::uint32_t x = 0; x < w; ++x) {
                    if (bits == 1) {
                        if (p.at(int(x), int(y))[0] < 128)
                            row[x / 8] |= std::uint8_t(0x80 >> (x % 8));
                    } else if (planar) {
                        row[x] = std::uint8_t(sample(x, y, plane));
                    } else if (bits == 16) {
                        for (int c = 0; c < 3; ++c) {
                            const std::uint16_t v = std::uint16_t(sample(x, y, c) * 257u);
                            std::memcpy(&row[(x * 3 + c) * 2], &v, 2);
                        }
                    } else {
                        for (int c = 0; c < samples; ++c)
                            row[x * samples + c] = std::uint8_t(sample(x, y, samples == 1 ? 0 : c));
                    }
                }
                ASSERT_GE(TIFFWriteScanline(t, row.data(), y, std::uint16_t(plane)), 0);
            }
    }
    TIFFClose(t);
}

struct TiffFacts {
    bool ok = false;
    Picture picture;
    int bits = 0, samples = 0, compression = 0, photometric = 0;
    float x_dpi = 0, y_dpi = 0;
};

// The tool's own TIFF forms, read scanline by scanline: 8-bit RGBA or 1-bit min-is-white.
TiffFacts read_tiff(const std::string& file) {
    TiffFacts f;
    TIFF* t = TIFFOpen(file.c_str(), "r");
    if (!t) return f;
    std::uint32_t w = 0, h = 0;
    std::uint16_t bits = 0, samples = 0, compression = 0, photometric = 0;
    TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h);
    TIFFGetField(t, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetField(t, TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetField(t, TIFFTAG_COMPRESSION, &compression);
    TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &photometric);
    TIFFGetField(t, TIFFTAG_XRESOLUTION, &f.x_dpi);
    TIFFGetField(t, TIFFTAG_YRESOLUTION, &f.y_dpi);
    f.bits = bits, f.samples = samples, f.compression = compression, f.photometric = photometric;
    f.picture = uniform(int(w), int(h), {0, 0, 0, 0});
    std::vector<std::uint8_t> row(TIFFScanlineSize(t));
    bool ok = (bits == 8 && samples == 4) || (bits == 1 && samples == 1);
    for (std::uint32_t y = 0; ok && y < h; ++y) {
        ok = TIFFReadScanline(t, row.data(), y, 0) >= 0;
        for (std::uint32_t x = 0; ok && x < w; ++x) {
            std::uint8_t* o = f.picture.at(int(x), int(y));
            if (bits == 8) {
                std::memcpy(o, &row[x * 4], 4);
            } else {
                const bool black = (row[x / 8] >> (7 - x % 8)) & 1;
                o[0] = o[1] = o[2] = black ? 0 : 255;
                o[3] = 255;
            }
        }
    }
    TIFFClose(t);
    f.ok = ok;
    return f;
}

// ---- running the tool -----------------------------------------------------------------------

struct ToolRun {
    int status = -1;  // exit status, or -1 when killed
    int signal = 0;
    std::string out;  // standard output
    std::string err;  // standard error
};

class Preview : public testing::Test {
   protected:
    void SetUp() override {
        char pattern[] = "/tmp/dotw-preview-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        for (const auto& m : mounts_) ::umount2(m.c_str(), MNT_DETACH);
        EXPECT_EQ(std::system(("rm -rf '" + dir_ + "'").c_str()), 0);
    }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }

    std::string png(const std::string& name, const Picture& p, PngForm form = PngForm::rgba8,
                    png_uint_32 ppm = 0) {
        write_png(path(name), p, form, ppm);
        return path(name);
    }

    // Runs the tool; `stdin_file` (when given) becomes its standard input. `limit_kb` caps
    // its address space.
    ToolRun run(const std::vector<std::string>& args, const std::string& stdin_file = "",
                long limit_kb = 0, const char* record_file = nullptr) {
        const std::string out_file = path(".stdout"), err_file = path(".stderr");
        const pid_t pid = start(args, stdin_file, out_file, err_file, limit_kb, record_file);
        int status = 0;
        ::waitpid(pid, &status, 0);
        ToolRun r;
        if (WIFEXITED(status)) r.status = WEXITSTATUS(status);
        if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
        r.out = slurp(out_file);
        r.err = slurp(err_file);
        ::unlink(out_file.c_str());
        ::unlink(err_file.c_str());
        return r;
    }

    pid_t start(const std::vector<std::string>& args, const std::string& stdin_file,
                const std::string& out_file, const std::string& err_file, long limit_kb = 0,
                const char* record_file = nullptr) {
        std::vector<std::string> argv_store{DOTW_PREVIEW_PATH};
        argv_store.insert(argv_store.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : argv_store) argv.push_back(a.data());
        argv.push_back(nullptr);
        int pipe_fds[2] = {-1, -1};
        const bool piped = stdin_file.rfind("|", 0) == 0;  // "|FILE": FILE's bytes through a pipe
        if (piped && ::pipe(pipe_fds) != 0) return -1;
        const pid_t pid = ::fork();
        if (pid == 0) {
            if (::chdir(dir_.c_str()) != 0) ::_exit(126);
            const int in =
                piped ? pipe_fds[0]
                      : ::open(stdin_file.empty() ? "/dev/null" : stdin_file.c_str(), O_RDONLY);
            if (piped) ::close(pipe_fds[1]);
            const int out = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int err = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(in, 0), ::dup2(out, 1), ::dup2(err, 2);
            if (limit_kb > 0) {
                struct rlimit rl {
                    rlim_t(limit_kb) * 1024, rlim_t(limit_kb) * 1024
                };
                ::setrlimit(RLIMIT_AS, &rl);
            }
            if (record_file) ::setenv("DOTW_RECORD_FILE", record_file, 1);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        if (piped) {
            ::close(pipe_fds[0]);
            ::signal(SIGPIPE, SIG_IGN);
            const std::string bytes = slurp(stdin_file.substr(1));
            std::thread([fd = pipe_fds[1], bytes] {
                std::size_t at = 0;
                while (at < bytes.size()) {
                    const ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
                    if (n <= 0) break;
                    at += std::size_t(n);
                }
                ::close(fd);
            }).detach();
        }
        return pid;
    }

    // Names in the folder other than the test's own, hidden ones included.
    std::vector<std::string> listing(const std::string& folder = "") {
        std::vector<std::string> names;
        FILE* ls = popen(("ls -A '" + (folder.empty() ? dir_ : folder) + "'").c_str(), "r");
        std::array<char, 512> line{};
        while (ls && fgets(line.data(), int(line.size()), ls)) {
            std::string n = line.data();
            n.erase(n.find_last_not_of('\n') + 1);
            if (n != ".stdout" && n != ".stderr") names.push_back(n);
        }
        if (ls) pclose(ls);
        std::sort(names.begin(), names.end());
        return names;
    }

    // Mounts a small tmpfs (as root); returns "" where that is not allowed.
    std::string mount_tmpfs(const std::string& name, const char* options) {
        const std::string at = path(name);
        ::mkdir(at.c_str(), 0755);
        if (::mount("tmpfs", at.c_str(), "tmpfs", 0, options) != 0) return "";
        mounts_.push_back(at);
        return at;
    }

    std::string dir_;
    std::vector<std::string> mounts_;
};

bool exists(const std::string& p) {
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0;
}

// Whether process `pid` holds an unnamed file (O_TMPFILE) made in `folder`.
bool has_unnamed_file_in(pid_t pid, const std::string& folder) {
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd/";
    for (int fd = 3; fd < 64; ++fd) {
        char target[4096];
        const ssize_t n = ::readlink((fds + std::to_string(fd)).c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        const std::string t(target, std::size_t(n));
        if (t.rfind(folder + "/#", 0) == 0 && t.find(" (deleted)") != std::string::npos)
            return true;
    }
    return false;
}

int black_in_block(const Picture& image, int bx, int by) {
    int count = 0;
    for (int y = by * 16; y < by * 16 + 16; ++y)
        for (int x = bx * 16; x < bx * 16 + 16; ++x) count += image.at(x, y)[0] == 0;
    return count;
}

// A picture with a bit of everything: noise colour, coverage mostly full, some 0, some partial.
Picture varied_layer(int w, int h, std::uint64_t seed) {
    Picture p = noise(w, h, seed);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            std::uint8_t& a = p.at(x, y)[3];
            a = (x + y) % 5 == 0 ? 0 : (x * 7 + y) % 3 == 0 ? a : 255;
        }
    return p;
}

}  // namespace

// ---- what comes out --------------------------------------------------------------------------

TEST_F(Preview, ChartIsOneBitAt600DpiAndStandardOutputStaysEmpty) {
    const ToolRun quiet = run({"--chart", path("chart.png")});
    ASSERT_EQ(quiet.status, 0) << quiet.err;
    EXPECT_EQ(quiet.out, "");
    EXPECT_EQ(quiet.err, "");
    const PngFacts f = read_png_file(path("chart.png"));
    ASSERT_TRUE(f.ok) << f.error;
    EXPECT_EQ(f.bit_depth, 1);
    EXPECT_EQ(f.colour_type, PNG_COLOR_TYPE_GRAY);
    EXPECT_EQ(f.ppm_x, 23622u);
    EXPECT_EQ(f.ppm_y, 23622u);
    EXPECT_EQ(f.picture.width, 768);

    const ToolRun verbose = run({"-v", "--chart", path("chart2.png")});
    ASSERT_EQ(verbose.status, 0) << verbose.err;
    EXPECT_EQ(verbose.out, "");
    EXPECT_NE(
        verbose.err.find("key \"dotw\", name \"600dpi 50\xE7\xB7\x9A \xE9\xBB\x92\xE7\x99\xBD\""),
        std::string::npos)
        << "the Shift_JIS name shown in UTF-8 on standard error: " << verbose.err;
    EXPECT_NE(verbose.err.find("1-bit"), std::string::npos) << verbose.err;
    EXPECT_EQ(slurp(path("chart.png")), slurp(path("chart2.png")));

    const ToolRun catalogue = run({"--catalogue"});
    EXPECT_EQ(catalogue.status, 0);
    EXPECT_EQ(catalogue.out, "");
    EXPECT_NE(catalogue.err.find("key \"dotw\""), std::string::npos) << catalogue.err;
}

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

// Opaque black and white is written as 1 bit; anything else, a single pixel's alpha
// included, keeps 8 bits and its alpha.
TEST_F(Preview, OnlyOpaqueBlackAndWhiteBecomesOneBit) {
    struct Case {
        const char* what;
        Picture layer;
        Picture base;
        bool bilevel;
    };
    Picture covered = uniform(130, 140, {0, 0, 0, 255});
    Picture holed = covered;
    holed.at(129, 139)[3] = 0;  // the last pixel of the last band shows the base
    std::vector<Case> cases = {
        {"covered everywhere", covered, uniform(130, 140, {10, 20, 30, 40}), true},
        {"base white where uncovered", holed, uniform(130, 140, {255, 255, 255, 255}), true},
        {"base black at alpha 254", holed, uniform(130, 140, {0, 0, 0, 254}), false},
        {"base grey", holed, uniform(130, 140, {128, 128, 128, 255}), false},
        {"no base: transparent", holed, Picture{}, false},
    };
    for (const auto& c : cases) {
        for (const char* out : {"out.png", "out.tif"}) {
            std::vector<std::string> args;
            if (c.base.width) args = {"--base", png("base.png", c.base)};
            args.push_back(png("layer.png", c.layer));
            args.push_back(path(out));
            const ToolRun r = run(args);
            ASSERT_EQ(r.status, 0) << r.err;
            Picture result;
            if (std::string(out) == "out.png") {
                const PngFacts f = read_png_file(path(out));
                EXPECT_EQ(f.bit_depth, c.bilevel ? 1 : 8) << c.what;
                EXPECT_EQ(f.colour_type, c.bilevel ? PNG_COLOR_TYPE_GRAY : PNG_COLOR_TYPE_RGB_ALPHA)
                    << c.what;
                result = f.picture;
            } else {
                const TiffFacts f = read_tiff(path(out));
                ASSERT_TRUE(f.ok) << c.what;
                EXPECT_EQ(f.bits, c.bilevel ? 1 : 8) << c.what;
                EXPECT_EQ(f.compression,
                          c.bilevel ? COMPRESSION_CCITTFAX4 : COMPRESSION_ADOBE_DEFLATE)
                    << c.what;
                result = f.picture;
            }
            const std::uint8_t* last = result.at(129, 139);
            const std::uint8_t* want = c.base.width ? c.base.at(129, 139) : nullptr;
            if (c.layer.at(129, 139)[3] == 0) {
                for (int ch = 0; ch < 4; ++ch)
                    EXPECT_EQ(last[ch], want ? want[ch] : 0)
                        << c.what << " " << out << " channel " << ch;
            }
            EXPECT_EQ(result.at(0, 0)[3], 255) << c.what;
        }
    }
}

TEST_F(Preview, ResultsDoNotDependOnTheThreadCountOrTheFormat) {
    const Picture layer = varied_layer(300, 333, 11), base = noise(300, 333, 12);
    const std::string l = png("layer.png", layer), b = png("base.png", base);
    std::string first;
    for (const char* threads : {"1", "2", "7"}) {
        const ToolRun r = run({"--threads", threads, "--base", b, l, path("out.png")});
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string bytes = slurp(path("out.png"));
        if (first.empty()) first = bytes;
        EXPECT_EQ(bytes, first) << "threads " << threads;
        const ToolRun t = run({"--threads", threads, "--base", b, l, path("out.tiff")});
        ASSERT_EQ(t.status, 0) << t.err;
        EXPECT_EQ(read_tiff(path("out.tiff")).picture.rgba,
                  read_png_file(path("out.png")).picture.rgba);
    }
    // Blend to one bit: the same bits in PNG and in Group 4.
    ASSERT_EQ(run({"--mode", "blend", l, path("bits.png")}).status, 0);
    ASSERT_EQ(run({"--mode", "blend", l, path("bits.TIF")}).status, 0);
    const TiffFacts g4 = read_tiff(path("bits.TIF"));
    EXPECT_EQ(g4.compression, COMPRESSION_CCITTFAX4);
    EXPECT_EQ(g4.photometric, PHOTOMETRIC_MINISWHITE);
    EXPECT_EQ(g4.picture.rgba, read_png_file(path("bits.png")).picture.rgba);
}

// ---- what goes in ----------------------------------------------------------------------------

TEST_F(Preview, EveryPngAndTiffFormReadsAsItsPixels) {
    // Opaque grey with a transparent corner: every form can say that.
    Picture p = uniform(70, 66, {170, 170, 170, 255});
    for (int y = 0; y < 10; ++y)
        for (int x = 0; x < 10; ++x) p.at(x, y)[3] = 0;
    Picture opaque = uniform(70, 66, {170, 170, 170, 255});
    ASSERT_EQ(run({png("ref.png", p), path("ref-out.png")}).status, 0);
    ASSERT_EQ(run({png("ref-opaque.png", opaque), path("ref-opaque-out.png")}).status, 0);
    const std::string expected = slurp(path("ref-out.png"));
    const std::string expected_opaque = slurp(path("ref-opaque-out.png"));
    Picture bw = uniform(70, 66, {0, 0, 0, 255});
    ASSERT_EQ(run({png("ref-bw.png", bw), path("ref-bw-out.png")}).status, 0);
    const std::string expected_bw = slurp(path("ref-bw-out.png"));

    struct Case {
        const char* name;
        std::function<void(const std::string&)> make;
        const std::string* expected;
    };
    const std::vector<Case> cases = {
        {"16-bit grey and alpha",
         [&](const std::string& f) { write_png(f, p, PngForm::grey16_alpha); }, &expected},
        {"palette with tRNS", [&](const std::string& f) { write_png(f, p, PngForm::palette_trns); },
         &expected},
        {"palette", [&](const std::string& f) { write_png(f, opaque, PngForm::palette); },
         &expected_opaque},
        {"interlaced",
         [&](const std::string& f) { write_png(f, opaque, PngForm::interlaced_grey); },
         &expected_opaque},
        {"TIFF RGBA deflate",
         [&](const std::string& f) { write_tiff(f, p, TiffForm::rgba_deflate); }, &expected},
        {"TIFF RGBA associated alpha",
         [&](const std::string& f) { write_tiff(f, p, TiffForm::assoc_alpha); }, &expected},
        {"TIFF RGBA tiled", [&](const std::string& f) { write_tiff(f, p, TiffForm::tiled_rgba); },
         &expected},
        {"TIFF RGB LZW", [&](const std::string& f) { write_tiff(f, opaque, TiffForm::rgb_lzw); },
         &expected_opaque},
        {"TIFF grey", [&](const std::string& f) { write_tiff(f, opaque, TiffForm::grey); },
         &expected_opaque},
        {"TIFF planar RGB",
         [&](const std::string& f) { write_tiff(f, opaque, TiffForm::planar_rgb); },
         &expected_opaque},
        {"TIFF 16-bit RGB", [&](const std::string& f) { write_tiff(f, opaque, TiffForm::rgb16); },
         &expected_opaque},
        {"TIFF 1-bit Group 4",
         [&](const std::string& f) { write_tiff(f, bw, TiffForm::bilevel_g4); }, &expected_bw},
    };
    for (const auto& c : cases) {
        const std::string in = path("in.img");
        c.make(in);
        const ToolRun r = run({in, path("out.png")});
        ASSERT_EQ(r.status, 0) << c.name << ": " << r.err;
        EXPECT_EQ(r.err, "") << c.name;
        EXPECT_EQ(read_png_file(path("out.png")).picture.rgba,
                  read_png_data(*c.expected).picture.rgba)
            << c.name;
        // And the same file through a pipe on standard input.
        const ToolRun piped = run({"-", path("piped.png")}, "|" + in);
        ASSERT_EQ(piped.status, 0) << c.name << " from standard input: " << piped.err;
        EXPECT_EQ(slurp(path("piped.png")), slurp(path("out.png"))) << c.name;
    }
}

TEST_F(Preview, DamagedInputsFailWithAReasonAndLeaveNoOutput) {
    const Picture small = uniform(64, 64, {0, 0, 0, 255});
    const std::string data = idat_data(small);
    const std::string good =
        kSignature + ihdr_rgba(64, 64) + chunk("IDAT", data) + chunk("IEND", "");
    std::string flipped = good;
    flipped[kSignature.size() + 25 + 8 + 5] ^= 0x01;  // a byte inside the IDAT data
    std::string bad_crc = good;
    bad_crc[kSignature.size() + 8 + 13] ^= 0x01;  // the header chunk's CRC
    std::string bad_crc_field = kSignature + ihdr_rgba(64, 64) + chunk("IDAT", data);
    bad_crc_field[bad_crc_field.size() - 1] ^= 0x55;
    bad_crc_field += chunk("IEND", "");

    // A small TIFF and a cut-short copy of it.
    write_tiff(path("t.tif"), noise(64, 64, 3), TiffForm::rgba_deflate);
    const std::string tiff = slurp(path("t.tif"));

    // A TIFF whose header claims 65536 x 65536 RGBA in one uncompressed strip, and holds 100
    // bytes.
    std::string huge_tiff("II*\0\x08\0\0\0", 8);
    const std::array<std::array<std::uint32_t, 3>, 9> entries = {{{256, 4, 65536},
                                                                  {257, 4, 65536},
                                                                  {258, 3, 8},
                                                                  {259, 3, 1},
                                                                  {262, 3, 2},
                                                                  {273, 4, 200},
                                                                  {277, 3, 4},
                                                                  {278, 4, 65536},
                                                                  {279, 4, 0xFFFFFFFFu}}};
    auto le = [](std::uint32_t v, int n) {
        std::string b;
        for (int i = 0; i < n; ++i) b += char((v >> (8 * i)) & 0xFF);
        return b;
    };
    huge_tiff += le(entries.size(), 2);
    for (const auto& e : entries)
        huge_tiff += le(e[0], 2) + le(e[1], 2) + le(1, 4) +
                     (e[1] == 4 ? le(e[2], 4) : le(e[2], 2) + le(0, 2));
    huge_tiff += le(0, 4) + std::string(100, '\0');

    struct Case {
        const char* name;
        std::string bytes;
        const char* says;
    };
    const std::vector<Case> cases = {
        {"TIFF claims 65536 x 65536, holds 100 bytes", huge_tiff, "truncated TIFF"},
        {"claims 65536 x 65536, holds 64 x 64",
         kSignature + ihdr_rgba(65536, 65536) + chunk("IDAT", data) + chunk("IEND", ""),
         "holds less than its header claims"},
        {"claims 65536 x 65536, ends",
         kSignature + ihdr_rgba(65536, 65536) + chunk("IDAT", data.substr(0, 20)), "truncated"},
        {"claims more than the limit",
         kSignature + ihdr_rgba(70000, 10) + chunk("IDAT", data) + chunk("IEND", ""),
         "65536 on a side"},
        {"bad CRC on the header", bad_crc, "CRC"},
        {"a flipped byte in the data", flipped, "damaged PNG"},
        {"bad CRC field", bad_crc_field, "CRC"},
        {"cut in the data", good.substr(0, good.size() / 2), "truncated"},
        {"cut in the header", good.substr(0, 20), "truncated"},
        {"not a picture", "this is not a picture\n", "not a PNG or TIFF"},
        {"empty", "", "empty"},
        {"TIFF cut short", tiff.substr(0, tiff.size() / 3), "TIFF"},
        {"TIFF header only", tiff.substr(0, 8), "TIFF"},
    };
    for (const auto& c : cases) {
        spill(path("in.png"), c.bytes);
        // The claim is never allocated: a limit far below it is enough.
        const ToolRun r =
            run({"--threads", "2", path("in.png"), path("out.png")}, "", kSanitized ? 0 : 1 << 20);
        EXPECT_EQ(r.status, 1) << c.name << ": " << r.err;
        EXPECT_NE(r.err.find("dotw-preview: " + path("in.png") + ": "), std::string::npos)
            << c.name << ": " << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << c.name << ": " << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.name << ": " << r.err;
        EXPECT_EQ(listing(), std::vector<std::string>({"in.png", "t.tif"})) << c.name;
    }

    // Complete data without the end chunk: the picture is whole, so it is used, with a word.
    spill(path("no-iend.png"), kSignature + ihdr_rgba(64, 64) + chunk("IDAT", data));
    const ToolRun r = run({path("no-iend.png"), path("out.png")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("IEND"), std::string::npos) << r.err;
    spill(path("good.png"), good);
    ASSERT_EQ(run({path("good.png"), path("good-out.png")}).status, 0);
    EXPECT_EQ(read_png_file(path("out.png")).picture.rgba,
              read_png_file(path("good-out.png")).picture.rgba);
}

TEST_F(Preview, TheBaseSizeIsCheckedBeforeAnythingIsDecoded) {
    const std::string layer = png("layer.png", uniform(64, 64, {0, 0, 0, 255}));
    // A base whose header says 32 x 64 and whose data is garbage: the size is the complaint.
    spill(path("base.png"), kSignature + ihdr_rgba(32, 64) + chunk("IDAT", "garbage"));
    const ToolRun r = run({"--base", path("base.png"), layer, path("out.png")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("base.png: is 32x64, the layer is 64x64"), std::string::npos) << r.err;
    EXPECT_FALSE(exists(path("out.png")));
    // A damaged base of the right size fails after its header, naming it.
    spill(path("base.png"), kSignature + ihdr_rgba(64, 64) + chunk("IDAT", "garbage"));
    const ToolRun d = run({"--base", path("base.png"), layer, path("out.png")});
    EXPECT_EQ(d.status, 1);
    EXPECT_NE(d.err.find("base.png: damaged PNG"), std::string::npos) << d.err;
    EXPECT_FALSE(exists(path("out.png")));
}

TEST_F(Preview, AllocationFailureIsReported) {
    if (kSanitized) GTEST_SKIP() << "sanitizers reserve more address space than the limit";
    // 65536 pixels across need 16 MB a band for the layer and as much for the base, two bands
    // at least: more than a 60 MB address space holds.
    const Picture wide = uniform(65536, 64, {0, 0, 0, 0});
    spill(path("wide.png"),
          kSignature + ihdr_rgba(65536, 64) + chunk("IDAT", idat_data(wide)) + chunk("IEND", ""));
    const ToolRun r =
        run({"--threads", "1", "--base", path("wide.png"), path("wide.png"), path("out.png")}, "",
            60 * 1024);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("out of memory"), std::string::npos) << r.err;
    EXPECT_EQ(listing(), std::vector<std::string>({"wide.png"}));
}

TEST_F(Preview, TheLayersResolutionIsKept) {
    const Picture p = uniform(64, 64, {0, 0, 0, 255});
    struct Case {
        std::string layer;
        const char* out;
        double dpi;
        const char* warns;
    };
    write_tiff(path("300.tif"), p, TiffForm::rgba_deflate, 300);
    const std::vector<Case> cases = {
        {png("none.png", p), "a.png", 600, nullptr},
        {png("600.png", p, PngForm::rgba8, 23622), "b.tif", 600, nullptr},
        {png("350.png", p, PngForm::rgba8, 13780), "c.png", 350, "about 29 lines per inch"},
        {png("350b.png", p, PngForm::rgba8, 13780), "c.tif", 350, "350 dpi"},
        {path("300.tif"), "d.png", 300, "about 25 lines per inch"},
    };
    for (const auto& c : cases) {
        const ToolRun r = run({c.layer, path(c.out)});
        ASSERT_EQ(r.status, 0) << r.err;
        if (c.warns)
            EXPECT_NE(r.err.find(c.warns), std::string::npos) << r.err;
        else
            EXPECT_EQ(r.err, "");
        double x = 0, y = 0;
        if (std::string(c.out).find(".png") != std::string::npos) {
            const PngFacts f = read_png_file(path(c.out));
            x = f.ppm_x * 0.0254, y = f.ppm_y * 0.0254;
        } else {
            const TiffFacts f = read_tiff(path(c.out));
            x = f.x_dpi, y = f.y_dpi;
        }
        EXPECT_NEAR(x, c.dpi, 0.05) << c.layer;
        EXPECT_NEAR(y, c.dpi, 0.05) << c.layer;
    }
}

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
}

TEST_F(Preview, ASymlinkIsFollowedToTheFileItNames) {
    const std::string layer = png("layer.png", uniform(64, 64, {0, 0, 0, 255}));
    ::mkdir(path("real").c_str(), 0755);
    spill(path("real/target.png"), "old");
    ASSERT_EQ(::symlink("real/target.png", path("link.png").c_str()), 0);
    ASSERT_EQ(::symlink("real/new.png", path("dangling.png").c_str()), 0);
    for (const char* name : {"link.png", "dangling.png"}) {
        const ToolRun r = run({layer, path(name)});
        ASSERT_EQ(r.status, 0) << r.err;
        struct stat st;
        ASSERT_EQ(::lstat(path(name).c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode)) << name << " is still a link";
    }
    EXPECT_TRUE(read_png_file(path("real/target.png")).ok);
    EXPECT_TRUE(read_png_file(path("real/new.png")).ok);
    EXPECT_EQ(listing(path("real")), std::vector<std::string>({"new.png", "target.png"}));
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

    if (::geteuid() != 0) {
        // Permissions hold for everyone but root: a folder without write permission, and a
        // file its owner made read-only (not replaced behind their back).
        ::mkdir(path("locked").c_str(), 0755);
        spill(path("locked/out.png"), "old");
        spill(path("read-only.png"), "old");
        ASSERT_EQ(::chmod(path("locked").c_str(), 0555), 0);
        ASSERT_EQ(::chmod(path("read-only.png").c_str(), 0444), 0);
        for (const char* name : {"locked/out.png", "read-only.png"}) {
            const ToolRun r = run({layer, path(name)});
            EXPECT_EQ(r.status, 1) << name;
            EXPECT_NE(r.err.find("cannot write: Permission denied"), std::string::npos) << r.err;
            EXPECT_TRUE(slurp(path(name)) == "old") << name;
        }
        EXPECT_EQ(listing(path("locked")), std::vector<std::string>({"out.png"}));
        ::chmod(path("locked").c_str(), 0755);
    }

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
        // Wait for the temporary file to appear beside the output: named, or unnamed
        // (O_TMPFILE) and open in the tool, "#inode (deleted)" in the folder.
        bool seen = false;
        for (int i = 0; i < 1000 && !seen; ++i) {
            for (const auto& n : listing())
                seen = seen || (n[0] == '.' && n.find("out.png") != std::string::npos);
            seen = seen || has_unnamed_file_in(pid, dir_);
            if (!seen) ::usleep(10000);
        }
        EXPECT_TRUE(seen) << "a temporary file while writing";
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
