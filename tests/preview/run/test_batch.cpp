// The batch end to end, on books the tests make: --strict against the resolution the pages
// are rendered at, and the PDF of pages rendered side by side, large enough for their pieces
// to interleave in the book's scratch file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/png_fixtures.hpp"
#include "support/preview_runner.hpp"
#include "support/run_folder.hpp"
#include "support/temp_folder.hpp"

namespace {

using testing_support::Picture;
using testing_support::PngForm;
using testing_support::Ran;
using testing_support::read_png_file;
using testing_support::write_png;

constexpr png_uint_32 k600 = 23622;  // 600 dpi in pixels per metre
constexpr png_uint_32 k300 = k600 / 2;

class RunBatch : public testing_support::RunFolder {
   protected:
    RunBatch() : RunFolder("dotw-run-batch") {}
};

// Opaque grey steps, different on every page.
Picture steps(int w, int h, int seed) {
    Picture p{w, h, std::vector<std::uint8_t>(std::size_t(w) * std::size_t(h) * 4)};
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            std::uint8_t* px = p.at(x, y);
            px[0] = px[1] = px[2] = std::uint8_t((x / 8 + y / 8 + seed) * 37);
            px[3] = 255;
        }
    return p;
}

// The pixels of a `w` x `h` binary PPM (as pdfimages writes an RGB image) as opaque R, G, B, A;
// empty when the file is not one.
std::vector<std::uint8_t> ppm_rgba(const std::string& file, int w, int h) {
    const std::string bytes = testing_support::slurp(file);
    const std::string head = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
    const std::size_t pixels = std::size_t(w) * std::size_t(h);
    if (bytes.compare(0, head.size(), head) != 0 || bytes.size() != head.size() + pixels * 3) return {};
    std::vector<std::uint8_t> rgba(pixels * 4, 255);
    for (std::size_t i = 0; i < pixels; ++i)
        for (int c = 0; c < 3; ++c) rgba[i * 4 + std::size_t(c)] = std::uint8_t(bytes[head.size() + i * 3 + std::size_t(c)]);
    return rgba;
}

// --dpi replaces every file's resolution, so --strict compares the pages at it: files of other
// resolutions agree under --dpi, and a page of another size is still the odd one, named at
// the resolution it would have been rendered at.
TEST_F(RunBatch, StrictComparesThePagesAtTheResolutionDpiGivesThem) {
    const struct {
        const char* dpi;  // "" for none
        int odd_width;    // the third page's width (the others are 60)
        int status;
        const char* says;  // a line the run prints ("" for none)
        std::vector<std::string> written;
    } cases[] = {
        {"600", 60, 0, "dotw-preview: 3 pages written (3 1-bit)\n", {"p1.png", "p2.png", "p3.png"}},
        {"", 60, 1, "p3.png: 60x40 at 300 dpi; most pages are 60x40 at 600 dpi (--strict: the page is not written)\n",
         {"p1.png", "p2.png"}},
        {"300", 52, 1, "p3.png: 52x40 at 300 dpi; most pages are 60x40 at 300 dpi (--strict: the page is not written)\n",
         {"p1.png", "p2.png"}},
    };
    int k = 0;
    for (const auto& c : cases) {
        const std::string in = "in" + std::to_string(k), out = "out" + std::to_string(k++);
        folder(in), folder(out);
        // Two pages at 600 dpi and the third at 300, in the files.
        for (int i = 1; i <= 3; ++i)
            write_png(path(in + "/p" + std::to_string(i) + ".png"), steps(i == 3 ? c.odd_width : 60, 40, i),
                      PngForm::rgba8, i == 3 ? k300 : k600);
        std::vector<std::string> args = {"--strict", "--out-dir", path(out), path(in)};
        if (*c.dpi) args.insert(args.begin(), {"--dpi", c.dpi});
        const Ran r = run(args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << "--dpi " << c.dpi << ": " << r.err;
        if (*c.dpi) {
            const std::string other = std::string("at ") + (c.dpi[0] == '6' ? "300" : "600");
            EXPECT_EQ(r.err.find(other), std::string::npos)
                << "--dpi " << c.dpi << ": pages are compared at " << c.dpi << " dpi: " << r.err;
        }
        EXPECT_EQ(testing_support::names_in(path(out), {}), c.written) << "--dpi " << c.dpi;
    }
}

// Eight pages of 600 x 1600 with alpha, rendered side by side into one PDF: each page's pieces
// of image data sit in the scratch file among the other pages', and the PDF is still every page,
// each its PNG page over white, with nothing wrong in any stream. Two runs, since how the
// pages interleave differs from run to run.
TEST_F(RunBatch, APdfOfPagesRenderedSideBySideHoldsEachPageWhole) {
    const int kPages = 8, w = 600, h = 1600;
    folder("layers");
    for (int i = 0; i < kPages; ++i)
        write_png(path("layers/p" + std::to_string(i) + ".png"), testing_support::noise(w, h, 50 + i),
                  PngForm::rgba8, k600);
    for (int run_no = 0; run_no < 2; ++run_no) {
        const std::string out = "out" + std::to_string(run_no), pdf = path(out + ".pdf");
        folder(out);
        const Ran r = run({"--out-dir", path(out), "--pdf", pdf, path("layers")});
        ASSERT_EQ(r.status, 0) << r.err;
        const Ran check = shell("qpdf --check '" + pdf + "'");
        EXPECT_EQ(check.status, 0) << check.err;
        EXPECT_NE(check.err.find("No syntax or stream encoding errors found"), std::string::npos)
            << "run " << run_no << ": " << check.err;
        const Ran images = shell("pdfimages '" + pdf + "' '" + path(out + "/image") + "'");
        ASSERT_EQ(images.err, "") << "run " << run_no;
        for (int i = 0; i < kPages; ++i) {
            auto page = read_png_file(path(out + "/p" + std::to_string(i) + ".png"));
            ASSERT_TRUE(page.ok) << page.error;
            for (std::size_t at = 0; at < page.picture.rgba.size(); at += 4) {
                const int a = page.picture.rgba[at + 3];
                for (int c = 0; c < 3; ++c)
                    page.picture.rgba[at + c] =
                        std::uint8_t((page.picture.rgba[at + c] * a + 255 * (255 - a) + 127) / 255);
                page.picture.rgba[at + 3] = 255;
            }
            char name[32];
            std::snprintf(name, sizeof name, "/image-%03d.ppm", i);
            const std::vector<std::uint8_t> image = ppm_rgba(path(out + name), w, h);
            ASSERT_FALSE(image.empty()) << "run " << run_no << ": page " << i << " is not in the PDF";
            EXPECT_TRUE(image == page.picture.rgba)
                << "run " << run_no << ": the PDF's page " << i << " is not p" << i << ".png over white";
        }
    }
}

}  // namespace
