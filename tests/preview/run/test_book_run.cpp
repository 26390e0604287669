// A book for print, end to end: dotw-preview run on books the tests make, its PDF checked with
// qpdf and poppler's tools against the pages it writes as TIFF, its contact sheet against
// thumbnails worked out here, the threshold at its boundary in every pixel layout, every page
// of a multi-page TIFF with its base, and --strict failing exactly the odd pages.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "support/png_fixtures.hpp"
#include "support/preview_runner.hpp"
#include "support/temp_folder.hpp"
#include "support/tiff_fixtures.hpp"

namespace {

using testing_support::Picture;
using testing_support::read_png_file;
using testing_support::read_tiff;
using testing_support::slurp;
using testing_support::spill;
using testing_support::write_png;

// The luminance as the plug-in weighs it, written out here on its own.
int model_luminance(const std::uint8_t* rgb) { return (77 * rgb[0] + 150 * rgb[1] + 29 * rgb[2]) / 256; }

// The layouts of the contact sheet, as its documentation gives them.
constexpr int kAcross = 6, kMargin = 12, kLabel = 24, kPaper = 160;

struct Ran {
    int status = -1;
    int signal = 0;
    std::string err;
};

class Book : public testing::Test {
   protected:
    void SetUp() override { ASSERT_TRUE(folder_.ok()); }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    void folder(const std::string& name) const { ASSERT_EQ(::mkdir(path(name).c_str(), 0755), 0); }

