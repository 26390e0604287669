// dotw-preview's command line, in process: every usage error of both forms in one table, the
// plans that sound command lines make (formats, pages, bases paired by name, folders of
// layers), the natural order of pages, and a batch whose page workers cannot all start. End to
// end (the Preview fixture of tests/support): usage errors in one line, writing nothing, and a
// plug-in that cannot serve, named.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <png.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <tiffio.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

// After <cstddef> and <cstdio>: jpeglib.h wants size_t and FILE declared.
#include <jpeglib.h>

#include "command_line/command_line.hpp"
#include "command_line/page_files.hpp"
#include "formats/page_count.hpp"
#include "formats/deflater.hpp"
#include "run/batch.hpp"
#include "run/summary.hpp"
#include "support/jpeg_fixtures.hpp"
#include "support/png_fixtures.hpp"
#include "support/preview_fixture.hpp"
#include "support/preview_runner.hpp"
#include "support/rng.hpp"
#include "support/temp_folder.hpp"
#include "support/tiff_fixtures.hpp"

namespace {

using namespace testing_support;
using Args = std::vector<std::string>;

class CommandLine : public testing::Test {
   protected:
    void SetUp() override { ASSERT_TRUE(folder_.ok()); }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    // A small opaque PNG.
    void png_file(const std::string& name) { write_png(path(name), uniform(8, 8, {0, 0, 0, 255})); }
    void folder(const std::string& name) { ASSERT_EQ(::mkdir(path(name).c_str(), 0755), 0); }
    // "{d}" stands for the test's folder.
    std::string here(std::string text) const {
        for (std::size_t at; (at = text.find("{d}")) != std::string::npos;)
            text.replace(at, 3, dir_);
        return text;
    }
    preview::CommandLine parse(const Args& args, bool stdout_is_terminal = false) const {
        Args real;
        for (const std::string& a : args) real.push_back(here(a));
        return preview::parse_command_line(real, {"plugin.so", stdout_is_terminal, "pdf-module.so"});
    }
    testing_support::TempFolder folder_{"dotw-command-line-test"};
    std::string dir_ = folder_.path();
};

// ---- usage errors ---------------------------------------------------------------------------

// Every refusal of the command line, the single form and the batch form side by side: the same
// check gives the same status and the same words in both, where it applies to both.
TEST_F(CommandLine, EveryRefusalIsOneLineWithItsStatusInBothForms) {
    png_file("layer.png");
    folder("empty");
    spill(path("file.txt"), "not a folder");
    const std::string L = "{d}/layer.png", O = "{d}/o.png";
    struct Case {
        Args single, batch;  // {} where the check has no place in that form
        int status;
        const char* says;  // the line after "dotw-preview: ", without the hint to --help
        bool stdout_is_terminal = false;
    };
    const Case cases[] = {
        // The options' own values.
        {{"--channels", "2", L, O}, {"--channels", "2", "--out-dir", "{d}", L}, 2,
         "--channels is 1 or 3, not '2'"},
        {{"--channels=2", L, O}, {"--channels=2", "--out-dir={d}", L}, 2,
         "--channels is 1 or 3, not '2'"},
        {{"--mode", "mix", L, O}, {"--mode", "mix", "--out-dir", "{d}", L}, 2,
         "--mode is merge or blend, not 'mix'"},
        {{"--stride", "0", L, O}, {"--stride", "0", "--out-dir", "{d}", L}, 2,
         "--stride is a number of bytes from 1 to 64, not '0'"},
        {{"--stride", "2", L, O}, {"--stride", "2", "--out-dir", "{d}", L}, 2,
         "--stride must be at least the channel count"},
        {{"--channels=3", "--stride=1", L, O}, {"--channels=3", "--stride=1", "--out-dir", "{d}", L},
         2, "--stride must be at least the channel count"},
        {{"--page", "0", L, O}, {"--page", "0", "--out-dir", "{d}", L}, 2,
         "--page is a page number from 1 or all, not '0'"},
        {{"--page=first", L, O}, {"--page=first", "--out-dir", "{d}", L}, 2,
         "--page is a page number from 1 or all, not 'first'"},
        {{"--threads", "0", L, O}, {"--threads", "0", "--out-dir", "{d}", L}, 2,
         "--threads is a number from 1 to 1024, not '0'"},
        {{"--threads", "1025", L, O}, {"--threads", "1025", "--out-dir", "{d}", L}, 2,
         "--threads is a number from 1 to 1024, not '1025'"},
        {{"--dpi", "0", L, O}, {"--dpi", "0", "--out-dir", "{d}", L}, 2,
         "--dpi is a resolution from 1 to 100000, not '0'"},
        {{"--dpi", "600dpi", L, O}, {"--dpi", "600dpi", "--out-dir", "{d}", L}, 2,
         "--dpi is a resolution from 1 to 100000, not '600dpi'"},
        {{"--max-memory", "1K", L, O}, {"--max-memory", "1K", "--out-dir", "{d}", L}, 2,
         "--max-memory is a size of 1M or more, such as 512M or 2G, not '1K'"},
        {{"--format", "gif", L, "-"}, {"--format", "gif", "--out-dir", "{d}", L}, 2,
         "--format is png or tiff, not 'gif'"},
        {{"--compression", "jpeg", L, "{d}/o.tif"},
         {"--compression", "jpeg", "--format", "tiff", "--out-dir", "{d}", L}, 2,
         "--compression is group4, lzw, deflate or none, not 'jpeg'"},
        {{"--bogus", L, O}, {"--bogus", "--out-dir", "{d}", L}, 2, "unknown option --bogus"},
        {{"--catalogue=yes"}, {"--catalogue=yes", "--out-dir", "{d}", L}, 2,
         "--catalogue takes no value"},
        {{L, O, "--base"}, {"--out-dir", "{d}", L, "--base"}, 2, "--base needs a value"},
        // The same options in both forms.
        {{"--compression", "lzw", L, O}, {"--compression", "lzw", "--out-dir", "{d}", L}, 2,
         "--compression is for TIFF output"},
        {{"--compression", "lzw", "--format", "png", L, "-"},
         {"--compression", "lzw", "--format", "png", "--out-dir", "{d}", L}, 2,
         "--compression is for TIFF output"},
        {{"--base", "{d}/empty", L, O}, {"--base", "{d}/empty", "--out-dir", "{d}", L}, 2,
         "--base {d}/empty is a folder; for a base per layer give --base-dir {d}/empty with "
         "--out-dir"},
        // Files for one form only.
        {{}, {"--out-dir", "{d}"}, 2, "--out-dir needs at least one LAYER"},
        {{}, {"--out-dir", "{d}", "-"}, 2, "--out-dir takes layer files, not standard input"},
        {{}, {"--chart", O, "--out-dir", "{d}", L}, 2, "--chart writes one file, not --out-dir"},
        {{}, {"--out-dir", "{d}", "--base", L, "--base-dir", "{d}", L}, 2,
         "give --base or --base-dir, not both"},
        {{}, {"--out-dir", "{d}", L, "{d}/layer.tif"}, 2,
         "'{d}/layer.png' and '{d}/layer.tif' would both be written to {d}/layer.png"},
        // A missing --out-dir is made, one level only: a missing parent is refused.
        {{}, {"--out-dir", "{d}/nowhere/print", L}, 1, "{d}/nowhere/print: does not exist"},
        {{}, {"--out-dir", "{d}/file.txt/print", L}, 1, "{d}/file.txt/print: does not exist"},
        {{}, {"--out-dir", "{d}", "--order", "sorted", L}, 2,
         "--order is given or natural, not 'sorted'"},
        {{}, {"--out-dir", "{d}/file.txt", L}, 1, "{d}/file.txt: is not a folder"},
        {{}, {"--base-dir", "{d}/nowhere", "--out-dir", "{d}", L}, 1,
         "{d}/nowhere: does not exist"},
        {{}, {"--out-dir", "{d}", "{d}/empty"}, 1, "{d}/empty: holds no PNG, TIFF or JPEG picture"},
        {{"--base-dir", "{d}", L, O}, {}, 2, "--base-dir goes with --out-dir"},
        {{}, {}, 2, "give a LAYER and an OUT file, or --chart OUT"},
        {{L}, {}, 2, "give a LAYER and an OUT file, or --chart OUT"},
        {{L, O, "{d}/p.png"}, {}, 2,
         "too many files: give one LAYER and one OUT, or --out-dir DIR for many"},
        {{"--chart", O, L}, {}, 2, "--chart OUT takes no other file; got '{d}/layer.png'"},
        {{"--chart", O, "--base", L}, {}, 2, "--chart is drawn on its own paper, without --base"},
        {{"--page", "2", "--chart", O}, {}, 2, "--chart has no pages to choose from"},
        {{"--base", "-", "-", O}, {}, 2, "only one of LAYER and --base can be standard input"},
        {{L, "{d}/empty"}, {}, 2,
         "'{d}/empty' is a folder; to write pages into it, give --out-dir {d}/empty"},
        {{"{d}/empty", O}, {}, 2, "'{d}/empty' is a folder; its pictures are pages for --out-dir DIR"},
        {{L, "{d}/o.jpg"}, {}, 2,
         "'{d}/o.jpg': cannot write .jpg files; name it .png, .tif or .tiff, or give --format "
         "png|tiff"},
        {{L, "{d}/o"}, {}, 2,
         "'{d}/o': the name has no extension; name it .png, .tif or .tiff, or give --format "
         "png|tiff"},
        {{"--format", "tiff", L, O}, {}, 2, "'{d}/o.png' names a png file but --format says tiff"},
        {{L, "-"}, {}, 2, "standard output is a terminal; redirect it or name an OUT file", true},
    };
    for (const Case& c : cases) {
        const std::string line =
            here(std::string("dotw-preview: ") + c.says + (c.status == 2 ? " (see dotw-preview --help)" : "")) + "\n";
        const bool single_empty_on_purpose = std::string(c.says).rfind("give a LAYER", 0) == 0;
        for (const Args* args : {&c.single, &c.batch}) {
            if (args->empty() && !(args == &c.single && single_empty_on_purpose)) continue;
            const preview::CommandLine r = parse(*args, c.stdout_is_terminal);
            EXPECT_EQ(r.status, c.status) << testing::PrintToString(*args);
            EXPECT_EQ(r.err, line) << testing::PrintToString(*args);
            EXPECT_EQ(r.out, "");
        }
    }
    // Every refusal left the folder as it was.
    EXPECT_EQ(std::system(("test $(ls -A '" + dir_ + "' | wc -l) -eq 3").c_str()), 0);
}

TEST_F(CommandLine, HelpAndVersionAnswerAtOnce) {
    for (const Args& args : {Args{"--help"}, Args{"-h", "--bogus"}, Args{"--mode", "blend", "--help"}}) {
        const preview::CommandLine r = parse(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out.rfind("Usage: dotw-preview", 0), 0u) << r.out;
        EXPECT_EQ(r.err, "");
    }
    const preview::CommandLine v = parse({"--version", "l.png"});
    EXPECT_EQ(v.status, 0);
    EXPECT_EQ(v.out, std::string("dotw-preview ") + DOTW_PROJECT_VERSION + "\n");
}

// ---- plans ----------------------------------------------------------------------------------

TEST_F(CommandLine, TheFormatComesFromTheNameOrFormatOrIsPng) {
    const struct {
        Args args;
        preview::OutputFormat format;
    } cases[] = {
        {{"l.png", "o.png"}, preview::OutputFormat::png},
        {{"l.png", "o.TIF"}, preview::OutputFormat::tiff},
        {{"l.png", "o.tiff"}, preview::OutputFormat::tiff},
        {{"l.png", "-"}, preview::OutputFormat::png},
        {{"--format", "tiff", "l.png", "-"}, preview::OutputFormat::tiff},
        {{"--format", "TIF", "l.png", "/dev/null"}, preview::OutputFormat::tiff},
        {{"--format", "tiff", "l.png", "o.tif"}, preview::OutputFormat::tiff},
        {{"--compression", "lzw", "l.png", "o.tif"}, preview::OutputFormat::tiff},
        {{"--out-dir", "{d}", "l.png"}, preview::OutputFormat::png},
        {{"--out-dir", "{d}", "--format", "tiff", "--compression", "none", "l.png"},
         preview::OutputFormat::tiff},
    };
    for (const auto& c : cases) {
        const preview::CommandLine r = parse(c.args);
        ASSERT_EQ(r.status, -1) << testing::PrintToString(c.args) << r.err;
        EXPECT_EQ(r.plan.render.format, c.format) << testing::PrintToString(c.args);
        ASSERT_EQ(r.plan.pages.size(), 1u);
        if (r.plan.batch) {
            EXPECT_EQ(r.plan.pages[0].out,
                      path(c.format == preview::OutputFormat::tiff ? "l.tif" : "l.png"));
        }
    }
    const preview::CommandLine chart = parse({"--chart", "c.tif", "--mode", "blend"});
    ASSERT_EQ(chart.status, -1) << chart.err;
    EXPECT_EQ(chart.plan.pages[0].layer, "");
    EXPECT_EQ(chart.plan.pages[0].out, "c.tif");
    EXPECT_EQ(chart.plan.render.composite.operation, preview::Operation::blend);
    const preview::CommandLine catalogue = parse({"--catalogue"});
    EXPECT_EQ(catalogue.status, -1);
    EXPECT_EQ(catalogue.plan.action, preview::Action::catalogue);
}

// --base-dir finds each layer's base by its name without the extension, in any format the
// tool reads, known by its first bytes; a layer with none, or with two, fails alone.
// A book of line art alone: with --base-dir, a folder of tones that holds none makes every
// base a page as it is; with no base either, the folder is refused as before.
TEST_F(CommandLine, AnEmptyFolderOfTonesMakesEveryBaseAPage) {
    folder("tones");
    folder("pages");
    folder("nothing");
    for (const char* n : {"p10.png", "p2.png"}) png_file(std::string("pages/") + n);
    const preview::CommandLine r =
        parse({"--base-dir", "{d}/pages", "--pdf", "{d}/book.pdf", "{d}/tones"});
    ASSERT_EQ(r.status, -1) << r.err;
    std::vector<std::string> bases;
    for (const auto& p : r.plan.pages) {
        EXPECT_TRUE(p.no_layer);
        bases.push_back(p.base);
    }
    EXPECT_EQ(bases, (std::vector<std::string>{path("pages/p2.png"), path("pages/p10.png")}));
    const preview::CommandLine none =
        parse({"--base-dir", "{d}/nothing", "--pdf", "{d}/book.pdf", "{d}/tones"});
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.err, here("dotw-preview: {d}/tones: holds no PNG, TIFF or JPEG picture\n"));
}

