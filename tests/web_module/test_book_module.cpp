// The book made as the page makes it, through the book module's C boundary (book_module.h):
// the plan, every page rendered apart into a blob (each with its own parse and objects, as in
// a worker of its own), the blobs taken in out of order, the book ended. Against dotw-preview
// run as a child on the same command line: the PDF and the contact sheet byte for byte, and the
// lines the same as its standard error. Damaged blobs, and blobs of another page, are refused;
// a book with a failed page is refused as the tool refuses it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "book_module.h"
#include "run/page_blob.hpp"
#include "support/png_fixtures.hpp"
#include "support/preview_runner.hpp"
#include "support/temp_folder.hpp"

namespace {

using testing_support::Picture;
using testing_support::slurp;

constexpr png_uint_32 k600 = 23622;  // 600 dpi in pixels per metre
constexpr png_uint_32 k300 = 11811;

// What a function of the module returned, taken over and freed.
std::string taken(char* text) {
    EXPECT_NE(text, nullptr);
    if (!text) return "";
    std::string s(text);
    std::free(text);
    return s;
}

using Blob = std::vector<unsigned char>;

// The strings of `key` in `json`, in order, unescaped as far as the module escapes.
std::vector<std::string> strings_of(const std::string& json, const std::string& key) {
    std::vector<std::string> out;
    const std::string k = "\"" + key + "\":\"";
    for (auto at = json.find(k); at != std::string::npos; at = json.find(k, at + 1)) {
        std::string s;
        for (std::size_t i = at + k.size(); i < json.size() && json[i] != '"'; ++i) {
            if (json[i] == '\\' && i + 1 < json.size()) {
                ++i;
                s += json[i] == 'n' ? '\n' : json[i];
            } else {
                s += json[i];
            }
        }
        out.push_back(s);
    }
    return out;
}

class BookModule : public testing::Test {
   protected:
    void SetUp() override {
        ASSERT_TRUE(folder_.ok());
        for (const char* f : {"bases", "layers", "out"})
            ASSERT_EQ(::mkdir(path(f).c_str(), 0755), 0);
    }
    void TearDown() override { ::unsetenv("SOURCE_DATE_EPOCH"); }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }

    // A page of the book: its base (grey paper with a patch of tone and a stroke, or in colour)
    // and, unless `layer` is false, a layer laying a tone half over it.
    void page(const std::string& name, bool layer, bool colour = false, png_uint_32 ppm = k600) {
        const int w = 96 + 8 * int(name.size()), h = 140;
        Picture base = testing_support::uniform(w, h, {255, 255, 255, 255});
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                std::uint8_t* p = base.at(x, y);
                if (y > h / 3 && y < h * 2 / 3 && x > w / 4) p[0] = p[1] = p[2] = 90;
                if (x == (y / 3 + int(name.size())) % w) p[0] = p[1] = p[2] = 20;
                if (colour && y < h / 2) p[0] = 220, p[1] = 60, p[2] = 30;
                if (!layer) p[0] = p[1] = p[2] = p[0] < 128 ? 0 : 255;  // a 1-bit page
            }
        testing_support::write_png(path("bases/" + name + ".png"), base,
                                   testing_support::PngForm::rgba8, ppm);
        if (!layer) return;
        Picture tone = testing_support::uniform(w, h, {0, 0, 0, 0});
        for (int y = h / 2; y < h; ++y)
            for (int x = 0; x < w; ++x) tone.at(x, y)[3] = std::uint8_t(40 + x % 100);
        testing_support::write_png(path("layers/" + name + ".png"), tone,
                                   testing_support::PngForm::rgba8, ppm);
    }

    // The twelve pages: p5 a base without a layer (in black and white), p7 in colour, p9 at
    // 300 dpi.
    void twelve_pages() {
        for (int n = 1; n <= 12; ++n)
            page("p" + std::to_string(n), n != 5, n == 7, n == 9 ? k300 : k600);
    }

    // The book's command line, as the tool and the module take it (without the program).
    std::vector<std::string> args(const std::vector<std::string>& more = {}) const {
        std::vector<std::string> a = {"--mode", "blend", "--base-dir", path("bases"),
                                      "--pdf", path("out/book.pdf"), "--contact-sheet",
                                      path("out/sheet.png")};
#if defined(DOTW_HAVE_ISAL)
        // zlib for every band: ISA-L's quick level may code a band otherwise in another process.
        a.insert(a.end(), {"--effort", "small"});
#endif
        a.insert(a.end(), more.begin(), more.end());
        a.push_back(path("layers"));
        return a;
    }

    // The tool on the book, SOURCE_DATE_EPOCH pinned: its status and its standard error; its
    // outputs moved to tool.pdf and tool.png.
    testing_support::ShellOutcome tool(const std::vector<std::string>& a) {
        std::string command = "SOURCE_DATE_EPOCH=1700000000 '" DOTW_PREVIEW_PATH "'";
        for (const std::string& s : a) command += " '" + s + "'";
        testing_support::ShellOutcome o = testing_support::run_shell(command + " 2>&1");
        std::rename(path("out/book.pdf").c_str(), path("out/tool.pdf").c_str());
        std::rename(path("out/sheet.png").c_str(), path("out/tool.png").c_str());
        return o;
    }

    // argv as a page's worker holds it: its own strings.
    struct Argv {
        explicit Argv(const std::vector<std::string>& a) : strings(a) {
            for (const std::string& s : strings) pointers.push_back(s.c_str());
        }
        int argc() const { return int(pointers.size()); }
        const char* const* argv() const { return pointers.data(); }
        std::vector<std::string> strings;
        std::vector<const char*> pointers;
    };

    static Blob page_blob(const std::vector<std::string>& a, int index) {
        const Argv v(a);  // each page its own parse, plan and objects
        std::size_t size = 0;
        unsigned char* p = dotw_book_page(v.argc(), v.argv(), index, &size);
        EXPECT_NE(p, nullptr);
        if (!p) return {};
        Blob b(p, p + size);
        std::free(p);
        return b;
    }

    testing_support::TempFolder folder_{"dotw-book-module"};
    std::string dir_ = folder_.path();
};

}  // namespace

