// The book's pages end to end, on books the tests make: every picture of --base-dir is a page,
// with its layer or as it is; the pages are in natural order of their names (or the arguments'
// with --order given); a missing --out-dir is made; a PDF module that cannot be used fails the
// run before any page is written.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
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

class BookOfPages : public testing_support::RunFolder {
   protected:
    BookOfPages() : RunFolder("dotw-book-pages") {}

    // The PDF's images as PNGs, in page order: "image-000.png" ...
    std::vector<Picture> pdf_pages(const std::string& pdf, const std::string& prefix) const {
        std::vector<Picture> pages;
        if (shell("pdfimages -png '" + pdf + "' '" + path(prefix) + "'").status != 0) return pages;
        for (int i = 0;; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "-%03d.png", i);
            const auto image = read_png_file(path(prefix + name));
            if (!image.ok) break;
            pages.push_back(image.picture);
        }
        return pages;
    }
};

// Opaque grey, each value far from the --bilevel level (128), so its two-tone page is certain.
Picture base_art(int w, int h, int seed) {
    static const std::uint8_t kGreys[] = {0, 30, 90, 170, 220, 255};
    Picture p{w, h, std::vector<std::uint8_t>(std::size_t(w) * std::size_t(h) * 4)};
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            std::uint8_t* px = p.at(x, y);
            px[0] = px[1] = px[2] = kGreys[std::size_t(x / 5 + y / 7 + seed) % 6];
            px[3] = 255;
        }
    return p;
}

// A tone layer: grey where it covers, clear elsewhere.
Picture tone_layer(int w, int h, int seed) {
    Picture p{w, h, std::vector<std::uint8_t>(std::size_t(w) * std::size_t(h) * 4, 0)};
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            if ((x + seed * 3) % 17 < 9) {
                std::uint8_t* px = p.at(x, y);
                px[0] = px[1] = px[2] = 140;
                px[3] = 255;
            }
    return p;
}

// The picture as a two-tone page: black below the level, white from it.
Picture thresholded(Picture p) {
    for (std::size_t at = 0; at < p.rgba.size(); at += 4)
        for (int c = 0; c < 3; ++c) p.rgba[at + std::size_t(c)] = p.rgba[at] < 128 ? 0 : 255;
    return p;
}