TEST_F(CommandLine, BasesArePairedByTheNameWithoutTheExtension) {
    folder("tones");
    folder("pages");
    folder("out");
    for (const char* n : {"p1.png", "p2.png", "p3.png", "p10.png", "p15.png", "p20.png"})
        png_file(std::string("tones/") + n);
    spill(path("pages/p1.jpg"), jpeg_bytes(uniform(8, 8, {9, 9, 9, 255}), JpegForm::baseline));
    png_file("pages/p2.tif");           // a PNG under another name: the bytes say what it is
    png_file("pages/p3");               // no extension
    write_tiff(path("pages/p10.tif"), uniform(8, 8, {1, 2, 3, 255}), TiffForm::rgb_lzw);
    png_file("pages/p10.png");          // two bases: the page fails, naming both
    png_file("pages/P15.png");          // another name: case counts
    spill(path("pages/p15.txt"), "notes on page 15");  // not a picture
    png_file("pages/.p15.png");         // hidden
    png_file("pages/p20.png.orig");     // the stem is "p20.png"
    const preview::CommandLine r =
        parse({"--base-dir", "{d}/pages", "--out-dir", "{d}/out", "{d}/tones/p1.png",
               "{d}/tones/p2.png", "{d}/tones/p3.png", "{d}/tones/p10.png", "{d}/tones/p15.png",
               "{d}/tones/p20.png"});
    ASSERT_EQ(r.status, -1) << r.err;
    // The bases no layer pairs with are pages of their own, as they are, in natural order
    // among the others.
    std::vector<std::string> alone, order;
    std::vector<preview::PagePlan> layered;
    for (const auto& p : r.plan.pages) {
        order.push_back(preview::stem_of(p.no_layer ? p.base : p.layer));
        if (p.no_layer) {
            alone.push_back(p.base);
            EXPECT_EQ(p.layer, p.base);
            EXPECT_EQ(p.failure, "");
            EXPECT_EQ(p.out, path("out/" + preview::stem_of(p.base) + ".png"));
        } else {
            layered.push_back(p);
        }
    }
    EXPECT_EQ(alone, (std::vector<std::string>{path("pages/P15.png"), path("pages/p20.png.orig")}));
    EXPECT_EQ(order, (std::vector<std::string>{"P15", "p1", "p2", "p3", "p10", "p15", "p20",
                                               "p20.png"}));
    ASSERT_EQ(layered.size(), 6u);
    const struct {
        const char* base;
        const char* failure;
    } want[] = {
        {"{d}/pages/p1.jpg", ""},
        {"{d}/pages/p2.tif", ""},
        {"{d}/pages/p3", ""},
        {"", "2 bases for {d}/tones/p10.png in {d}/pages/: {d}/pages/p10.png and "
             "{d}/pages/p10.tif; keep one"},
        {"", "no base for {d}/tones/p15.png in {d}/pages/ ({d}/pages/p15.txt is no PNG, TIFF "
             "or JPEG picture)"},
        {"", "no base for {d}/tones/p20.png in {d}/pages/"},
    };
    for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(layered[i].base, here(want[i].base)) << i;
        EXPECT_EQ(layered[i].failure, here(want[i].failure)) << i;
    }
    // The folder as given, with its slash or without.
    const preview::CommandLine slash =
        parse({"--base-dir", "{d}/pages/", "--out-dir", "{d}/out/", "{d}/tones/p1.png"});
    ASSERT_EQ(slash.status, -1) << slash.err;
    ASSERT_GE(slash.plan.pages.size(), 2u);
    EXPECT_EQ(slash.plan.pages[1].layer, path("tones/p1.png"));
    EXPECT_EQ(slash.plan.pages[1].base, path("pages/p1.jpg"));
    EXPECT_EQ(slash.plan.pages[1].out, path("out/p1.png"));
    // Two bases of one stem and no layer: one page, failing with the line that names both.
    int p10 = 0;
    for (const auto& p : slash.plan.pages)
        if (p.no_layer && preview::stem_of(p.base) == "p10") {
            ++p10;
            EXPECT_EQ(p.failure, here("2 bases for {d}/pages/p10.png in {d}/pages/: "
                                      "{d}/pages/p10.png and {d}/pages/p10.tif; keep one"));
        }
    EXPECT_EQ(p10, 1);
}