TEST_F(BookModule, PagesRenderedApartMakeTheToolsBookByteForByte) {
    twelve_pages();
    const std::vector<std::string> a = args();
    const testing_support::ShellOutcome by_tool = tool(a);
    ASSERT_EQ(by_tool.status, 0) << by_tool.output;
    ASSERT_NE(by_tool.output.find("preflight: "), std::string::npos) << by_tool.output;
    ASSERT_NE(by_tool.output.find("no layer: p5"), std::string::npos) << by_tool.output;
    ASSERT_NE(by_tool.output.find("12 pages written (1 1-bit, 10 grey, 1 colour)"), std::string::npos)
        << by_tool.output;

    // The plan: natural order (p2 before p10), p5 without its layer.
    const Argv v(a);
    const std::string plan = taken(dotw_book_plan(v.argc(), v.argv()));
    ASSERT_EQ(plan.rfind("{\"ok\":true,", 0), 0u) << plan;
    const std::vector<std::string> layers = strings_of(plan, "layer");
    const std::vector<std::string> bases = strings_of(plan, "base");
    ASSERT_EQ(layers.size(), 12u) << plan;
    ASSERT_EQ(bases.size(), 12u) << plan;
    for (int n = 1; n <= 12; ++n) {
        const std::string stem = "p" + std::to_string(n);
        EXPECT_EQ(layers[std::size_t(n - 1)], n == 5 ? "" : path("layers/" + stem + ".png")) << plan;
        EXPECT_EQ(bases[std::size_t(n - 1)], path("bases/" + stem + ".png")) << plan;
    }

    // Every page apart, as the page's workers render them, before the book's worker begins.
    std::vector<Blob> blobs;
    for (int i = 0; i < 12; ++i) blobs.push_back(page_blob(a, i));

    ::setenv("SOURCE_DATE_EPOCH", "1700000000", 1);
    char* lines = nullptr;
    void* book = dotw_book_begin(v.argc(), v.argv(), &lines);
    const std::string begun = taken(lines);
    ASSERT_NE(book, nullptr) << begun;
    // Out of order, as the workers finish; each refused first at a wrong index, and again once in.
    const int order[] = {7, 2, 11, 0, 5, 9, 1, 4, 10, 3, 8, 6};
    for (const int i : order) {
        const Blob& b = blobs[std::size_t(i)];
        EXPECT_EQ(dotw_book_add(book, (i + 1) % 12, b.data(), b.size()), 0) << "page " << i;
        EXPECT_EQ(dotw_book_add(book, i, b.data(), b.size()), 1) << "page " << i;
        EXPECT_EQ(dotw_book_add(book, i, b.data(), b.size()), 0) << "page " << i << " twice";
    }
    const std::string end = taken(dotw_book_end(book));
    ASSERT_EQ(end.rfind("{\"ok\":true,", 0), 0u) << end;

    const std::string pdf = slurp(path("out/book.pdf")), sheet = slurp(path("out/sheet.png"));
    ASSERT_FALSE(pdf.empty());
    ASSERT_FALSE(sheet.empty());
    EXPECT_TRUE(pdf == slurp(path("out/tool.pdf"))) << "the PDF is not the tool's";
    EXPECT_TRUE(sheet == slurp(path("out/tool.png"))) << "the contact sheet is not the tool's";

    // The lines: before the pages, each page's in the book's order, after them.
    const std::vector<std::string> page_lines = strings_of(end, "lines");
    ASSERT_EQ(page_lines.size(), 13u) << end;  // the book's, then each page's
    std::string said = begun;
    for (std::size_t i = 1; i < page_lines.size(); ++i) said += page_lines[i];
    said += page_lines[0];
    EXPECT_EQ(said, by_tool.output);
    // The findings, with the pages they name.
    EXPECT_NE(end.find("\"findings\":[{\"pages\":["), std::string::npos) << end;
    for (const std::string& text : strings_of(end, "text"))
        EXPECT_NE(by_tool.output.find("dotw-preview: preflight: " + text + "\n"), std::string::npos)
            << text;
    EXPECT_NE(end.find("\"pages\":[\"p9\"]"), std::string::npos) << end;
}