    // The tool as a child of the shared runner: no standard input or output, its standard
    // error kept.
    pid_t start(const std::vector<std::string>& args) {
        std::vector<std::string> argv{DOTW_PREVIEW_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        testing_support::ChildSetup s;
        s.stderr_file = path(".stderr");
        return testing_support::start_program(argv, s);
    }
    Ran finish(pid_t pid) {
        const testing_support::Outcome o = testing_support::wait_program(pid);
        Ran r;
        r.status = o.status;
        r.signal = o.signal;
        r.err = slurp(path(".stderr"));
        return r;
    }
    Ran run(const std::vector<std::string>& args) { return finish(start(args)); }

    // A command's status and everything it printed.
    static Ran shell(const std::string& command) {
        const testing_support::ShellOutcome o = testing_support::run_shell(command);
        Ran r;
        r.status = o.status;
        r.err = o.output;
        return r;
    }

    testing_support::TempFolder folder_{"dotw-book-tool"};
    std::string dir_ = folder_.path();
};

// Line art drawn anti-aliased: a soft-edged ring and a stroke on white, and a tone patch for
// the screen, different on every page.
Picture line_art(int w, int h, int seed) {
    Picture p{w, h, std::vector<std::uint8_t>(std::size_t(w) * h * 4)};
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const double dx = x - w * (0.4 + 0.02 * seed), dy = y - h * 0.5;
            const double ring = std::fabs(std::sqrt(dx * dx + dy * dy) - w * 0.3);
            const double stroke = std::fabs(x - y * 0.5 - seed * 3);
            const double ink = std::clamp(std::max(2.5 - ring, 2.0 - stroke) / 2.0, 0.0, 1.0);
            const std::uint8_t v = std::uint8_t(std::lround(255 * (1 - ink)));
            std::uint8_t* px = p.at(x, y);
            px[0] = px[1] = px[2] = v, px[3] = 255;
        }
    return p;
}

// The layer: a grey tone patch to be screened, transparent elsewhere.
Picture tones(int w, int h, int seed) {
    Picture p{w, h, std::vector<std::uint8_t>(std::size_t(w) * h * 4, 0)};
    for (int y = h / 4; y < h * 3 / 4; ++y)
        for (int x = w / 8; x < w * 7 / 8; ++x) {
            std::uint8_t* px = p.at(x, y);
            px[0] = px[1] = px[2] = std::uint8_t(40 + 10 * seed + x % 100), px[3] = 255;
        }
    return p;
}

constexpr png_uint_32 k600 = 23622;  // 600 dpi in pixels per metre

// Every pixel of the grey picture `sheet` at (x0, y0) against the thumbnail of `page` worked
// out here: the exact area average of the luminance beneath each thumbnail pixel.
::testing::AssertionResult thumbnail_matches(const Picture& sheet, int x0, int y0, const Picture& page,
                                             int th) {
    const int tw = std::max(1, (page.width * th + page.height / 2) / page.height);
    auto overlap = [](long long a0, long long a1, long long b0, long long b1) {
        return std::max(0LL, std::min(a1, b1) - std::max(a0, b0));
    };
    for (int ty = 0; ty < th; ++ty)
        for (int tx = 0; tx < tw; ++tx) {
            unsigned long long sum = 0;
            const int ya = int((long long)ty * page.height / th), yb = int(((long long)ty + 1) * page.height / th + 1);
            const int xa = int((long long)tx * page.width / tw), xb = int(((long long)tx + 1) * page.width / tw + 1);
            for (int y = ya; y < std::min(yb, page.height); ++y)
                for (int x = xa; x < std::min(xb, page.width); ++x) {
                    const long long o = overlap(ty * (long long)page.height, (ty + 1) * (long long)page.height,
                                                y * (long long)th, (y + 1) * (long long)th) *
                                        overlap(tx * (long long)page.width, (tx + 1) * (long long)page.width,
                                                x * (long long)tw, (x + 1) * (long long)tw);
                    sum += (unsigned long long)(model_luminance(page.at(x, y)) * o);
                }
            const unsigned long long area = (unsigned long long)page.width * page.height;
            const int want = int((sum + area / 2) / area);
            const int got = sheet.at(x0 + tx, y0 + ty)[0];
            if (got != want)
                return ::testing::AssertionFailure()
                       << "thumbnail pixel " << tx << "," << ty << " is " << got << ", not " << want;
        }
    return ::testing::AssertionSuccess();
}

// The top left corner of page i's thumbnail on a sheet of `widths`, `th` high.
std::pair<int, int> sheet_place(const std::vector<int>& widths, std::size_t i, int th) {
    const int cell = *std::max_element(widths.begin(), widths.end());
    const int col = int(i % kAcross), row = int(i / kAcross);
    return {kMargin + col * (cell + kMargin) + (cell - widths[i]) / 2,
            kMargin + row * (th + kLabel + kMargin)};
}

struct ListedImage {
    int page = 0, width = 0, height = 0, bpc = 0, x_ppi = 0, y_ppi = 0, object = 0;
    std::string colour, enc;
};

std::vector<ListedImage> list_images(const std::string& pdf) {
    std::vector<ListedImage> out;
    std::FILE* p = ::popen(("pdfimages -list '" + pdf + "' 2>/dev/null").c_str(), "r");
    std::string text;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) text.append(buffer, n);
    ::pclose(p);
    std::istringstream lines(text);
    std::string line;
    std::getline(lines, line);
    std::getline(lines, line);
    while (std::getline(lines, line)) {
        std::istringstream in(line);
        ListedImage im;
        int num, comps;
        std::string type, interp, id;
        in >> im.page >> num >> type >> im.width >> im.height >> im.colour >> comps >> im.bpc >>
            im.enc >> interp >> im.object >> id >> im.x_ppi >> im.y_ppi;
        out.push_back(im);
    }
    return out;
}

// ---- the book to the print shop ----------------------------------------------------------