// A folder given as LAYER stands for the pictures in it, by their first bytes, hidden files
// left out; the pages are in natural order of their names, or with --order given in the
// arguments' order, a folder's pictures in natural order at its place.
TEST_F(CommandLine, AFolderOfLayersIsItsPicturesInNaturalOrder) {
    folder("tones");
    folder("tones/sub");
    for (const char* n : {"p10.png", "p2.png", "p1.tif", "cover", "p02b.png", ".p3.png"})
        png_file(std::string("tones/") + n);
    spill(path("tones/p3.jpg"), jpeg_bytes(uniform(8, 8, {0, 0, 0, 255}), JpegForm::grey));
    spill(path("tones/readme.png"), "not a picture, whatever its name");
    spill(path("tones/empty.png"), "");
    png_file("extra.png");
    const preview::CommandLine r =
        parse({"--out-dir", "{d}", "--format", "tiff", "{d}/extra.png", "{d}/tones"});
    ASSERT_EQ(r.status, -1) << r.err;
    std::vector<std::string> layers, outs;
    for (const auto& p : r.plan.pages) layers.push_back(p.layer), outs.push_back(p.out);
    EXPECT_EQ(layers, (std::vector<std::string>{path("tones/cover"), path("extra.png"),
                                                path("tones/p1.tif"), path("tones/p2.png"),
                                                path("tones/p02b.png"), path("tones/p3.jpg"),
                                                path("tones/p10.png")}));
    EXPECT_EQ(outs[0], path("cover.tif"));
    EXPECT_EQ(outs.back(), path("p10.tif"));
    const preview::CommandLine given = parse(
        {"--out-dir", "{d}", "--order", "given", "{d}/extra.png", "{d}/tones"});
    ASSERT_EQ(given.status, -1) << given.err;
    layers.clear();
    for (const auto& p : given.plan.pages) layers.push_back(p.layer);
    EXPECT_EQ(layers, (std::vector<std::string>{path("extra.png"), path("tones/cover"),
                                                path("tones/p1.tif"), path("tones/p2.png"),
                                                path("tones/p02b.png"), path("tones/p3.jpg"),
                                                path("tones/p10.png")}));
    // The same folder twice would write every page twice.
    const preview::CommandLine twice = parse({"--out-dir", "{d}", "{d}/tones", "{d}/tones/"});
    EXPECT_EQ(twice.status, 2);
    EXPECT_NE(twice.err.find("would both be written to"), std::string::npos) << twice.err;
}

