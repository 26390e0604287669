// A book for print, in process: the threshold that makes pages pure black and white, the PDF
// of the book (checked with qpdf and poppler's own tools), the contact sheet's thumbnails, the
// check that the pages agree, and the names of a multi-page TIFF's pages.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "files/output_file.hpp"
#include "formats/band_codec.hpp"
#include "formats/page_count.hpp"
#include "formats/pdf_writer.hpp"
#include "render/bilevel.hpp"
#include "render/contact_sheet.hpp"
#include "render/output_policy.hpp"
#include "render/page_agreement.hpp"
#include "support/png_fixtures.hpp"
#include "support/preview_runner.hpp"
#include "support/rng.hpp"
#include "support/temp_folder.hpp"
#include "support/tiff_fixtures.hpp"

namespace {

using preview::PixelForm;
using testing_support::Picture;

// The luminance as the plug-in weighs it, written out here on its own: R 77, G 150, B 29 of
// 256, rounded down.
int model_luminance(int r, int g, int b) { return (77 * r + 150 * g + 29 * b) / 256; }

struct Folder : testing_support::TempFolder {
    Folder() : TempFolder("dotw-book") {}
};

struct Ran {
    int status = -1;
    std::string output;
};

// A command's exit status and what it printed (both streams, or standard error alone).
Ran run(const std::string& command, bool errors_only = false) {
    const testing_support::ShellOutcome o = testing_support::run_shell(command, errors_only);
    return {o.status, o.output};
}

// ---- the threshold ----------------------------------------------------------------------

// Pixels whose luminance over white is exactly `lum`: grey, colour, and colour with alpha.
struct Probe {
    const char* what;
    std::array<std::uint8_t, 4> bgra;
};

std::vector<Probe> probes_of_luminance(int lum) {
    std::vector<Probe> out;
    out.push_back({"grey", {std::uint8_t(lum), std::uint8_t(lum), std::uint8_t(lum), 255}});
    // Colour: the first red, green, blue (red and blue far apart) with that luminance.
    for (int r = 0; r < 256 && out.size() < 2; r += 7)
        for (int g = 0; g < 256 && out.size() < 2; ++g) {
            const int b = 255 - r;
            if (model_luminance(r, g, b) == lum && r != g)
                out.push_back({"colour", {std::uint8_t(b), std::uint8_t(g), std::uint8_t(r), 255}});
        }
    // Colour with alpha: over white, c * a / 255 + 255 - a, rounded.
    for (int a = 1; a < 255 && out.size() < 3; a += 3)
        for (int g = 0; g < 256 && out.size() < 3; ++g) {
            const int r = 200, b = 10;
            auto flat = [a](int c) { return (c * a + 255 * (255 - a) + 127) / 255; };
            if (model_luminance(flat(r), flat(g), flat(b)) == lum)
                out.push_back({"colour with alpha",
                               {std::uint8_t(b), std::uint8_t(g), std::uint8_t(r), std::uint8_t(a)}});
        }
    return out;
}

TEST(BookBilevel, LevelMinusOneIsBlackAndLevelIsWhiteInEveryLayout) {
    for (int level : {1, 2, 64, 127, 128, 129, 200, 255}) {
        for (int lum : {level - 1, level}) {
            const std::vector<Probe> probes = probes_of_luminance(lum);
            ASSERT_GE(probes.size(), lum > 30 && lum < 250 ? 3u : 1u) << lum;
            for (const Probe& p : probes) {
                std::array<std::uint8_t, 4> px = p.bgra;
                preview::make_bilevel(px.data(), 1, 1, level);
                const std::uint8_t want = lum < level ? 0 : 255;
                EXPECT_EQ(px, (std::array<std::uint8_t, 4>{want, want, want, 255}))
                    << p.what << " of luminance " << lum << " at level " << level;
            }
        }
    }
    // Level 0: nothing is black; any transparency is paper.
    std::array<std::uint8_t, 8> two = {0, 0, 0, 255, 0, 0, 0, 0};
    preview::make_bilevel(two.data(), 2, 1, 0);
    EXPECT_EQ(two, (std::array<std::uint8_t, 8>{255, 255, 255, 255, 255, 255, 255, 255}));
}

TEST(BookBilevel, LevelsAreWholeNumbersUpTo255) {
    const struct {
        const char* text;
        bool ok;
        int level;
    } cases[] = {{"0", true, 0},    {"128", true, 128}, {"255", true, 255}, {"256", false, 0},
                 {"-1", false, 0},  {"", false, 0},     {"12a", false, 0},  {"1000", false, 0},
                 {" 5", false, 0}};
    for (const auto& c : cases) {
        int level = -7;
        EXPECT_EQ(preview::parse_bilevel_level(c.text, level), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(level, c.level) << c.text;
        }
    }
}

// ---- the PDF ----------------------------------------------------------------------------

struct BookPage {
    PixelForm form;
    int width, height;
    preview::Resolution resolution;
    std::vector<std::uint8_t> bgra;  // what the page is
};

BookPage make_page(PixelForm form, int width, int height, preview::Resolution r, std::uint64_t seed) {
    BookPage p{form, width, height, r, std::vector<std::uint8_t>(std::size_t(width) * height * 4)};
    testing_support::Rng rng(seed);
    for (std::size_t i = 0; i < p.bgra.size(); i += 4) {
        std::uint8_t* px = &p.bgra[i];
        const std::uint8_t v = rng.byte();
        switch (form) {
            case PixelForm::bilevel:
                px[0] = px[1] = px[2] = rng.chance(50) ? 0 : 255, px[3] = 255;
                break;
            case PixelForm::grey:
                px[0] = px[1] = px[2] = v, px[3] = 255;
                break;
            case PixelForm::rgb:
                px[0] = v, px[1] = rng.byte(), px[2] = rng.byte(), px[3] = 255;
                break;
            case PixelForm::rgba:
                px[0] = v, px[1] = rng.byte(), px[2] = rng.byte(), px[3] = rng.byte();
                break;
        }
    }
    return p;
}

// Feeds `page` through `codec` into each of `files` as the pipeline does: a band of 64 rows at
// a time, encoded once for all of them.
void write_bands(const preview::BandCodec& codec,
                 const std::vector<preview::FileAssembler*>& files, const BookPage& page) {
    std::string error;
    for (preview::FileAssembler* f : files) ASSERT_TRUE(f->begin(page.form, error)) << error;
    preview::Deflater deflater;
    const std::size_t row = std::size_t(page.width) * 4u;
    for (int y = 0; y < page.height; y += 64) {
        const int rows = std::min(64, page.height - y);
        const std::uint8_t* bgra = page.bgra.data() + std::size_t(y) * row;
        std::vector<std::uint8_t> packed;
        if (page.form == PixelForm::bilevel) {
            ASSERT_TRUE(preview::pack_bilevel(bgra, page.width, rows, packed));
        }
        preview::EncodedBand band;
        codec.encode(deflater, page.form, {bgra, packed.empty() ? nullptr : packed.data(), rows},
                     band);
        for (preview::FileAssembler* f : files) ASSERT_TRUE(f->add(band, rows, error)) << error;
    }
    for (preview::FileAssembler* f : files) ASSERT_TRUE(f->finish(error)) << error;
}

preview::PageLayout layout_of(const BookPage& p) {
    preview::PageLayout l;
    l.width = p.width;
    l.height = p.height;
    l.resolution = p.resolution;
    return l;
}

// What a page looks like on paper, as R, G, B, A: over white.
Picture on_paper(const BookPage& p) {
    Picture out{p.width, p.height, std::vector<std::uint8_t>(p.bgra.size())};
    for (std::size_t i = 0; i < p.bgra.size(); i += 4) {
        const int a = p.bgra[i + 3];
        for (int c = 0; c < 3; ++c)
            out.rgba[i + std::size_t(c)] =
                std::uint8_t((p.bgra[i + 2 - std::size_t(c)] * a + 255 * (255 - a) + 127) / 255);
        out.rgba[i + 3] = 255;
    }
    return out;
}

std::vector<BookPage> sample_book() {
    std::vector<BookPage> pages;
    // Sizes across band edges and odd byte counts; each page its own resolution, one of them
    // not square.
    pages.push_back(make_page(PixelForm::bilevel, 45, 70, {600, 300}, 1));
    pages.push_back(make_page(PixelForm::grey, 37, 20, {300, 300}, 2));
    pages.push_back(make_page(PixelForm::rgb, 33, 130, {150, 75}, 3));
    pages.push_back(make_page(PixelForm::rgba, 20, 10, {72, 72}, 4));
    return pages;
}

// The book written to `pdf` with its pages finished last first (pages are rendered in any
// order); the grey page at the same time as a PNG file of its own.
void write_book(const std::vector<BookPage>& pages, const std::string& pdf, const std::string& png) {
    preview::PdfBook book(pages.size(), DOTW_PDF_MODULE_PATH);
    std::string error, warning;
    ASSERT_TRUE(book.start("", error)) << error;
    for (std::size_t k = pages.size(); k-- > 0;) {
        const BookPage& p = pages[k];
        auto codec = preview::make_pdf_page_codec(p.width);
        auto writer = preview::make_pdf_page_assembler(book, k, layout_of(p));
        if (p.form == PixelForm::grey) {
            // The PNG codec's bands serve the PNG file and the PDF page alike.
            preview::OutputFile file;
            ASSERT_TRUE(file.open(png, error, warning)) << error;
            auto png = preview::make_png_assembler(file, layout_of(p));
            write_bands(*preview::make_png_codec(p.width), {png.get(), writer.get()}, p);
            ASSERT_TRUE(file.commit(error)) << error;
        } else {
            write_bands(*codec, {writer.get()}, p);
        }
        EXPECT_EQ(p.form != PixelForm::rgba ? std::string() : writer->note(),
                  p.form == PixelForm::rgba
                      ? "has transparency: flattened over white in the PDF, since paper has none"
                      : "");
    }
    preview::OutputFile out;
    ASSERT_TRUE(out.open(pdf, error, warning)) << error;
    ASSERT_TRUE(book.write(out, error)) << error;
    ASSERT_TRUE(out.commit(error)) << error;
}

TEST(BookPdf, PassesQpdfCheck) {
    Folder f;
    write_book(sample_book(), f / "book.pdf", f / "grey.png");
    const Ran check = run("qpdf --check '" + f / "book.pdf" + "'");
    EXPECT_EQ(check.status, 0) << check.output;
    EXPECT_NE(check.output.find("No syntax or stream encoding errors found"), std::string::npos)
        << check.output;
}

TEST(BookPdf, ListsEveryPageImageAtItsPixelsDepthAndResolutionInOrder) {
    Folder f;
    const std::vector<BookPage> pages = sample_book();
    write_book(pages, f / "book.pdf", f / "grey.png");
    const Ran list = run("pdfimages -list '" + f / "book.pdf" + "'");
    ASSERT_EQ(list.status, 0) << list.output;
    std::istringstream lines(list.output);
    std::string line;
    std::getline(lines, line);  // the heading
    std::getline(lines, line);  // its rule
    for (std::size_t i = 0; i < pages.size(); ++i) {
        ASSERT_TRUE(std::getline(lines, line)) << list.output;
        std::istringstream in(line);
        int page = 0, num = 0, width = 0, height = 0, comps = 0, bpc = 0, x_ppi = 0, y_ppi = 0;
        std::string type, colour, enc, interp, object, id;
        in >> page >> num >> type >> width >> height >> colour >> comps >> bpc >> enc >> interp >>
            object >> id >> x_ppi >> y_ppi;
        const BookPage& p = pages[i];
        const bool bilevel = p.form == PixelForm::bilevel;
        const bool grey = bilevel || p.form == PixelForm::grey;
        EXPECT_EQ(page, int(i + 1)) << line;
        EXPECT_EQ(type, "image") << line;
        EXPECT_EQ(width, p.width) << line;
        EXPECT_EQ(height, p.height) << line;
        EXPECT_EQ(colour, grey ? "gray" : "rgb") << line;
        EXPECT_EQ(bpc, bilevel ? 1 : 8) << line;
        EXPECT_EQ(enc, bilevel ? "ccitt" : "image") << line;
        EXPECT_EQ(x_ppi, int(p.resolution.x_dpi)) << line;
        EXPECT_EQ(y_ppi, int(p.resolution.y_dpi)) << line;
    }
    EXPECT_FALSE(std::getline(lines, line)) << list.output;
}

TEST(BookPdf, EveryImageExtractedIsThePageOverWhite) {
    Folder f;
    const std::vector<BookPage> pages = sample_book();
    write_book(pages, f / "book.pdf", f / "grey.png");
    const Ran got = run("pdfimages -png '" + f / "book.pdf" + "' '" + f / "image" + "'");
    ASSERT_EQ(got.status, 0) << got.output;
    EXPECT_EQ(got.output, "");
    for (std::size_t i = 0; i < pages.size(); ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "image-%03zu.png", i);
        const auto image = testing_support::read_png_file(f / name);
        ASSERT_TRUE(image.ok) << name << ": " << image.error;
        const Picture want = on_paper(pages[i]);
        ASSERT_EQ(image.picture.width, want.width) << name;
        ASSERT_EQ(image.picture.height, want.height) << name;
        EXPECT_TRUE(image.picture.rgba == want.rgba) << name << " differs from page " << i + 1;
    }
    // The grey page's own PNG, written from the same bands.
    const auto png = testing_support::read_png_file(f / "grey.png");
    ASSERT_TRUE(png.ok) << png.error;
    EXPECT_EQ(png.colour_type, 0);
    EXPECT_TRUE(png.picture.rgba == on_paper(pages[1]).rgba);
}

