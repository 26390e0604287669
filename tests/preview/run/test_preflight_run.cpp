// The preflight end to end, on books the tests make: each finding with its pages' names at the
// end of the batch, --strict failing the pages named (and the book, for its count), --preflight
// printing the findings with nothing rendered or written, and the contact sheet drawing each
// page at its printed size and framing those named.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <string>
#include <vector>

#include "support/png_fixtures.hpp"
#include "support/preview_fixture.hpp"

namespace {

using testing_support::Picture;
using testing_support::PngForm;

constexpr png_uint_32 k600 = 23622, k350 = 13780, k300 = 11811;  // pixels per metre

class Preflight : public testing_support::Preview {
   protected:
    void folder(const std::string& name) const { ASSERT_EQ(::mkdir(path(name).c_str(), 0755), 0); }
    bool exists(const std::string& name) const { return ::access(path(name).c_str(), F_OK) == 0; }

    // Seven pages of a book "B5" (182 x 257 pixels at 600 dpi): p3 A5 (148 x 210), p5 at 350
    // dpi, p6 in colour (noise); white elsewhere.
    // The layers are clear, so that each page is its base.
    void seven_pages() {
        folder("layers"), folder("bases");
        for (int i = 1; i <= 7; ++i) {
            const int w = i == 3 ? 148 : 182, h = i == 3 ? 210 : 257;
            Picture base = i == 6 ? testing_support::noise(w, h, 6) : testing_support::uniform(w, h, {255, 255, 255, 255});
            for (std::size_t k = 3; k < base.rgba.size(); k += 4) base.rgba[k] = 255;
            const std::string name = "p" + std::to_string(i) + ".png";
            png("layers/" + name, testing_support::uniform(w, h, {0, 0, 0, 0}), PngForm::rgba8, i == 5 ? k350 : k600);
            png("bases/" + name, base, PngForm::rgba8, i == 5 ? k350 : k600);
        }
    }
};

const std::string kA5 = "dotw-preview: preflight: p3: 148x210 at 600 dpi; most pages are 182x257 at 600 dpi\n";
const std::string k350dpi = "dotw-preview: preflight: p5: 182x257 at 350 dpi; most pages are 182x257 at 600 dpi\n";
const std::string kColour = "dotw-preview: preflight: 1 colour page in a book without --bilevel: p6\n";
const std::string kRuling =
    "dotw-preview: preflight: p5: 350 dpi, not 600: its 50-line screen prints at about 29 lines per inch\n";
const std::string kCount =
    "dotw-preview: preflight: 7 pages: a printed book has a multiple of 4; add 1 blank page or name "
    "--allow-odd-count\n";

bool ends_with(const std::string& s, const std::string& end) {
    return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

TEST_F(Preflight, EveryFindingComesAtTheEndOfTheBatchNamingItsPages) {
    seven_pages();
    const testing_support::ToolRun r = run({"--base-dir", path("bases"), "--pdf", path("book.pdf"), path("layers")});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string findings = kA5 + k350dpi + kColour + kRuling + kCount;
    ASSERT_EQ(r.err.substr(0, findings.size()), findings) << r.err;
    EXPECT_TRUE(ends_with(r.err, "), 5 preflight findings\n")) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 6) << "nothing said while the pages render: " << r.err;
    EXPECT_TRUE(exists("book.pdf"));
    // --bilevel: no page is colour; --allow-odd-count: the count is no finding.
    const testing_support::ToolRun b =
        run({"--bilevel", "--allow-odd-count", "--base-dir", path("bases"), "--pdf", path("book.pdf"), path("layers")});
    EXPECT_EQ(b.status, 0) << b.err;
    EXPECT_EQ(b.err, kA5 + k350dpi + kRuling + "dotw-preview: 7 pages written (7 1-bit), 3 preflight findings\n");
}

TEST_F(Preflight, StrictFailsThePagesNamedAndForTheCountTheBook) {
    seven_pages();
    folder("out");
    const testing_support::ToolRun r =
        run({"--strict", "--allow-odd-count", "--base-dir", path("bases"), "--out-dir", path("out"), "--pdf",
             path("book.pdf"), path("layers")});
    EXPECT_EQ(r.status, 1) << r.err;
    for (const std::string& line :
         {path("layers/p3.png") + ": 148x210 at 600 dpi; most pages are 182x257 at 600 dpi (--strict: the page is "
                                  "not written)\n",
          path("layers/p5.png") + ": 182x257 at 350 dpi; most pages are 182x257 at 600 dpi (--strict: the page is "
                                  "not written)\n",
          path("layers/p6.png") + ": in colour in a book without --bilevel (--strict: the page fails)\n"})
        EXPECT_NE(r.err.find("dotw-preview: " + line), std::string::npos) << line << r.err;
    EXPECT_TRUE(ends_with(r.err, "dotw-preview: 4 pages written (4 1-bit), 3 failed, 4 preflight findings\n")) << r.err;
    EXPECT_EQ(listing(path("out")), (std::vector<std::string>{"p1.png", "p2.png", "p4.png", "p6.png", "p7.png"}));
    EXPECT_FALSE(exists("book.pdf")) << "a book with pages failed";

    // Seven pages: the book fails before any page is rendered.
    ASSERT_EQ(std::system(("rm -f '" + path("out") + "'/*").c_str()), 0);
    const testing_support::ToolRun c = run({"--strict", "--bilevel", "--out-dir", path("out"), "--pdf",
                                            path("book.pdf"), path("layers")});
    EXPECT_EQ(c.status, 1) << c.err;
    EXPECT_NE(c.err.find(kCount + "dotw-preview: --strict: the book is not made\n"), std::string::npos) << c.err;
    EXPECT_EQ(listing(path("out")), std::vector<std::string>{});
    EXPECT_FALSE(exists("book.pdf"));
}

TEST_F(Preflight, PreflightAlonePrintsTheFindingsAndWritesNothing) {
    seven_pages();
    const std::vector<std::string> before = listing();
    const testing_support::ToolRun r = run({"--preflight", "--pdf", path("book.pdf"), "--contact-sheet",
                                            path("sheet.png"), path("layers")});
    EXPECT_EQ(r.status, 1) << r.err;
    // The colour page is found only as it renders.
    EXPECT_EQ(r.err, kA5 + k350dpi + kRuling + kCount + "dotw-preview: preflight of 7 pages: 4 findings\n");
    EXPECT_EQ(listing(), before) << "nothing written";

    // Four pages that agree: no finding, exit 0.
    for (int i : {3, 5, 6, 7}) ASSERT_EQ(::unlink(path("layers/p" + std::to_string(i) + ".png").c_str()), 0);
    png("layers/p3.png", testing_support::uniform(182, 257, {255, 255, 255, 255}), PngForm::rgba8, k600);
    png("layers/p4.png", testing_support::uniform(182, 257, {255, 255, 255, 255}), PngForm::rgba8, k600);
    const testing_support::ToolRun ok = run({"--preflight", path("layers")});
    EXPECT_EQ(ok.status, 0) << ok.err;
    EXPECT_EQ(ok.err, "dotw-preview: preflight of 4 pages: no finding\n");
}

// B5 at 600 dpi twice, B5 at 300 dpi (half the pixels, the same printed size) and A5 at 600
// dpi: the thumbnails 120, 120, 120 and 98 rows high (A5's 210 mm against B5's 257), the two
// pages the preflight names framed.
TEST_F(Preflight, TheContactSheetDrawsEachPageAtItsPrintedSize) {
    folder("layers");
    const std::array<std::uint8_t, 4> white{255, 255, 255, 255};
    png("layers/p1.png", testing_support::uniform(182, 257, white), PngForm::rgba8, k600);
    png("layers/p2.png", testing_support::uniform(182, 257, white), PngForm::rgba8, k600);
    png("layers/p3.png", testing_support::uniform(91, 129, white), PngForm::rgba8, k300);
    png("layers/p4.png", testing_support::uniform(148, 210, white), PngForm::rgba8, k600);
    const testing_support::ToolRun r =
        run({"--contact-sheet", path("sheet.png"), "--thumbnail-height", "120", path("layers")});
    EXPECT_EQ(r.status, 0) << r.err;
    const auto sheet = testing_support::read_png_file(path("sheet.png"));
    ASSERT_TRUE(sheet.ok) << sheet.error;
    // Cells as wide as the widest thumbnail (B5's 85), 12 pixels apart, the thumbnails standing
    // on their labels.
    const int cell = 85, margin = 12, tallest = 120;
    const int want[] = {120, 120, 120, 98};
    for (int i = 0; i < 4; ++i) {
        const int x = margin + i * (cell + margin) + cell / 2;
        int rows = 0;
        for (int y = 0; y < sheet.picture.height; ++y) rows += sheet.picture.at(x, y)[0] == 255;
        EXPECT_EQ(rows, want[i]) << "page " << i + 1;
        const int top = margin + tallest - want[i];
        EXPECT_EQ(sheet.picture.at(x, top)[0], 255) << "page " << i + 1;
        EXPECT_EQ(sheet.picture.at(x, top - 4)[0], i >= 2 ? 0 : 160) << "page " << i + 1 << ": framed when named";
    }
}

}  // namespace