// Six pages of line art screened and made two-tone: TIFF pages, one PDF, a contact sheet.
TEST_F(Book, ThePdfHoldsEveryPageAsItsTiffAndTheSheetShowsThemAll) {
    folder("layers"), folder("bases"), folder("out");
    std::vector<std::string> names;
    const int pages = 7;
    for (int i = 1; i <= pages; ++i) {
        const std::string name = "p" + std::to_string(i) + ".png";
        write_png(path("layers/" + name), tones(150 + (i == 3 ? 20 : 0), 190, i), testing_support::PngForm::rgba8, k600);
        write_png(path("bases/" + name), line_art(150 + (i == 3 ? 20 : 0), 190, i), testing_support::PngForm::rgba8, k600);
        names.push_back(name);
    }
    std::vector<std::string> args = {"--mode", "blend", "--bilevel", "--base-dir", path("bases"),
                                     "--out-dir", path("out"), "--format", "tiff",
                                     "--pdf", path("book.pdf"), "--contact-sheet", path("sheet.png"),
                                     "--thumbnail-height", "48"};
    for (const auto& n : names) args.push_back(path("layers/" + n));
    const Ran r = run(args);
    ASSERT_EQ(r.status, 0) << r.err;

    const Ran check = shell("qpdf --check '" + path("book.pdf") + "'");
    EXPECT_EQ(check.status, 0) << check.err;
    EXPECT_NE(check.err.find("No syntax or stream encoding errors found"), std::string::npos) << check.err;

    const std::vector<ListedImage> listed = list_images(path("book.pdf"));
    ASSERT_EQ(listed.size(), std::size_t(pages));
    ASSERT_EQ(shell("pdfimages -png '" + path("book.pdf") + "' '" + path("image") + "'").err, "");
    std::vector<Picture> written;
    std::vector<int> widths;
    for (int i = 0; i < pages; ++i) {
        const auto tiff = read_tiff(path("out/p" + std::to_string(i + 1) + ".tif"));
        ASSERT_TRUE(tiff.ok) << i;
        EXPECT_EQ(tiff.bits, 1) << "page " << i + 1 << " is two-tone";
        EXPECT_EQ(tiff.compression, COMPRESSION_CCITTFAX4) << i;
        const ListedImage& im = listed[std::size_t(i)];
        EXPECT_EQ(im.page, i + 1);
        EXPECT_EQ(im.width, tiff.picture.width);
        EXPECT_EQ(im.height, tiff.picture.height);
        EXPECT_EQ(im.bpc, 1);
        EXPECT_EQ(im.colour, "gray");
        EXPECT_EQ(im.enc, "ccitt");
        EXPECT_EQ(im.x_ppi, 600);
        EXPECT_EQ(im.y_ppi, 600);
        char name[32];
        std::snprintf(name, sizeof name, "image-%03d.png", i);
        const auto image = read_png_file(path(name));
        ASSERT_TRUE(image.ok) << name;
        EXPECT_TRUE(image.picture.rgba == tiff.picture.rgba) << name << " is not page " << i + 1;
        written.push_back(tiff.picture);
        widths.push_back(std::max(1, (tiff.picture.width * 48 + tiff.picture.height / 2) / tiff.picture.height));
    }
    const Ran render = shell("pdftoppm -r 20 -gray '" + path("book.pdf") + "' '" + path("shown") + "'");
    EXPECT_EQ(render.status, 0);
    EXPECT_EQ(render.err, "") << "pdftoppm says something";

    const auto sheet = read_png_file(path("sheet.png"));
    ASSERT_TRUE(sheet.ok) << sheet.error;
    EXPECT_EQ(sheet.colour_type, 0);
    const int cell = *std::max_element(widths.begin(), widths.end());
    EXPECT_EQ(sheet.picture.width, kAcross * (cell + kMargin) + kMargin);
    EXPECT_EQ(sheet.picture.height, 2 * (48 + kLabel + kMargin) + kMargin);
    for (int i = 0; i < pages; ++i) {
        const auto [x, y] = sheet_place(widths, std::size_t(i), 48);
        EXPECT_TRUE(thumbnail_matches(sheet.picture, x, y, written[std::size_t(i)], 48)) << "page " << i + 1;
        // Its number in ink under it.
        int ink = 0;
        for (int yy = y + 48; yy < y + 48 + kLabel; ++yy)
            for (int xx = x; xx < x + widths[std::size_t(i)]; ++xx) ink += sheet.picture.at(xx, yy)[0] == 0;
        EXPECT_GT(ink, 20) << "page " << i + 1 << " has no number";
    }
    // Page 3 is wider than the rest: named once, at the end.
    EXPECT_NE(r.err.find("preflight: p3: 170x190 at 600 dpi; most pages are 150x190 at 600 dpi\n"),
              std::string::npos)
        << r.err;
}