// --page all: the pages of a TIFF of several pages (NAME-001 ...) stay together and in their
// own order, wherever natural order puts the file among the others.
TEST_F(CommandLine, ThePagesOfATiffKeepTheirOrderInTheBook) {
    std::vector<Picture> twelve;
    for (int i = 0; i < 12; ++i) twelve.push_back(uniform(8, 8, {std::uint8_t(i), 0, 0, 255}));
    write_tiff_pages(path("p5.tif"), twelve, TiffForm::rgb_lzw);
    png_file("p10.png");
    png_file("p2.png");
    const preview::CommandLine r = parse({"--page", "all", "--pdf", "{d}/book.pdf", "--out-dir",
                                          "{d}/out", "{d}/p10.png", "{d}/p5.tif", "{d}/p2.png"});
    ASSERT_EQ(r.status, -1) << r.err;
    std::vector<std::string> outs;
    for (const auto& p : r.plan.pages) outs.push_back(preview::stem_of(p.out));
    std::vector<std::string> want{"p2"};
    for (int i = 1; i <= 12; ++i) want.push_back(preview::page_file_name("p5", i, 12, ""));
    want.push_back("p10");
    EXPECT_EQ(outs, want);
    for (std::size_t i = 1; i <= 12; ++i) EXPECT_EQ(r.plan.pages[i].layer_page, int(i));
    // A base of several pages with no layer: each of its pages a page, as it is.
    folder("pages");
    write_tiff_pages(path("pages/p3.tif"), {twelve[0], twelve[1], twelve[2]}, TiffForm::rgb_lzw);
    png_file("pages/p2.png");
    const preview::CommandLine alone = parse(
        {"--page", "all", "--base-dir", "{d}/pages", "--out-dir", "{d}/out", "{d}/p2.png"});
    ASSERT_EQ(alone.status, -1) << alone.err;
    outs.clear();
    std::vector<int> base_pages;
    for (const auto& p : alone.plan.pages)
        outs.push_back(preview::stem_of(p.out)), base_pages.push_back(p.no_layer ? p.base_page : 0);
    EXPECT_EQ(outs, (std::vector<std::string>{"p2", "p3-001", "p3-002", "p3-003"}));
    EXPECT_EQ(base_pages, (std::vector<int>{0, 1, 2, 3}));
}

