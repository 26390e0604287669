// dotw-preview end to end: PNG fixtures made here, the tool run as a user runs it.
#include <gtest/gtest.h>
#include <png.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "png_io.hpp"
#include "support/rng.hpp"

using preview::Image;

namespace {

struct ToolRun {
    int status = -1;
    std::string output;  // stdout and stderr together
};

std::string quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

ToolRun run_tool(const std::vector<std::string>& args) {
    std::string command = quote(DOTW_PREVIEW_PATH);
    for (const auto& a : args) command += " " + quote(a);
    command += " 2>&1";
    ToolRun run;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return run;
    std::array<char, 512> buffer{};
    while (fgets(buffer.data(), int(buffer.size()), pipe)) run.output += buffer.data();
    const int status = pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

bool exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

class Preview : public testing::Test {
   protected:
    void SetUp() override {
        char pattern[] = "/tmp/dotw-preview-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { EXPECT_EQ(std::system(("rm -rf " + quote(dir_)).c_str()), 0); }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }

    std::string save(const std::string& name, const Image& image) {
        std::string error;
        EXPECT_TRUE(preview::write_png(path(name), image, preview::PngKind::rgba, error)) << error;
        return path(name);
    }
    Image load(const std::string& file) {
        Image image;
        std::string error;
        EXPECT_TRUE(preview::read_png(file, image, error)) << file << ": " << error;
        return image;
    }

    std::string dir_;
};

Image uniform(int w, int h, std::array<std::uint8_t, 4> rgba) {
    Image image = preview::make_image(w, h);
    for (std::size_t i = 0; i < image.rgba.size(); i += 4)
        for (std::size_t c = 0; c < 4; ++c) image.rgba[i + c] = rgba[c];
    return image;
}

int black_in_block(const Image& image, int bx, int by) {
    int count = 0;
    for (int y = by * 16; y < by * 16 + 16; ++y)
        for (int x = bx * 16; x < bx * 16 + 16; ++x) count += image.pixel(x, y)[0] == 0;
    return count;
}

// A PNG in a form of libpng's choice: 16-bit grey, palette or interlaced.
void write_special(const std::string& file, int kind, int w, int h, std::uint8_t grey) {
    FILE* fp = std::fopen(file.c_str(), "wb");
    ASSERT_NE(fp, nullptr);
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    ASSERT_EQ(setjmp(png_jmpbuf(png)), 0);
    png_init_io(png, fp);
    std::vector<std::uint8_t> row;
    if (kind == 0) {  // 16-bit grey with alpha
        png_set_IHDR(png, info, w, h, 16, PNG_COLOR_TYPE_GRAY_ALPHA, PNG_INTERLACE_NONE,
                     PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        row.assign(std::size_t(w) * 4, 0);
        for (int x = 0; x < w; ++x) {
            row[std::size_t(x) * 4] = row[std::size_t(x) * 4 + 1] = grey;
            row[std::size_t(x) * 4 + 2] = row[std::size_t(x) * 4 + 3] = 0xFF;
        }
    } else if (kind == 1) {  // palette
        png_set_IHDR(png, info, w, h, 8, PNG_COLOR_TYPE_PALETTE, PNG_INTERLACE_NONE,
                     PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        png_color palette[2] = {{grey, grey, grey}, {255, 0, 0}};
        png_set_PLTE(png, info, palette, 2);
        row.assign(std::size_t(w), 0);
    } else {  // interlaced 8-bit grey
        png_set_IHDR(png, info, w, h, 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_ADAM7,
                     PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        row.assign(std::size_t(w), grey);
    }
    png_write_info(png, info);
    const int passes = png_set_interlace_handling(png);
    for (int p = 0; p < passes; ++p)
        for (int y = 0; y < h; ++y) png_write_row(png, row.data());
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    std::fclose(fp);
}

}  // namespace

TEST_F(Preview, ChartIsWrittenAsOneBitAt600Dpi) {
    const ToolRun run = run_tool({path("chart.png")});
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_NE(
        run.output.find("key \"dotw\", name \"600dpi 50\xE7\xB7\x9A \xE9\xBB\x92\xE7\x99\xBD\""),
        std::string::npos)
        << "the Shift_JIS name shown in UTF-8: " << run.output;
    FILE* fp = std::fopen(path("chart.png").c_str(), "rb");
    ASSERT_NE(fp, nullptr);
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    ASSERT_EQ(setjmp(png_jmpbuf(png)), 0);
    png_init_io(png, fp);
    png_read_info(png, info);
    png_uint_32 xres = 0, yres = 0;
    int unit = 0;
    EXPECT_TRUE(png_get_pHYs(png, info, &xres, &yres, &unit));
    EXPECT_EQ(xres, 23622u);
    EXPECT_EQ(yres, 23622u);
    EXPECT_EQ(unit, PNG_RESOLUTION_METER);
    EXPECT_EQ(png_get_bit_depth(png, info), 1);
    EXPECT_EQ(png_get_color_type(png, info), PNG_COLOR_TYPE_GRAY);
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(fp);
}

TEST_F(Preview, UniformLayerGivesTheScreensDotCountPerBlock) {
    struct Case {
        std::vector<std::string> flags;
    };
    const Case cases[] = {{{}},
                          {{"--channels", "1"}},
                          {{"--stride", "3"}},
                          {{"--mode", "blend"}},
                          {{"--channels", "1", "--stride", "2", "--mode", "blend"}}};
    const std::string layer = save("grey.png", uniform(128, 64, {170, 170, 170, 147}));
    for (const auto& c : cases) {
        std::vector<std::string> args = c.flags;
        args.push_back(layer);
        args.push_back(path("out.png"));
        const ToolRun run = run_tool(args);
        ASSERT_EQ(run.status, 0) << run.output;
        const Image out = load(path("out.png"));
        for (int by = 0; by < 4; ++by)
            for (int bx = 0; bx < 8; ++bx) EXPECT_EQ(black_in_block(out, bx, by), 48) << run.output;
    }
}

TEST_F(Preview, UncoveredPixelsKeepTheLowerLayerExactly) {
    testing_support::Rng rng(5);
    Image base = preview::make_image(100, 70), layer = uniform(100, 70, {0, 0, 0, 255});
    rng.fill(base.rgba);
    for (int y = 0; y < 70; ++y)
        for (int x = 0; x < 50; ++x) layer.pixel(x, y)[3] = 0;
    const ToolRun run =
        run_tool({"--base", save("base.png", base), save("layer.png", layer), path("out.png")});
    ASSERT_EQ(run.status, 0) << run.output;
    const Image out = load(path("out.png"));
    ASSERT_EQ(out.width, 100);
    ASSERT_EQ(out.height, 70);
    for (int y = 0; y < 70; ++y)
        for (int x = 0; x < 100; ++x) {
            const std::uint8_t* o = out.pixel(x, y);
            if (x < 50) {
                for (int c = 0; c < 4; ++c) ASSERT_EQ(o[c], base.pixel(x, y)[c]) << x << "," << y;
            } else {
                ASSERT_EQ(o[0], 0) << x << "," << y;
                ASSERT_EQ(o[3], 255) << x << "," << y;
            }
        }
}

TEST_F(Preview, SidesThatAreNotMultiplesOf64KeepTheirSize) {
    for (auto size : {std::array<int, 2>{1, 1}, {65, 3}, {100, 37}, {64, 129}}) {
        const std::string layer = save("l.png", uniform(size[0], size[1], {0, 0, 0, 255}));
        const ToolRun run = run_tool({layer, path("out.png")});
        ASSERT_EQ(run.status, 0) << run.output;
        const Image out = load(path("out.png"));
        EXPECT_EQ(out.width, size[0]);
        EXPECT_EQ(out.height, size[1]);
        for (std::size_t i = 0; i < out.rgba.size(); i += 4) ASSERT_EQ(out.rgba[i], 0);
    }
}

TEST_F(Preview, EveryPngFormBecomesEightBit) {
    const ToolRun reference =
        run_tool({save("rgba.png", uniform(64, 64, {170, 170, 170, 255})), path("ref.png")});
    ASSERT_EQ(reference.status, 0) << reference.output;
    const Image expected = load(path("ref.png"));
    for (int kind = 0; kind < 3; ++kind) {
        write_special(path("special.png"), kind, 64, 64, 170);
        const ToolRun run = run_tool({path("special.png"), path("out.png")});
        ASSERT_EQ(run.status, 0) << "kind " << kind << ": " << run.output;
        EXPECT_EQ(load(path("out.png")).rgba, expected.rgba) << "kind " << kind;
    }
}

TEST_F(Preview, BadInputsSayWhatIsWrongAndLeaveNoOutput) {
    const std::string good = save("good.png", uniform(64, 64, {0, 0, 0, 255}));
    const std::string small = save("small.png", uniform(32, 64, {0, 0, 0, 255}));
    std::ofstream(path("text.png")) << "this is not a picture\n";
    {
        std::ifstream in(good, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::ofstream(path("truncated.png"), std::ios::binary) << bytes.substr(0, bytes.size() / 2);
    }
    struct Case {
        std::vector<std::string> args;
        std::string names, says;
    };
    const std::string out = path("out.png");
    const Case cases[] = {
        {{path("missing.png"), out}, "missing.png", "No such file"},
        {{path("text.png"), out}, "text.png", "not a PNG"},
        {{path("truncated.png"), out}, "truncated.png", "truncated"},
        {{"--base", small, good, out}, "small.png", "32x64"},
        {{"--plugin", path("no-such-plugin.so"), good, out}, "no-such-plugin.so", "cannot load"},
        {{"--plugin", DOTW_INCOMPLETE_PLUGIN_PATH, good, out}, "incomplete", "merge"},
        {{good, path("no-such-dir/out.png")}, "no-such-dir/out.png", "cannot write"},
    };
    for (const auto& c : cases) {
        const ToolRun run = run_tool(c.args);
        EXPECT_NE(run.status, 0) << run.output;
        EXPECT_NE(run.output.find("dotw-preview: "), std::string::npos) << run.output;
        EXPECT_NE(run.output.find(c.names), std::string::npos) << run.output;
        EXPECT_NE(run.output.find(c.says), std::string::npos) << run.output;
        EXPECT_FALSE(exists(out)) << run.output;
        EXPECT_FALSE(exists(path("no-such-dir")));
    }
    // Nothing half-written stays beside the output either.
    std::string leftovers;
    FILE* ls = popen(("ls " + quote(dir_)).c_str(), "r");
    std::array<char, 256> line{};
    while (ls && fgets(line.data(), int(line.size()), ls)) leftovers += line.data();
    if (ls) pclose(ls);
    EXPECT_EQ(leftovers.find("partial"), std::string::npos) << leftovers;
}

TEST_F(Preview, UsageErrors) {
    for (auto args : {std::vector<std::string>{},
                      {"--channels", "2", "x.png"},
                      {"--mode", "mix", "x.png"},
                      {"--stride", "0", "x.png"},
                      {"--bogus", "x.png"}}) {
        const ToolRun run = run_tool(args);
        EXPECT_EQ(run.status, 2) << run.output;
        EXPECT_NE(run.output.find("usage:"), std::string::npos) << run.output;
    }
}