TEST(BookPdf, RendersEveryPageWithoutAMessage) {
    Folder f;
    const std::vector<BookPage> pages = sample_book();
    write_book(pages, f / "book.pdf", f / "grey.png");
    const Ran render = run("pdftoppm -r 72 -gray '" + f / "book.pdf" + "' '" + f / "shown" + "'");
    EXPECT_EQ(render.status, 0);
    EXPECT_EQ(render.output, "");
    const Ran shown = run("ls '" + f.path() + "' | grep -c '^shown-.*pgm$'");
    EXPECT_EQ(shown.output, std::to_string(pages.size()) + "\n");
}

TEST(BookPdf, AnIncompleteBookIsNotWritten) {
    Folder f;
    const std::vector<BookPage> pages = sample_book();
    preview::PdfBook book(3, DOTW_PDF_MODULE_PATH);
    std::string error, warning;
    ASSERT_TRUE(book.start(f.path(), error)) << error;
    for (std::size_t k : {0u, 2u}) {
        auto writer = preview::make_pdf_page_assembler(book, k, layout_of(pages[k]));
        write_bands(*preview::make_pdf_page_codec(pages[k].width), {writer.get()}, pages[k]);
    }
    EXPECT_EQ(book.missing(), 1u);
    testing_support::spill(f / "book.pdf", "the old book");
    preview::OutputFile out;
    ASSERT_TRUE(out.open(f / "book.pdf", error, warning)) << error;
    EXPECT_FALSE(book.write(out, error));
    EXPECT_EQ(error, "not written: 1 of its 3 pages failed");
    out.abandon();
    EXPECT_EQ(testing_support::slurp(f / "book.pdf"), "the old book");
    // A page that completes and is then failed (by a later check) counts as failed too.
    auto writer = preview::make_pdf_page_assembler(book, 1, layout_of(pages[1]));
    write_bands(*preview::make_pdf_page_codec(pages[1].width), {writer.get()}, pages[1]);
    EXPECT_EQ(book.missing(), 0u);
    book.set_failed(2);
    EXPECT_EQ(book.missing(), 1u);
}