TEST(NaturalOrder, NumbersCompareByValue) {
    const struct {
        const char* a;
        const char* b;
    } ordered[] = {
        {"p2", "p10"},       {"p9.png", "p10.png"}, {"p1", "p1a"},        {"a", "b"},
        {"p2x3", "p2x10"},   {"p02", "p2"},         {"p2", "p03"},        {"page", "page1"},
        {"10", "9a"},        {"p0", "p00"},         {"A1", "a1"},         {"p1-2", "p1-10"},
        {"x99999999999999999998", "x99999999999999999999"},
    };
    for (const auto& o : ordered) {
        if (std::string(o.a) == "10") {
            // "10" against "9a": 10 > 9.
            EXPECT_TRUE(preview::natural_less(o.b, o.a));
            EXPECT_FALSE(preview::natural_less(o.a, o.b));
            continue;
        }
        EXPECT_TRUE(preview::natural_less(o.a, o.b)) << o.a << " before " << o.b;
        EXPECT_FALSE(preview::natural_less(o.b, o.a)) << o.b << " not before " << o.a;
    }
    EXPECT_FALSE(preview::natural_less("p7", "p7"));
}

// The batch's last line: pages written by form, the forms with none left out, then the failed.
TEST(BatchSummary, CountsThePagesByForm) {
    const struct {
        preview::BatchCount count;
        const char* says;
    } cases[] = {
        {{20, 3, 1, 0, 2}, "24 pages written (20 1-bit, 3 grey, 1 colour), 2 failed"},
        {{1, 0, 0, 0, 0}, "1 page written (1 1-bit)"},
        {{0, 0, 0, 2, 0}, "2 pages written (2 colour with alpha)"},
        {{0, 1, 0, 1, 1}, "2 pages written (1 grey, 1 colour with alpha), 1 failed"},
        {{0, 0, 0, 0, 3}, "0 pages written, 3 failed"},
        {{0, 0, 0, 0, 0}, "0 pages written"},
    };
    for (const auto& c : cases) EXPECT_EQ(preview::summary_text(c.count), c.says);
}

