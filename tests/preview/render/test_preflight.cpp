// The preflight's findings, each on a book made to show it, and the contact sheet's labels,
// printed sizes and marks, in process.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "files/output_file.hpp"
#include "render/contact_sheet.hpp"
#include "render/preflight.hpp"
#include "support/png_fixtures.hpp"
#include "support/temp_folder.hpp"

namespace {

using preview::Finding;
using preview::PageShape;
using preview::PreflightRules;

// Pixels for `mm` millimetres at `dpi`.
int px(double mm, double dpi) { return int(std::lround(mm * dpi / 25.4)); }

// B5 with 3 mm of bleed on every side, at 600 dpi, named p1 ... pN in folder "tones".
std::vector<PageShape> book(int n) {
    std::vector<PageShape> pages;
    for (int i = 1; i <= n; ++i)
        pages.push_back({"tones/p" + std::to_string(i) + ".png", true, px(188, 600), px(263, 600), {600, 600}, false});
    return pages;
}

PreflightRules a_book() {
    PreflightRules r;
    r.book = true;
    return r;
}

std::vector<std::string> texts(const std::vector<Finding>& f) {
    std::vector<std::string> out;
    for (const Finding& x : f) out.push_back(x.text);
    return out;
}

TEST(Preflight, EachFindingNamesItsPages) {
    const struct {
        const char* what;
        void (*make)(std::vector<PageShape>&, PreflightRules&);
        std::vector<std::string> says;
        std::vector<std::vector<std::size_t>> named;
    } cases[] = {
        {"a book that agrees", [](std::vector<PageShape>&, PreflightRules&) {}, {}, {}},
        {"an A5 page",
         [](std::vector<PageShape>& p, PreflightRules&) { p[2].width = px(154, 600), p[2].height = px(216, 600); },
         {"p3: 3638x5102 at 600 dpi; most pages are 4441x6213 at 600 dpi"},
         {{2}}},
        {"two colour pages",
         [](std::vector<PageShape>& p, PreflightRules&) { p[1].colour = p[6].colour = true; },
         {"2 colour pages in a book without --bilevel: p2, p7"},
         {{1, 6}}},
        {"colour pages under --bilevel",
         [](std::vector<PageShape>& p, PreflightRules& r) { p[1].colour = true, r.bilevel = true; }, {}, {}},
        {"colour pages in a batch that is no book",
         [](std::vector<PageShape>& p, PreflightRules& r) { p[1].colour = true, r.book = false; }, {}, {}},
        {"two pages at 350 dpi",
         [](std::vector<PageShape>& p, PreflightRules&) {
             for (std::size_t i : {3u, 5u}) p[i].resolution = {350, 350};
         },
         {"p4: 4441x6213 at 350 dpi; most pages are 4441x6213 at 600 dpi",
          "p6: 4441x6213 at 350 dpi; most pages are 4441x6213 at 600 dpi",
          "p4, p6: 350 dpi, not 600: its 50-line screen prints at about 29 lines per inch"},
         {{3}, {5}, {3, 5}}},
        {"every page at 1200 dpi",
         [](std::vector<PageShape>& p, PreflightRules&) {
             for (PageShape& s : p) s.resolution = {1200, 1200};
         },
         {"p1, p2, p3, p4, p5, p6, p7, p8: 1200 dpi, not 600: its 50-line screen prints at about 100 lines per "
          "inch"},
         {{0, 1, 2, 3, 4, 5, 6, 7}}},
        {"--dpi 350: said once, not here",
         [](std::vector<PageShape>& p, PreflightRules& r) {
             for (PageShape& s : p) s.resolution = {350, 350};
             r.resolution_given = true;
         },
         {}, {}},
        {"a page that could not be read",
         [](std::vector<PageShape>& p, PreflightRules&) { p[4].known = false; }, {}, {}},
    };
    for (const auto& c : cases) {
        std::vector<PageShape> pages = book(8);
        PreflightRules rules = a_book();
        c.make(pages, rules);
        const std::vector<Finding> found = preview::preflight(pages, rules);
        EXPECT_EQ(texts(found), c.says) << c.what;
        std::vector<std::vector<std::size_t>> named;
        for (const Finding& f : found) named.push_back(f.pages);
        EXPECT_EQ(named, c.named) << c.what;
    }
}

// Every count from 1 to 13: a finding exactly where the count is not a multiple of 4, the
// blank pages it asks for bringing it to the next one.
TEST(Preflight, APageCountNotAMultipleOf4IsAFindingOfTheBook) {
    for (int n = 1; n <= 13; ++n) {
        const std::vector<Finding> found = preview::preflight(book(n), a_book());
        if (n % 4 == 0) {
            EXPECT_TRUE(found.empty()) << n;
            continue;
        }
        ASSERT_EQ(found.size(), 1u) << n;
        const int add = 4 - n % 4;
        EXPECT_EQ(found[0].text, std::to_string(n) + (n == 1 ? " page" : " pages") +
                                     ": a printed book has a multiple of 4; add " + std::to_string(add) +
                                     (add == 1 ? " blank page" : " blank pages") +
                                     " or name --allow-odd-count")
            << n;
        EXPECT_TRUE(found[0].pages.empty()) << n;
        PreflightRules allowed = a_book();
        allowed.allow_odd_count = true;
        EXPECT_TRUE(preview::preflight(book(n), allowed).empty()) << n;
        PreflightRules no_book;
        EXPECT_TRUE(preview::preflight(book(n), no_book).empty()) << n << " pages of a batch that is no book";
    }
    EXPECT_EQ(preview::preflight(book(21), a_book())[0].text,
              "21 pages: a printed book has a multiple of 4; add 3 blank pages or name --allow-odd-count");
}

// --trim B5 --bleed 3: a picture of 188 x 263 mm within 1 mm passes; one more than 1 mm off,
// or one drawn without the bleed, is named with its size and the size wanted.
TEST(Preflight, APictureNotTheTrimAndItsBleedIsNamed) {
    PreflightRules rules = a_book();
    rules.trim_width_mm = 182, rules.trim_height_mm = 257, rules.bleed_mm = 3;
    std::vector<PageShape> pages = book(8);
    pages[1].width += px(0.9, 600);    // within 1 mm
    pages[2].height -= px(0.9, 600);   // within 1 mm
    pages[3].width += px(1.3, 600);    // not
    pages[5].width = px(182, 300), pages[5].height = px(257, 300), pages[5].resolution = {300, 300};  // no bleed
    std::vector<std::string> trim;
    std::vector<std::size_t> named;
    for (const Finding& f : preview::preflight(pages, rules))
        if (f.text.find(" mm, not ") != std::string::npos) trim.push_back(f.text), named.push_back(f.pages.at(0));
    const std::string want = " mm, not 188.0x263.0 mm (the trim 182x257 mm and 3 mm of bleed on every side)";
    EXPECT_EQ(trim, (std::vector<std::string>{"p4: 189.3x263.0" + want, "p6: 182.0x257.0" + want}));
    EXPECT_EQ(named, (std::vector<std::size_t>{3, 5}));
    // Without --trim, no such finding.
    rules.trim_width_mm = rules.trim_height_mm = 0;
    for (const Finding& f : preview::preflight(pages, rules)) EXPECT_EQ(f.text.find(" mm, not "), std::string::npos);
}

TEST(Preflight, APageIsNamedByItsFilesStem) {
    const struct {
        const char* name;
        const char* stem;
    } cases[] = {{"tones/p12.png", "p12"}, {"p1.tif", "p1"}, {"a.b/c", "c"}, {".hidden.png", ".hidden"},
                 {"v1.2/book.tif page 3", "book-003"}, {"book.tif page 1234", "book-1234"},
                 {"my page 2.png", "my page 2"}};
    for (const auto& c : cases) EXPECT_EQ(preview::page_stem(c.name), c.stem) << c.name;
}

TEST(Preflight, PagesNamedAreEachOnceInOrder) {
    const std::vector<Finding> f = {{{3}, ""}, {{1, 3}, ""}, {{}, ""}, {{0}, ""}};
    EXPECT_EQ(preview::pages_named(f), (std::vector<std::size_t>{0, 1, 3}));
}

// ---- the contact sheet -------------------------------------------------------------------------

// An A5 page among B5 ones stands smaller, a B5 page at 300 dpi (half the pixels) as large as
// the others, a page not known at the sheet's height.
TEST(ContactSheetPrintedSize, ThumbnailsAreScaledByPrintedHeight) {
    const double b5 = 263 / 25.4, a5 = 216 / 25.4;
    EXPECT_EQ(preview::printed_heights({b5, b5, a5, b5, 0}, 120), (std::vector<int>{120, 120, 99, 120, 120}));
    // The most common page sets the height, whichever comes first.
    EXPECT_EQ(preview::printed_heights({a5, b5, a5}, 98), (std::vector<int>{98, 119, 98}));
}

std::vector<std::uint8_t> white_page(int w, int h) { return std::vector<std::uint8_t>(std::size_t(w) * h * 4, 255); }

// Three white pages labelled with their names: each label is the font table's glyphs, drawn
// here from the table, centred under its thumbnail; a long name is cut with "...". The
// second page is framed (named in the preflight).
TEST(ContactSheetLabels, EachPageIsLabelledWithItsNameInTheBuiltInFont) {
    testing_support::TempFolder folder("dotw-sheet");
    ASSERT_TRUE(folder.ok());
    const int h = 120, pw = 200, ph = 300;
    const std::vector<std::string> names = {"p10", "Cover_2-b", "a-very-long_name.2"};
    preview::ContactSheet sheet(names.size(), h);
    sheet.set_pages(names, {h, h, h});
    for (std::size_t i = 0; i < names.size(); ++i) {
        preview::Thumbnail* t = sheet.begin_page(i, pw, ph);
        const std::vector<std::uint8_t> page = white_page(pw, ph);
        t->add_rows(page.data(), 0, ph);
        sheet.page_done(i);
    }
    sheet.mark({1});
    std::string error, warning;
    preview::OutputFile out;
    ASSERT_TRUE(out.open(folder.path() + "/sheet.png", error, warning)) << error;
    ASSERT_TRUE(sheet.write(out, error)) << error;
    ASSERT_TRUE(out.commit(error)) << error;
    const auto png = testing_support::read_png_file(folder.path() + "/sheet.png");
    ASSERT_TRUE(png.ok) << png.error;

    const int tw = preview::thumbnail_width(pw, ph, h);  // 80
    const preview::SheetLayout l = preview::sheet_layout({tw, tw, tw}, h);
    const int label_width = l.cell_width + l.margin - 2;
    // The cut, worked out here: 8 pixels a glyph, 6 for the last; 11 glyphs fit in 90.
    ASSERT_EQ(label_width, 90);
    const std::vector<std::string> shown = {"p10", "Cover_2-b", "a-very-l..."};
    for (std::size_t i = 0; i < names.size(); ++i) {
        const auto& p = l.places[i];
        const int centre = p.x + p.width / 2, top = p.y + h + (preview::kSheetLabel - 5 * preview::kLabelDot) / 2;
        const int span = int(shown[i].size()) * preview::kLabelAdvance - preview::kLabelDot;
        // The label band below the frame, from the sheet and as the glyph table draws it.
        for (int y = p.y + h + preview::kFrame; y < p.y + h + preview::kSheetLabel; ++y)
            for (int x = centre - label_width / 2; x < centre + label_width / 2; ++x) {
                int want = preview::kSheetPaper;
                const int gx = x - (centre - span / 2), gy = y - top;
                if (gx >= 0 && gy >= 0 && gy < 5 * preview::kLabelDot && gx < span) {
                    const int k = gx / preview::kLabelAdvance, col = (gx % preview::kLabelAdvance) / preview::kLabelDot;
                    if (col < 3 && (preview::glyph(shown[i][std::size_t(k)])[gy / preview::kLabelDot] & (4 >> col)))
                        want = 0;
                }
                ASSERT_EQ(png.picture.at(x, y)[0], want) << names[i] << " at " << x - centre << ", " << y - top;
            }
        // The thumbnail is the white page; the frame only round the page named.
        EXPECT_EQ(png.picture.at(centre, p.y + h / 2)[0], 255) << names[i];
        EXPECT_EQ(png.picture.at(centre, p.y - preview::kFrame)[0], i == 1 ? 0 : preview::kSheetPaper) << names[i];
        EXPECT_EQ(png.picture.at(p.x - preview::kFrame, p.y + h / 2)[0], i == 1 ? 0 : preview::kSheetPaper)
            << names[i];
    }
}

// Every character of a page's name has a glyph of its own: no two alike, none blank but the
// space, and nothing else drawn as any of them.
TEST(ContactSheetLabels, TheFontTellsEveryLetterDigitAndMarkApart) {
    const std::string chars = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 ._-";
    std::vector<std::vector<std::uint8_t>> seen;
    for (char c : chars) {
        const std::uint8_t* g = preview::glyph(c);
        const std::vector<std::uint8_t> rows(g, g + 5);
        EXPECT_EQ(std::find(seen.begin(), seen.end(), rows), seen.end()) << "'" << c << "' like another";
        EXPECT_EQ(rows == std::vector<std::uint8_t>(5, 0), c == ' ') << "'" << c << "'";
        for (std::uint8_t r : rows) EXPECT_LT(r, 8) << "'" << c << "'";
        seen.push_back(rows);
    }
    const std::uint8_t* other = preview::glyph('#');
    EXPECT_EQ(std::find(seen.begin(), seen.end(), std::vector<std::uint8_t>(other, other + 5)), seen.end());
    EXPECT_EQ(preview::fit_label("p1", 14), "p1");
    EXPECT_EQ(preview::fit_label("p12", 14), "...");
}

}  // namespace