// The same twelve pages under other options: two-tone with a bleed and a trim the pages do not
// fit (findings of their own, the book in CCITT pages), --strict, which fails the odd pages
// unrendered and so the book, and -v with --dpi (the catalogue and the warning before the pages). Whatever the tool does, the boundary does: written or not, the
// same bytes, the same lines.
TEST_F(BookModule, UnderOtherOptionsTheBoundaryDoesWhatTheToolDoes) {
    twelve_pages();
    const struct {
        const char* what;
        std::vector<std::string> options;
        int status;
    } cases[] = {{"two-tone, bleed and trim", {"--bilevel", "--bleed", "0.5", "--trim", "10x12mm"}, 0},
                 {"strict", {"--strict", "--allow-odd-count"}, 1},
                 {"verbose", {"-v", "--dpi", "300"}, 0}};
    for (const auto& c : cases) {
        for (const char* f : {"out/book.pdf", "out/sheet.png", "out/tool.pdf", "out/tool.png"})
            ::unlink(path(f).c_str());
        const std::vector<std::string> a = args(c.options);
        ::unsetenv("SOURCE_DATE_EPOCH");
        const testing_support::ShellOutcome by_tool = tool(a);
        ASSERT_EQ(by_tool.status, c.status) << c.what << ": " << by_tool.output;
        std::vector<Blob> blobs;
        for (int i = 0; i < 12; ++i) blobs.push_back(page_blob(a, i));
        ::setenv("SOURCE_DATE_EPOCH", "1700000000", 1);
        const Argv v(a);
        char* lines = nullptr;
        void* book = dotw_book_begin(v.argc(), v.argv(), &lines);
        const std::string begun = taken(lines);
        ASSERT_NE(book, nullptr) << c.what << ": " << begun;
        for (const int i : {11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0})
            EXPECT_EQ(dotw_book_add(book, i, blobs[std::size_t(i)].data(), blobs[std::size_t(i)].size()), 1)
                << c.what << ", page " << i;
        const std::string end = taken(dotw_book_end(book));
        EXPECT_EQ(end.rfind(c.status == 0 ? "{\"ok\":true," : "{\"ok\":false,", 0), 0u)
            << c.what << ": " << end;
        EXPECT_TRUE(slurp(path("out/book.pdf")) == slurp(path("out/tool.pdf"))) << c.what;
        EXPECT_EQ(slurp(path("out/book.pdf")).empty(), c.status != 0) << c.what;
        EXPECT_TRUE(slurp(path("out/sheet.png")) == slurp(path("out/tool.png"))) << c.what;
        const std::vector<std::string> page_lines = strings_of(end, "lines");
        ASSERT_EQ(page_lines.size(), 13u) << c.what << ": " << end;
        std::string said = begun;
        for (std::size_t i = 1; i < page_lines.size(); ++i) said += page_lines[i];
        said += page_lines[0];
        EXPECT_EQ(said, by_tool.output) << c.what;
    }
}