// A folder of pages is the book in natural order: p2 before p10. Each page is told by its
// width in the PDF.
TEST_F(Book, AFolderOfPagesIsTheBookInNaturalOrder) {
    folder("book");
    const int numbers[] = {10, 2, 1, 11, 9, 3};
    for (int n : numbers)
        write_png(path("book/p" + std::to_string(n) + ".png"), line_art(40 + n, 30, n),
                  testing_support::PngForm::rgba8, k600);
    const Ran r = run({"--pdf", path("book.pdf"), "--contact-sheet", path("sheet.png"), path("book")});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<int> widths;
    for (const auto& im : list_images(path("book.pdf"))) widths.push_back(im.width);
    EXPECT_EQ(widths, (std::vector<int>{41, 42, 43, 49, 50, 51}));
}

// Grey and colour pages go into the PDF as the PNG writer's rows; a page with alpha is
// flattened over white, with one warning.
TEST_F(Book, GreyColourAndAlphaPagesAreThePngPagesOverWhite) {
    folder("out"), folder("bases");
    Picture grey = line_art(90, 70, 1);
    Picture colour = line_art(64, 130, 2);
    for (int y = 0; y < colour.height; ++y)
        for (int x = 0; x < colour.width; ++x) colour.at(x, y)[2] = std::uint8_t(x * 3);
    Picture alpha = testing_support::noise(33, 65, 7);
    // Layers that cover nothing: each page is its base as it is.
    const Picture* bases[] = {&grey, &colour, &alpha};
    const png_uint_32 ppm[] = {k600, k600 / 2, k600};
    std::vector<std::string> args = {"--base-dir", path("bases"), "--out-dir", path("out"), "--pdf",
                                     path("book.pdf")};
    int k = 0;
    for (const char* n : {"a.png", "b.png", "c.png"}) {
        const Picture& b = *bases[k];
        write_png(path(std::string("bases/") + n), b, testing_support::PngForm::rgba8, ppm[k]);
        write_png(path(n), Picture{b.width, b.height, std::vector<std::uint8_t>(b.rgba.size(), 0)},
                  testing_support::PngForm::rgba8, ppm[k]);
        args.push_back(path(n));
        ++k;
    }
    const Ran r = run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string flattened = "flattened over white in the PDF";
    EXPECT_NE(r.err.find(path("out/c.png") + ": has transparency: " + flattened), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(flattened), r.err.rfind(flattened)) << "one warning: " << r.err;
    EXPECT_EQ(shell("qpdf --check '" + path("book.pdf") + "'").status, 0);
    const auto listed = list_images(path("book.pdf"));
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[0].colour, "gray");
    EXPECT_EQ(listed[1].colour, "rgb");
    EXPECT_EQ(listed[1].x_ppi, 300);
    EXPECT_EQ(listed[2].colour, "rgb");
    for (const auto& im : listed) EXPECT_EQ(im.bpc, 8);
    ASSERT_EQ(shell("pdfimages -png '" + path("book.pdf") + "' '" + path("image") + "'").err, "");
    int i = 0;
    for (const char* page : {"a", "b", "c"}) {
        auto png = read_png_file(path(std::string("out/") + page + ".png"));
        ASSERT_TRUE(png.ok);
        for (std::size_t k = 0; k < png.picture.rgba.size(); k += 4) {
            const int a = png.picture.rgba[k + 3];
            for (int c = 0; c < 3; ++c)
                png.picture.rgba[k + c] = std::uint8_t((png.picture.rgba[k + c] * a + 255 * (255 - a) + 127) / 255);
            png.picture.rgba[k + 3] = 255;
        }
        char name[32];
        std::snprintf(name, sizeof name, "image-%03d.png", i++);
        const auto image = read_png_file(path(name));
        ASSERT_TRUE(image.ok) << name;
        EXPECT_TRUE(image.picture.rgba == png.picture.rgba) << name << " is not " << page;
    }
    EXPECT_EQ(shell("pdftoppm -r 20 '" + path("book.pdf") + "' '" + path("shown") + "'").err, "");
    // The grey and colour pages' image data are their PNG files' image data, byte for byte:
    // deflated once, for both.
    for (int page : {0, 1}) {
        const std::string png = slurp(path(page == 0 ? "out/a.png" : "out/b.png"));
        std::string idat;
        for (std::size_t at = 8; at + 12 <= png.size();) {
            const std::size_t size = (std::size_t(std::uint8_t(png[at])) << 24) | (std::size_t(std::uint8_t(png[at + 1])) << 16) |
                                     (std::size_t(std::uint8_t(png[at + 2])) << 8) | std::uint8_t(png[at + 3]);
            if (png.compare(at + 4, 4, "IDAT") == 0) idat += png.substr(at + 8, size);
            at += 12 + size;
        }
        const Ran raw = shell("qpdf --show-object=" + std::to_string(listed[std::size_t(page)].object) +
                              " --raw-stream-data '" + path("book.pdf") + "'");
        EXPECT_TRUE(raw.err == idat) << "page " << page + 1 << ": " << raw.err.size() << " bytes, the PNG's " << idat.size();
    }
}