// The PDF module is opened only to write the book: where it cannot be loaded, the book is not
// written, the reason names the module, and the old file stays.
TEST(BookPdf, AMissingPdfModuleIsNamedAndLeavesTheOldBook) {
    Folder f;
    const std::vector<BookPage> pages = sample_book();
    preview::PdfBook book(1, f / "no-such-module.so");
    std::string error, warning;
    ASSERT_TRUE(book.start(f.path(), error)) << error;
    auto writer = preview::make_pdf_page_assembler(book, 0, layout_of(pages[0]));
    write_bands(*preview::make_pdf_page_codec(pages[0].width), {writer.get()}, pages[0]);
    ASSERT_EQ(book.missing(), 0u);
    testing_support::spill(f / "book.pdf", "the old book");
    preview::OutputFile out;
    ASSERT_TRUE(out.open(f / "book.pdf", error, warning)) << error;
    EXPECT_FALSE(book.write(out, error));
    EXPECT_EQ(error.rfind("cannot load the PDF writer " + f / "no-such-module.so", 0), 0u) << error;
    out.abandon();
    EXPECT_EQ(testing_support::slurp(f / "book.pdf"), "the old book");
}

TEST(BookPdf, PageSizeIsPixelsOverResolutionInPoints) {
    EXPECT_DOUBLE_EQ(preview::page_points(4961, 600), 4961 / 600.0 * 72);
    EXPECT_DOUBLE_EQ(preview::page_points(300, 150), 144);
    Folder f;
    write_book(sample_book(), f / "book.pdf", f / "grey.png");
    // Page 1 is 45 x 70 at 600 x 300 dpi: 5.4 x 16.8 points, trimmed to the same.
    Ran info = run("pdfinfo -box -f 1 -l 1 '" + f / "book.pdf" + "' | tr -s ' '");
    EXPECT_NE(info.output.find("Page 1 MediaBox: 0.00 0.00 5.40 16.80\n"), std::string::npos)
        << info.output;
    EXPECT_NE(info.output.find("Page 1 TrimBox: 0.00 0.00 5.40 16.80\n"), std::string::npos)
        << info.output;
}