TEST_F(BookModule, ADamagedBlobOrAnotherPagesIsRefused) {
    for (int n = 1; n <= 4; ++n) page("p" + std::to_string(n), n != 2);
    const std::vector<std::string> a = args();
    const Argv v(a);
    const Blob good = page_blob(a, 2);
    ASSERT_GT(good.size(), 100u);
    char* lines = nullptr;
    void* book = dotw_book_begin(v.argc(), v.argv(), &lines);
    taken(lines);
    ASSERT_NE(book, nullptr);
    // Every blob cut short, and one byte too long.
    for (std::size_t n = 0; n < good.size(); ++n) {
        const Blob cut(good.begin(), good.begin() + std::ptrdiff_t(n));
        EXPECT_EQ(dotw_book_add(book, 2, cut.data(), cut.size()), 0) << n << " bytes";
    }
    Blob longer = good;
    longer.push_back(0);
    EXPECT_EQ(dotw_book_add(book, 2, longer.data(), longer.size()), 0);
    EXPECT_EQ(dotw_book_add(book, 2, nullptr, 0), 0);
    // Fields out of bounds: the magic, the index past the count, a string's length past the
    // end, a flag that is not 0 or 1.
    const struct {
        const char* what;
        std::size_t at;
        unsigned char value;
    } damages[] = {{"the magic", 0, 'D'},
                   {"the page count", 12, 0},
                   {"the index", 16, 9},
                   {"the name's length", 27, 0x40},
                   {"another page's name", 0, 0}};
    for (const auto& d : damages) {
        Blob bad = good;
        if (std::strcmp(d.what, "another page's name") == 0) {
            const Blob other = page_blob(a, 3);
            // Page 4's blob at page 3's place.
            EXPECT_EQ(dotw_book_add(book, 2, other.data(), other.size()), 0) << d.what;
            continue;
        }
        bad[d.at] = d.value;
        EXPECT_EQ(dotw_book_add(book, 2, bad.data(), bad.size()), 0) << d.what;
    }
    // Every byte changed in turn: read without reading past it (the sanitizers' builds watch),
    // and what reads is exactly what the changed bytes say, written back the same.
    for (std::size_t at = 0; at < good.size(); ++at) {
        Blob bad = good;
        bad[at] = static_cast<unsigned char>(bad[at] ^ 0xA5);
        preview::PageBlob read;
        std::string error;
        if (preview::read_page_blob(bad.data(), bad.size(), read, error))
            EXPECT_TRUE(preview::page_blob_bytes(read) == bad) << "byte " << at;
        else
            EXPECT_FALSE(error.empty()) << "byte " << at;
    }
    // A blob from another book: its page count is not this book's.
    const Blob three = page_blob({"--mode", "blend", "--pdf", path("out/book.pdf"),
                                  "--contact-sheet", path("out/sheet.png"),
                                  path("layers/p1.png"), path("layers/p3.png"),
                                  path("layers/p4.png")},
                                 2);
    EXPECT_EQ(dotw_book_add(book, 2, three.data(), three.size()), 0);
    // And the page itself, after all that.
    EXPECT_EQ(dotw_book_add(book, 2, good.data(), good.size()), 1);
    const std::string end = taken(dotw_book_end(book));
    EXPECT_EQ(end.rfind("{\"ok\":false,", 0), 0u) << "pages 1, 2 and 4 never came: " << end;
}

TEST_F(BookModule, ABookWithAFailedPageIsRefusedAsTheToolRefusesIt) {
    for (int n = 1; n <= 4; ++n) page("p" + std::to_string(n), true);
    // p3's layer cut short: a PNG by its header, unreadable past it.
    const std::string whole = slurp(path("layers/p3.png"));
    testing_support::spill(path("layers/p3.png"), whole.substr(0, whole.size() / 2));
    const std::vector<std::string> a = args();
    const testing_support::ShellOutcome by_tool = tool(a);
    ASSERT_EQ(by_tool.status, 1) << by_tool.output;
    ASSERT_TRUE(slurp(path("out/tool.pdf")).empty()) << "the tool wrote the PDF";

    const Argv v(a);
    std::vector<Blob> blobs;
    for (int i = 0; i < 4; ++i) blobs.push_back(page_blob(a, i));
    ::setenv("SOURCE_DATE_EPOCH", "1700000000", 1);
    char* lines = nullptr;
    void* book = dotw_book_begin(v.argc(), v.argv(), &lines);
    const std::string begun = taken(lines);
    ASSERT_NE(book, nullptr) << begun;
    for (const int i : {3, 1, 0, 2})
        EXPECT_EQ(dotw_book_add(book, i, blobs[std::size_t(i)].data(), blobs[std::size_t(i)].size()), 1);
    const std::string end = taken(dotw_book_end(book));
    EXPECT_EQ(end.rfind("{\"ok\":false,", 0), 0u) << end;
    EXPECT_NE(end.find("{\"name\":\"p3\",\"ok\":false,"), std::string::npos)
        << end;
    struct stat st;
    EXPECT_NE(::stat(path("out/book.pdf").c_str(), &st), 0) << "a PDF with a page missing";
    EXPECT_TRUE(slurp(path("out/sheet.png")) == slurp(path("out/tool.png")))
        << "the sheet, its failed page crossed out, is not the tool's";
    const std::vector<std::string> page_lines = strings_of(end, "lines");
    ASSERT_EQ(page_lines.size(), 5u) << end;
    std::string said = begun;
    for (std::size_t i = 1; i < page_lines.size(); ++i) said += page_lines[i];
    said += page_lines[0];
    EXPECT_EQ(said, by_tool.output);
}