// A page white for its first bands, grey and then colour further down: its bands kept in a
// narrower form are encoded again, for the page file and the PDF alike, whether the file is a
// PNG (whose bands the PDF shares) or a TIFF (the PDF's own).
// A page with alpha that goes only into the PDF (no page files): its warning names its layer.
TEST_F(Book, APageOfThePdfAloneIsNamedByItsLayer) {
    Picture p{40, 30, std::vector<std::uint8_t>(40 * 30 * 4, 0)};
    for (std::size_t i = 0; i < p.rgba.size(); i += 4) p.rgba[i + 3] = std::uint8_t(i % 256);
    write_png(path("alpha.png"), p, testing_support::PngForm::rgba8);
    const Ran r = run({"--pdf", path("book.pdf"), path("alpha.png")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("dotw-preview: " + path("alpha.png") + ": has transparency: "),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("dotw-preview: : "), std::string::npos) << r.err;
}

TEST_F(Book, APageThatWidensAsItGoesIsThePageInThePdf) {
    folder("bases");
    Picture page{70, 300, std::vector<std::uint8_t>(70 * 300 * 4, 255)};
    for (int y = 130; y < 300; ++y)
        for (int x = 0; x < 70; ++x) {
            std::uint8_t* px = page.at(x, y);
            px[0] = px[1] = px[2] = std::uint8_t(x + y);
            if (y >= 260) px[0] = std::uint8_t(255 - x);
        }
    write_png(path("bases/w.png"), page, testing_support::PngForm::rgba8, k600);
    write_png(path("w.png"), Picture{70, 300, std::vector<std::uint8_t>(70 * 300 * 4, 0)},
              testing_support::PngForm::rgba8, k600);
    for (const char* format : {"png", "tiff"}) {
        const std::string out = std::string("out-") + format;
        folder(out);
        const std::string pdf = path(out + ".pdf");
        const Ran r = run({"--base-dir", path("bases"), "--out-dir", path(out), "--format", format,
                           "--pdf", pdf, path("w.png")});
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string file = path(out + (std::string(format) == "png" ? "/w.png" : "/w.tif"));
        const Picture written = std::string(format) == "png" ? read_png_file(file).picture
                                                             : read_tiff(file).picture;
        EXPECT_TRUE(written.rgba == page.rgba) << format;
        const auto listed = list_images(pdf);
        ASSERT_EQ(listed.size(), 1u);
        EXPECT_EQ(listed[0].colour, "rgb");
        ASSERT_EQ(shell("pdfimages -png '" + pdf + "' '" + path(out) + "/image'").err, "");
        const auto image = read_png_file(path(out + "/image-000.png"));
        ASSERT_TRUE(image.ok);
        EXPECT_TRUE(image.picture.rgba == page.rgba) << format;
    }
    // Made two-tone, to 1-bit PNG files: the PDF codes the bits itself.
    folder("two-tone");
    const Ran r = run({"--bilevel", "--base-dir", path("bases"), "--out-dir", path("two-tone"), "--pdf",
                       path("two-tone.pdf"), path("w.png")});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto png = read_png_file(path("two-tone/w.png"));
    ASSERT_TRUE(png.ok);
    EXPECT_EQ(png.bit_depth, 1);
    const auto listed = list_images(path("two-tone.pdf"));
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].enc, "ccitt");
    ASSERT_EQ(shell("pdfimages -png '" + path("two-tone.pdf") + "' '" + path("two-tone/image") + "'").err, "");
    const auto image = read_png_file(path("two-tone/image-000.png"));
    ASSERT_TRUE(image.ok);
    EXPECT_TRUE(image.picture.rgba == png.picture.rgba);
}