// ---- the contact sheet ------------------------------------------------------------------

// The thumbnail worked out here: for each of its pixels the exact area of every page pixel
// beneath it (as fractions of the page's side), luminance over white weighed by it.
std::vector<std::uint8_t> model_thumbnail(const BookPage& p, int tw, int th) {
    const Picture paper = on_paper(p);
    std::vector<std::uint8_t> out(std::size_t(tw) * th);
    auto overlap = [](long long a0, long long a1, long long b0, long long b1) {
        return std::max(0LL, std::min(a1, b1) - std::max(a0, b0));
    };
    for (int ty = 0; ty < th; ++ty)
        for (int tx = 0; tx < tw; ++tx) {
            unsigned long long sum = 0;
            for (int y = 0; y < p.height; ++y) {
                const long long oy = overlap(ty * (long long)p.height, (ty + 1) * (long long)p.height,
                                             y * (long long)th, (y + 1) * (long long)th);
                if (!oy) continue;
                for (int x = 0; x < p.width; ++x) {
                    const long long ox = overlap(tx * (long long)p.width, (tx + 1) * (long long)p.width,
                                                 x * (long long)tw, (x + 1) * (long long)tw);
                    const std::uint8_t* c = paper.at(x, y);
                    sum += (unsigned long long)(model_luminance(c[0], c[1], c[2]) * ox * oy);
                }
            }
            const unsigned long long area = (unsigned long long)p.width * p.height;
            out[std::size_t(ty) * tw + tx] = std::uint8_t((sum + area / 2) / area);
        }
    return out;
}