// ---- a batch whose page workers cannot all start ------------------------------------------

// Starts the first `allowed` threads it is asked for, then refuses as the system does.
preview::ThreadStarter starting(int allowed, int& asked) {
    return [allowed, &asked](std::function<void()> body) {
        if (asked++ >= allowed) throw std::system_error(EAGAIN, std::generic_category());
        return std::thread(std::move(body));
    };
}

TEST_F(CommandLine, ABatchWhoseWorkersCannotStartRendersItsPagesAnyway) {
    dotw_host::PluginApi plugin;
    std::string error;
    ASSERT_TRUE(dotw_host::load_plugin(DOTW_PLUGIN_PATH, plugin, error)) << error;
    folder("tones");
    for (const char* n : {"a.png", "b.png", "c.png", "d.png"}) {
        Picture p = noise(70, 90, std::uint64_t(n[0]));
        for (std::size_t i = 3; i < p.rgba.size(); i += 4) p.rgba[i] = 255;
        write_png(path(std::string("tones/") + n), p);
    }
    const auto run = [&](const std::string& out, const preview::ThreadStarter& start,
                         std::string& said) {
        folder(out);
        const preview::CommandLine c =
            parse({"-v", "--threads", "1", "--out-dir", "{d}/" + out, "{d}/tones"});
        EXPECT_EQ(c.status, -1) << c.err;
        char* text = nullptr;
        std::size_t size = 0;
        std::FILE* err = open_memstream(&text, &size);
        const int status = preview::run_batch(c.plan, plugin, err, start);
        std::fclose(err);
        said.assign(text, size);
        std::free(text);
        return status;
    };
    std::string said;
    ASSERT_EQ(run("all", {}, said), 0) << said;
    EXPECT_EQ(said.find("note:"), std::string::npos) << said;

    const struct {
        int allowed;
        const char* note;
    } cases[] = {
        {0, "dotw-preview: note: pages rendered one at a time: the system would start no "
            "thread for them ("},
        {1, "dotw-preview: note: 1 of "},
    };
    for (const auto& c : cases) {
        const std::string out = "out" + std::to_string(c.allowed);
        int asked = 0;
        ASSERT_EQ(run(out, starting(c.allowed, asked), said), 0) << said;
        EXPECT_GT(asked, c.allowed) << "more workers were wanted than could start";
        EXPECT_NE(said.find(c.note), std::string::npos) << said;
        const std::string last = "dotw-preview: 4 pages written (4 1-bit)\n";
        EXPECT_TRUE(said.size() >= last.size() &&
                    said.compare(said.size() - last.size(), last.size(), last) == 0)
            << said;
        for (const char* n : {"a.png", "b.png", "c.png", "d.png"})
            EXPECT_EQ(testing_support::png_difference(path(out + "/" + n), path(std::string("all/") + n)), "")
                << out << "/" << n;
    }
}

}  // namespace