// A page that fails: no PDF (the old one stays), exit 1, the other pages and the sheet (the
// page crossed out) still written.
TEST_F(Book, AFailedPageLeavesNoPdfAndTheOtherOutputs) {
    folder("out");
    for (const char* n : {"a", "b", "c"})
        write_png(path(std::string(n) + ".png"), line_art(60, 80, n[0] - 'a'), testing_support::PngForm::rgba8, k600);
    const std::string b = slurp(path("b.png"));
    spill(path("b.png"), b.substr(0, b.size() / 2));
    spill(path("book.pdf"), "the old book");
    const Ran r = run({"--out-dir", path("out"), "--pdf", path("book.pdf"), "--contact-sheet",
                       path("sheet.png"), "--thumbnail-height", "32", path("a.png"), path("b.png"),
                       path("c.png")});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find(path("book.pdf") + ": not written: 1 of its 3 pages failed"), std::string::npos) << r.err;
    EXPECT_EQ(slurp(path("book.pdf")), "the old book");
    EXPECT_EQ(testing_support::names_in(dir_, {}),
              (std::vector<std::string>{".stderr", "a.png", "b.png", "book.pdf", "c.png", "out", "sheet.png"}));
    EXPECT_EQ(testing_support::names_in(path("out"), {}), (std::vector<std::string>{"a.png", "c.png"}));
    const auto sheet = read_png_file(path("sheet.png"));
    ASSERT_TRUE(sheet.ok);
    const int w = (60 * 32 + 40) / 80;
    const auto [x, y] = sheet_place({w, w, w}, 1, 32);
    EXPECT_EQ(sheet.picture.at(x, y)[0], 0) << "the failed page's box";
    EXPECT_EQ(sheet.picture.at(x + w / 2, y + 16)[0], 0) << "crossed";
    EXPECT_EQ(sheet.picture.at(x + w / 2, y + 4)[0], kPaper);
}

// The PDF and the sheet are outputs like any other: never written over an input.
TEST_F(Book, ThePdfAndTheSheetAreNeverWrittenOverAnInput) {
    write_png(path("a.png"), line_art(40, 50, 1));
    write_png(path("b.png"), line_art(40, 50, 2));
    ASSERT_EQ(::symlink(path("b.png").c_str(), path("book.pdf").c_str()), 0);
    const std::string b = slurp(path("b.png"));
    for (const char* option : {"--pdf", "--contact-sheet"}) {
        const Ran r = run({option, path("book.pdf"), path("a.png"), path("b.png")});
        EXPECT_EQ(r.status, 1) << option;
        EXPECT_NE(r.err.find(path("book.pdf") + ": is an input (" + path("b.png") + "); refusing"),
                  std::string::npos)
            << r.err;
        EXPECT_TRUE(slurp(path("b.png")) == b) << option;
    }
    EXPECT_EQ(run({"--pdf", path("book.pdf"), "--force", path("a.png"), path("b.png")}).status, 0);
    EXPECT_EQ(slurp(path("b.png")).compare(0, 5, "%PDF-"), 0);
}