TEST(BookContactSheet, ThumbnailsAreAreaAveragesBuiltFromBandsInAnyOrder) {
    // Opaque pages (taken a row at a time in 16 bits) and pages with alpha (over white), from
    // much larger than the thumbnail to smaller.
    const struct {
        int width, height, thumb;
        PixelForm form;
    } cases[] = {{300, 400, 64, PixelForm::rgba}, {300, 400, 64, PixelForm::rgb},
                 {97, 203, 32, PixelForm::rgba},  {97, 203, 32, PixelForm::grey},
                 {64, 64, 64, PixelForm::rgb},    {5, 7, 20, PixelForm::rgba},
                 {1000, 30, 16, PixelForm::rgb},  {1000, 30, 16, PixelForm::rgba}};
    for (const auto& c : cases) {
        const BookPage page = make_page(c.form, c.width, c.height, {600, 600}, 9);
        preview::Thumbnail t(c.width, c.height, c.thumb);
        ASSERT_EQ(t.width(), std::max(1, (c.width * c.thumb + c.height / 2) / c.height));
        // Bands of 64 rows on several threads, the last first.
        std::vector<std::thread> threads;
        for (int y = (c.height - 1) / 64 * 64; y >= 0; y -= 64)
            threads.emplace_back([&, y] {
                t.add_rows(page.bgra.data() + std::size_t(y) * c.width * 4, y,
                           std::min(64, c.height - y));
            });
        for (auto& th : threads) th.join();
        EXPECT_EQ(t.pixels(), model_thumbnail(page, t.width(), c.thumb))
            << c.width << "x" << c.height << " to height " << c.thumb;
    }
}