// --trim and --bleed from the command line: a picture that is the trim alone, without its
// bleed, is named; pictures of the trim and the bleed within a millimetre are not.
TEST_F(Preflight, APageThatIsNotTheTrimAndItsBleedIsNamedFromTheCommandLine) {
    const std::array<std::uint8_t, 4> white = {255, 255, 255, 255};
    ASSERT_EQ(::mkdir(path("layers").c_str(), 0755), 0);
    // 22 x 32 mm at 600 dpi is 519.7 x 755.9 pixels; 20 x 30 mm is 472.4 x 708.7.
    for (const char* name : {"p1.png", "p2.png", "p3.png"})
        png(std::string("layers/") + name, testing_support::uniform(520, 756, white), PngForm::rgba8, k600);
    png("layers/p4.png", testing_support::uniform(472, 709, white), PngForm::rgba8, k600);
    const testing_support::ToolRun r = run({"--preflight", "--allow-odd-count", "--trim", "20x30mm",
                                            "--bleed", "1", path("layers")});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("dotw-preview: preflight: p4: 20.0x30.0 mm, not 22.0x32.0 mm (the trim "
                         "20x30 mm and 1 mm of bleed on every side)"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("preflight: p1:"), std::string::npos) << r.err;
    // The trim alone is what the bleed's pages are, within a millimetre.
    ASSERT_EQ(::unlink(path("layers/p4.png").c_str()), 0);
    const testing_support::ToolRun fits = run({"--preflight", "--allow-odd-count", "--trim",
                                               "22x32mm", path("layers")});
    EXPECT_EQ(fits.status, 0) << fits.err;
    EXPECT_EQ(fits.err, "dotw-preview: preflight of 3 pages: no finding\n");
}