// A signal while the book is being made removes the PDF's temporary; the old PDF stays.
TEST_F(Book, ASignalLeavesNoTemporary) {
    write_png(path("layer.png"), testing_support::noise(300, 300, 3));
    const std::string bytes = slurp(path("layer.png"));
    folder("books");
    spill(path("books/book.pdf"), "old");
    ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0644), 0);
    const pid_t pid = start({"--pdf", path("books/book.pdf"), "--contact-sheet", path("books/sheet.png"),
                             path("layer.png"), path("fifo")});
    const int fifo = ::open(path("fifo").c_str(), O_WRONLY);
    ASSERT_GE(fifo, 0);
    ASSERT_EQ(::write(fifo, bytes.data(), bytes.size() / 2), ssize_t(bytes.size() / 2));
    bool both = false;
    for (int i = 0; i < 1000 && !both; ++i) {
        std::size_t named = 0;
        for (const auto& n : testing_support::names_in(path("books"), {})) named += n[0] == '.';
        both = testing_support::unnamed_files_in(pid, path("books")) + named >= 2;
        if (!both) ::usleep(10000);
    }
    EXPECT_TRUE(both) << "the PDF and the sheet being written";
    ::kill(pid, SIGTERM);
    const Ran r = finish(pid);
    ::close(fifo);
    EXPECT_EQ(r.signal, SIGTERM) << r.err;
    EXPECT_EQ(testing_support::names_in(path("books"), {}), std::vector<std::string>{"book.pdf"});
    EXPECT_EQ(slurp(path("books/book.pdf")), "old");
}

// ---- the threshold --------------------------------------------------------------------------

// The page as rendered, and the same run with --bilevel=LEVEL: black exactly where the first
// is below LEVEL, in every pixel layout handed to the plug-in. The base holds pixels of each
// luminance around the level in grey and in colour.
TEST_F(Book, BilevelIsExactAtTheLevelInEveryLayout) {
    const int level = 150;
    Picture base{256, 64, std::vector<std::uint8_t>(256 * 64 * 4)};
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 256; ++x) {
            std::uint8_t* px = base.at(x, y);
            // Grey of every level, then colours whose luminance runs across the level.
            if (y < 16) {
                px[0] = px[1] = px[2] = std::uint8_t(x);
            } else {
                px[0] = std::uint8_t(x), px[1] = std::uint8_t(120 + y), px[2] = std::uint8_t(255 - x);
            }
            px[3] = 255;
        }
    write_png(path("base.png"), base);
    write_png(path("layer.png"), Picture{256, 64, std::vector<std::uint8_t>(256 * 64 * 4, 0)});
    const std::vector<std::vector<std::string>> layouts = {
        {"--channels", "1"}, {"--channels", "3", "--stride", "3"}, {"--channels", "3", "--stride", "4"}};
    for (const auto& layout : layouts) {
        std::vector<std::string> plain = layout;
        plain.insert(plain.end(), {"--base", path("base.png"), path("layer.png")});
        std::vector<std::string> two_tone = plain;
        plain.push_back(path("plain.png"));
        two_tone.insert(two_tone.begin(), "--bilevel=" + std::to_string(level));
        two_tone.push_back(path("two.png"));
        ASSERT_EQ(run(plain).status, 0);
        ASSERT_EQ(run(two_tone).status, 0);
        const auto a = read_png_file(path("plain.png")), b = read_png_file(path("two.png"));
        ASSERT_TRUE(a.ok && b.ok);
        EXPECT_EQ(b.bit_depth, 1) << layout[1];
        int at_level = 0, below = 0;
        for (int y = 0; y < 64; ++y)
            for (int x = 0; x < 256; ++x) {
                const std::uint8_t* p = a.picture.at(x, y);
                ASSERT_EQ(p[3], 255);
                const int lum = model_luminance(p);
                at_level += lum == level;
                below += lum == level - 1;
                const int want = lum < level ? 0 : 255;
                ASSERT_EQ(b.picture.at(x, y)[0], want)
                    << layout[1] << " at " << x << "," << y << ", luminance " << lum;
            }
        EXPECT_GT(at_level, 0) << layout[1];
        EXPECT_GT(below, 0) << layout[1];
    }
    EXPECT_EQ(run({"--bilevel=256", path("layer.png"), path("x.png")}).status, 2);
    EXPECT_EQ(run({"--bilevel=", path("layer.png"), path("x.png")}).status, 2);
}

// ---- every page of a TIFF -------------------------------------------------------------------