TEST(BookContactSheet, PagesStandInOrderWithNumbersAndAFailedPageIsACrossedBox) {
    Folder f;
    const int h = 40;
    std::vector<BookPage> pages;
    for (int i = 0; i < 8; ++i)
        pages.push_back(make_page(PixelForm::grey, 60 + 10 * (i % 3), 90, {600, 600}, 20 + i));
    preview::ContactSheet sheet(pages.size(), h);
    for (std::size_t i = 0; i < pages.size(); ++i) {
        if (i == 6) continue;  // never began
        preview::Thumbnail* t = sheet.begin_page(i, pages[i].width, pages[i].height);
        t->add_rows(pages[i].bgra.data(), 0, pages[i].height);
        if (i == 4)
            sheet.page_failed(i);
        else
            sheet.page_done(i);
    }
    std::string error, warning;
    preview::OutputFile out;
    ASSERT_TRUE(out.open(f / "sheet.png", error, warning)) << error;
    ASSERT_TRUE(sheet.write(out, error)) << error;
    ASSERT_TRUE(out.commit(error)) << error;
    const auto png = testing_support::read_png_file(f / "sheet.png");
    ASSERT_TRUE(png.ok) << png.error;
    EXPECT_EQ(png.colour_type, 0);  // grey

    std::vector<int> widths;
    for (std::size_t i = 0; i < pages.size(); ++i)
        widths.push_back(i == 6 ? int(std::lround(h / std::sqrt(2.0)))
                                : preview::thumbnail_width(pages[i].width, pages[i].height, h));
    const preview::SheetLayout l = preview::sheet_layout(widths, h);
    ASSERT_EQ(png.picture.width, l.width);
    ASSERT_EQ(png.picture.height, l.height);
    EXPECT_EQ(l.across, preview::kSheetAcross);
    // Left to right, then down: page 7 starts the second row.
    EXPECT_LT(l.places[1].x, l.places[2].x);
    EXPECT_GT(l.places[6].y, l.places[5].y);
    for (std::size_t i = 0; i < pages.size(); ++i) {
        const auto& p = l.places[i];
        if (i == 4 || i == 6) {
            // The box's corners and its centre are black; the pixels between are paper.
            EXPECT_EQ(png.picture.at(p.x, p.y)[0], 0) << i;
            EXPECT_EQ(png.picture.at(p.x + p.width - 1, p.y + h - 1)[0], 0) << i;
            EXPECT_EQ(png.picture.at(p.x + p.width / 2, p.y + h / 2)[0], 0) << i;
            EXPECT_EQ(png.picture.at(p.x + p.width / 2, p.y + 6)[0], preview::kSheetPaper) << i;
            continue;
        }
        const std::vector<std::uint8_t> want = model_thumbnail(pages[i], p.width, h);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < p.width; ++x)
                ASSERT_EQ(png.picture.at(p.x + x, p.y + y)[0], want[std::size_t(y) * p.width + x])
                    << "page " << i + 1 << " at " << x << "," << y;
    }
    // Each number is under its page, in the paper's space: drawn the same way here.
    for (std::size_t i = 0; i < pages.size(); ++i) {
        const auto& p = l.places[i];
        std::vector<std::uint8_t> label(std::size_t(l.width) * l.height, preview::kSheetPaper);
        preview::draw_number(label.data(), l.width, l.height, p.x + p.width / 2,
                             p.y + h + (preview::kSheetLabel - 15) / 2, int(i + 1));
        int inked = 0, matched = 0;
        for (int y = p.y + h; y < p.y + h + preview::kSheetLabel; ++y)
            for (int x = p.x - preview::kSheetMargin / 2; x < p.x + p.width + preview::kSheetMargin / 2; ++x) {
                const bool ink = label[std::size_t(y) * l.width + x] == 0;
                inked += ink;
                matched += ink == (png.picture.at(x, y)[0] == 0);
            }
        EXPECT_GT(inked, 20) << i;
        EXPECT_EQ(matched, (preview::kSheetLabel) * (p.width + preview::kSheetMargin / 2 * 2)) << i;
    }
}