// Four bases and three layers: four pages, the one without a layer its base as it is (two-tone
// under --bilevel), named by -v and in the summary, in the PDF at its place.
TEST_F(BookOfPages, EveryBaseIsAPageAndOneWithoutALayerIsTheBaseAsItIs) {
    folder("pages"), folder("tones");
    const int w = 60, h = 44;
    std::vector<Picture> bases;
    for (int i = 1; i <= 4; ++i) {
        bases.push_back(base_art(w, h, i));
        write_png(path("pages/p" + std::to_string(i) + ".png"), bases.back(), PngForm::rgba8, k600);
        if (i != 3)
            write_png(path("tones/p" + std::to_string(i) + ".png"), tone_layer(w, h, i),
                      PngForm::rgba8, k600);
    }
    const struct {
        bool bilevel;
        bool verbose;
    } cases[] = {{true, false}, {false, true}};
    int k = 0;
    for (const auto& c : cases) {
        const std::string out = "out" + std::to_string(k), pdf = path("book" + std::to_string(k++) + ".pdf");
        folder(out);
        std::vector<std::string> args = {"--base-dir", path("pages"), "--out-dir", path(out),
                                         "--pdf", pdf, path("tones")};
        if (c.bilevel) args.insert(args.begin(), "--bilevel");
        if (c.verbose) args.insert(args.begin(), "-v");
        const Ran r = run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(testing_support::names_in(path(out), {}),
                  (std::vector<std::string>{"p1.png", "p2.png", "p3.png", "p4.png"}));
        EXPECT_NE(r.err.find("dotw-preview: 1 page had no layer: p3\n"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find(path("pages/p3.png") + ": no layer") != std::string::npos, c.verbose) << r.err;

        const auto p3 = read_png_file(path(out + "/p3.png"));
        ASSERT_TRUE(p3.ok) << p3.error;
        const Picture want = c.bilevel ? thresholded(bases[2]) : bases[2];
        EXPECT_TRUE(p3.picture.rgba == want.rgba)
            << "bilevel " << c.bilevel << ": the page without a layer is not its base as it is";
        if (c.bilevel) {
            EXPECT_EQ(p3.bit_depth, 1);
        }

        const std::vector<Picture> in_pdf = pdf_pages(pdf, out + "-image");
        ASSERT_EQ(in_pdf.size(), 4u) << "4 bases and 3 layers are a book of 4 pages";
        for (int i = 0; i < 4; ++i) {
            const auto page = read_png_file(path(out + "/p" + std::to_string(i + 1) + ".png"));
            ASSERT_TRUE(page.ok);
            EXPECT_TRUE(in_pdf[std::size_t(i)].rgba == page.picture.rgba) << "PDF page " << i + 1;
        }
    }
}

// The shell's order of tones/*.png (p1, p10, p11, p2, p3) gives the PDF in natural order;
// --order given keeps the arguments' order. Each PDF page is compared with its page's PNG.
TEST_F(BookOfPages, ThePdfIsInNaturalOrderUnlessTheOrderIsGiven) {
    folder("tones");
    const int numbers[] = {1, 10, 11, 2, 3};  // as the shell expands tones/*.png
    std::vector<std::string> shell_order;
    for (int n : numbers) {
        const std::string file = path("tones/p" + std::to_string(n) + ".png");
        write_png(file, base_art(30 + n, 24, n), PngForm::rgba8, k600);
        shell_order.push_back(file);
    }
    const struct {
        const char* order;  // "" for the default
        std::vector<int> pages;
    } cases[] = {
        {"", {1, 2, 3, 10, 11}},
        {"natural", {1, 2, 3, 10, 11}},
        {"given", {1, 10, 11, 2, 3}},
    };
    int k = 0;
    for (const auto& c : cases) {
        const std::string out = "out" + std::to_string(k), pdf = path("book" + std::to_string(k++) + ".pdf");
        folder(out);
        std::vector<std::string> args = {"--out-dir", path(out), "--pdf", pdf};
        if (*c.order) args.insert(args.end(), {"--order", c.order});
        args.insert(args.end(), shell_order.begin(), shell_order.end());
        const Ran r = run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::vector<Picture> in_pdf = pdf_pages(pdf, out + "-image");
        ASSERT_EQ(in_pdf.size(), c.pages.size()) << c.order;
        for (std::size_t i = 0; i < c.pages.size(); ++i) {
            const auto page = read_png_file(path(out + "/p" + std::to_string(c.pages[i]) + ".png"));
            ASSERT_TRUE(page.ok);
            EXPECT_EQ(in_pdf[i].width, page.picture.width) << "--order " << c.order << ", PDF page " << i + 1;
            EXPECT_TRUE(in_pdf[i].rgba == page.picture.rgba)
                << "--order " << c.order << ": PDF page " << i + 1 << " is not p" << c.pages[i];
        }
    }
}

// A missing --out-dir is made, one level, and the run says so once; a second run into it says
// nothing of it; a missing parent fails as before, making nothing.
TEST_F(BookOfPages, AMissingOutDirIsMadeOnceAndSaid) {
    folder("tones");
    for (int i = 1; i <= 3; ++i)
        write_png(path("tones/p" + std::to_string(i) + ".png"), base_art(20, 20, i), PngForm::rgba8, k600);
    const Ran first = run({"--out-dir", path("print"), path("tones")});
    ASSERT_EQ(first.status, 0) << first.err;
    const std::string said = "dotw-preview: made the folder " + path("print") + "/\n";
    const std::size_t at = first.err.find(said);
    EXPECT_NE(at, std::string::npos) << first.err;
    EXPECT_EQ(first.err.find(said, at + 1), std::string::npos) << "said more than once: " << first.err;
    EXPECT_EQ(testing_support::names_in(path("print"), {}),
              (std::vector<std::string>{"p1.png", "p2.png", "p3.png"}));

    const Ran again = run({"--out-dir", path("print/"), path("tones")});
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.err.find("made the folder"), std::string::npos) << again.err;

    const Ran deep = run({"--out-dir", path("none/print"), path("tones")});
    EXPECT_EQ(deep.status, 1);
    EXPECT_EQ(deep.err, "dotw-preview: " + path("none/print") + ": does not exist\n");
    struct stat st;
    EXPECT_NE(::stat(path("none").c_str(), &st), 0) << "a missing parent was made";

    testing_support::spill(path("a-file"), "not a folder");
    const Ran file = run({"--out-dir", path("a-file"), path("tones")});
    EXPECT_EQ(file.status, 1);
    EXPECT_EQ(file.err, "dotw-preview: " + path("a-file") + ": is not a folder\n");
    EXPECT_EQ(testing_support::slurp(path("a-file")), "not a folder");
}

// The tool copied where no PDF module lies beside it: the run fails at once, naming the
// module's path, and writes no page, no PDF and no --out-dir.
TEST_F(BookOfPages, AMissingPdfModuleFailsBeforeAnyPage) {
    folder("bin"), folder("tones"), folder("out");
    for (int i = 1; i <= 3; ++i)
        write_png(path("tones/p" + std::to_string(i) + ".png"), base_art(20, 20, i), PngForm::rgba8, k600);
    const std::string tool = path("bin/dotw-preview");
    ASSERT_EQ(shell("cp '" DOTW_PREVIEW_PATH "' '" + tool + "'").status, 0);
    std::string module_name = DOTW_PDF_MODULE_PATH;
    module_name = module_name.substr(module_name.find_last_of('/') + 1);
    const struct {
        const char* out_dir;
        const char* contact_sheet;  // "" for none
    } cases[] = {{"out", ""}, {"made", "sheet.png"}};
    for (const auto& c : cases) {
        std::vector<std::string> args = {"--plugin", DOTW_PLUGIN_PATH, "--out-dir", path(c.out_dir),
                                         "--pdf", path("book.pdf"), path("tones")};
        if (*c.contact_sheet) args.insert(args.end(), {"--contact-sheet", path(c.contact_sheet)});
        const Ran r = run(args, tool);
        EXPECT_EQ(r.status, 1) << r.err;
        const std::string says = "dotw-preview: " + path("book.pdf") + ": cannot load the PDF writer " + dir_;
        EXPECT_EQ(r.err.rfind(says, 0), 0u) << r.err;
        EXPECT_NE(r.err.find(module_name + ": "), std::string::npos) << "the path is not named: " << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
    EXPECT_EQ(testing_support::names_in(path("out"), {}), std::vector<std::string>{});
    EXPECT_EQ(testing_support::names_in(dir_, {}),
              (std::vector<std::string>{"bin", "out", "tones"}))
        << "no PDF, no contact sheet, no folder made";
}

}  // namespace