TEST_F(Book, PageAllRendersEveryPageOverTheSamePageOfItsBase) {
    folder("out"), folder("single");
    std::vector<Picture> layers, bases;
    for (int i = 0; i < 4; ++i) {
        layers.push_back(tones(70, 50, i));
        bases.push_back(line_art(70, 50, i));
    }
    testing_support::write_tiff_pages(path("book.tif"), layers, testing_support::TiffForm::rgba_deflate);
    testing_support::write_tiff_pages(path("base.tif"), bases, testing_support::TiffForm::rgba_deflate);
    write_png(path("paper.png"), bases[2]);
    for (const char* base : {"base.tif", "paper.png"}) {
        ASSERT_EQ(std::system(("rm -f '" + path("out") + "'/*").c_str()), 0);
        const Ran r = run({"--page", "all", "--base", path(base), "--out-dir", path("out"), "--pdf",
                           path("book.pdf"), path("book.tif")});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err.find("warning"), std::string::npos) << r.err;
        EXPECT_EQ(testing_support::names_in(path("out"), {}),
                  (std::vector<std::string>{"book-001.png", "book-002.png", "book-003.png", "book-004.png"}));
        EXPECT_EQ(list_images(path("book.pdf")).size(), 4u);
        for (int k = 1; k <= 4; ++k) {
            const std::string page = std::to_string(k);
            const bool multi = std::string(base) == "base.tif";
            std::vector<std::string> one = {"--page", page, path("book.tif"), path("single/p.png")};
            one.insert(one.begin(), {"--base", path(base)});
            if (!multi) {
                // A base of one page: used as it is under every page (a single run warns).
                ASSERT_EQ(run(one).status, 0);
            } else {
                ASSERT_EQ(run(one).status, 0);
            }
            char name[32];
            std::snprintf(name, sizeof name, "out/book-%03d.png", k);
            EXPECT_EQ(testing_support::png_difference(path(name), path("single/p.png")), "")
                << base << " page " << k;
        }
    }
    // A base with fewer pages: the page without one fails, the others are written.
    testing_support::write_tiff_pages(path("short.tif"), {bases[0], bases[1], bases[2]},
                                      testing_support::TiffForm::rgba_deflate);
    ASSERT_EQ(std::system(("rm -f '" + path("out") + "'/*").c_str()), 0);
    const Ran r = run({"--page", "all", "--base", path("short.tif"), "--out-dir", path("out"), path("book.tif")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("short.tif: has 3 pages; there is no page 4"), std::string::npos) << r.err;
    EXPECT_EQ(testing_support::names_in(path("out"), {}),
              (std::vector<std::string>{"book-001.png", "book-002.png", "book-003.png"}));
    EXPECT_EQ(run({"--page", "all", path("book.tif"), path("x.png")}).status, 2);
}

// ---- the pages agree ------------------------------------------------------------------------

TEST_F(Book, StrictFailsExactlyTheOddPages) {
    folder("out");
    std::vector<std::string> args = {"--strict", "--allow-odd-count", "--out-dir", path("out"), "--pdf",
                                     path("book.pdf")};
    for (int i = 1; i <= 6; ++i) {
        const std::string name = path("p" + std::to_string(i) + ".png");
        // Page 2 smaller, page 5 at 300 dpi.
        write_png(name, line_art(i == 2 ? 50 : 60, 80, i), testing_support::PngForm::rgba8, i == 5 ? k600 / 2 : k600);
        args.push_back(name);
    }
    const Ran r = run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(path("p2.png") + ": 50x80 at 600 dpi; most pages are 60x80 at 600 dpi (--strict"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find(path("p5.png") + ": 60x80 at 300 dpi; most pages are 60x80 at 600 dpi (--strict"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("dotw-preview: 4 pages written (4 1-bit), 2 failed, 3 preflight findings\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(testing_support::names_in(path("out"), {}),
              (std::vector<std::string>{"p1.png", "p3.png", "p4.png", "p6.png"}));
    EXPECT_FALSE(::access(path("book.pdf").c_str(), F_OK) == 0) << "an incomplete book";
    // Without --strict every page is written, the odd ones named: the two pages, p5's ruling,
    // the summary.
    args.erase(args.begin());
    const Ran loose = run(args);
    EXPECT_EQ(loose.status, 0) << loose.err;
    EXPECT_EQ(std::count(loose.err.begin(), loose.err.end(), '\n'), 4) << loose.err;
    EXPECT_EQ(list_images(path("book.pdf")).size(), 6u);
}

}  // namespace