TEST(BookContactSheet, DigitsAreTellApart) {
    // Every digit a glyph of its own.
    std::vector<std::vector<std::uint8_t>> seen;
    for (int d = 0; d < 10; ++d) {
        std::vector<std::uint8_t> g(20 * 20, 255);
        preview::draw_number(g.data(), 20, 20, 10, 2, d);
        for (const auto& other : seen) EXPECT_NE(g, other) << d;
        seen.push_back(g);
    }
}

// ---- the pages agree --------------------------------------------------------------------

TEST(BookAgreement, PagesUnlikeTheMostCommonShapeAreNamed) {
    auto page = [](const char* name, int w, int h, double x, double y) {
        return preview::PageShape{name, true, w, h, {x, y}};
    };
    std::vector<preview::PageShape> book = {
        page("p01.png", 4299, 6071, 600, 600), page("p02.png", 4299, 6071, 600, 600),
        page("p03.png", 3496, 4961, 600, 600), page("p04.png", 4299, 6071, 350, 350),
        page("p05.png", 4299, 6071, 600, 600), page("p06.png", 4299, 6071, 600, 300),
        preview::PageShape{"p07.png", false, 0, 0, {}}};
    const auto odd = preview::odd_pages(book);
    ASSERT_EQ(odd.size(), 3u);
    EXPECT_EQ(odd[0].index, 2u);
    EXPECT_EQ(odd[0].message, "p03.png: 3496x4961 at 600 dpi; most pages are 4299x6071 at 600 dpi");
    EXPECT_EQ(odd[1].index, 3u);
    EXPECT_EQ(odd[1].message, "p04.png: 4299x6071 at 350 dpi; most pages are 4299x6071 at 600 dpi");
    EXPECT_EQ(odd[2].index, 5u);
    EXPECT_EQ(odd[2].message,
              "p06.png: 4299x6071 at 600x300 dpi; most pages are 4299x6071 at 600 dpi");
    // All alike, or one page: nothing to say. Two shapes as common: the first met is the book's.
    EXPECT_TRUE(preview::odd_pages({book[0], book[1]}).empty());
    EXPECT_TRUE(preview::odd_pages({book[2]}).empty());
    const auto tie = preview::odd_pages({book[2], book[0], book[1], book[2]});
    ASSERT_EQ(tie.size(), 2u);
    EXPECT_EQ(tie[0].index, 1u);
    EXPECT_EQ(tie[1].index, 2u);
}

// ---- every page of a TIFF ---------------------------------------------------------------

TEST(BookPages, AMultiPageTiffCountsItsPagesAndNamesThem) {
    Folder f;
    std::vector<Picture> pictures;
    for (int i = 0; i < 5; ++i) pictures.push_back(testing_support::noise(8, 6, 40 + i));
    testing_support::write_tiff_pages(f / "five.tif", pictures, testing_support::TiffForm::rgba_deflate);
    testing_support::write_png(f / "one.png", pictures[0]);
    testing_support::spill(f / "junk.tif", std::string("II*\0\x08\0\0\0", 8));
    std::string error;
    EXPECT_EQ(preview::count_pages(f / "five.tif", 1 << 20, error), 5) << error;
    EXPECT_EQ(preview::count_pages(f / "one.png", 1 << 20, error), 1) << error;
    error.clear();
    EXPECT_EQ(preview::count_pages(f / "junk.tif", 1 << 20, error), 0);
    EXPECT_NE(error, "");
    error.clear();
    EXPECT_EQ(preview::count_pages(f / "none.tif", 1 << 20, error), 0);
    EXPECT_EQ(error, "No such file or directory");
    EXPECT_EQ(preview::page_file_name("book", 1, 5, ".tif"), "book-001.tif");
    EXPECT_EQ(preview::page_file_name("book", 12, 999, ".png"), "book-012.png");
    EXPECT_EQ(preview::page_file_name("book", 12, 1000, ".png"), "book-0012.png");
}

}  // namespace