// ---- the tool run end to end, with the Preview fixture ------------------------------------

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
        {"--stride", "2", layer, path("o.png")},  // below the 3 channels
        {"--channels=3", "--stride=1", layer, path("o.png")},
        {"--page", "0", layer, path("o.png")},
        {"--page=first", layer, path("o.png")},
        {"--page", "2", "--chart", path("o.png")},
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
        {"--dpi", "0", layer, path("o.png")},
        {"--dpi", "600dpi", layer, path("o.png")},
        {"--compression", "jpeg", layer, path("o.tif")},
        {"--compression", "lzw", layer, path("o.png")},
        {"--base-dir", dir_, layer, path("o.png")},
        {"--out-dir", dir_},
        {"--out-dir", dir_, "-"},
        {"--out-dir", dir_, "--base", layer, "--base-dir", dir_, layer},
        {"--out-dir", dir_, layer, path("layer.tif")},  // both would be layer.png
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

// --effort's words reach the plan; any other is a usage error.
TEST(EffortOption, EachWordIsAnEffortAndOthersAreRefused) {
    using preview::Effort;
    const TempFolder folder("dotw-effort-test");
    ASSERT_TRUE(folder.ok());
    const std::string layer = folder / "layer.png", out = folder / "out.png";
    write_png(layer, noise(8, 8, 1));
    auto parse = [&](std::vector<std::string> args) {
        args.insert(args.end(), {layer, out});
        return preview::parse_command_line(args, {"plugin.so", false, "pdf-module.so"});
    };
    EXPECT_EQ(parse({}).plan.render.effort, Effort::standard);
    struct Case {
        const char* word;
        Effort effort;
    };
    for (const Case c : {Case{"fast", Effort::fast}, Case{"default", Effort::standard},
                         Case{"small", Effort::small}}) {
        const preview::CommandLine line = parse({"--effort", c.word});
        EXPECT_EQ(line.status, -1) << c.word << ": " << line.err;
        EXPECT_EQ(line.plan.render.effort, c.effort) << c.word;
        EXPECT_EQ(parse({std::string("--effort=") + c.word}).plan.render.effort, c.effort) << c.word;
    }
    const preview::CommandLine wrong = parse({"--effort", "best"});
    EXPECT_EQ(wrong.status, 2);
    EXPECT_NE(wrong.err.find("--effort is fast, default or small, not 'best'"), std::string::npos)
        << wrong.err;
}
