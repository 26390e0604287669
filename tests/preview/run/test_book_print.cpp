// The book's PDF as a print shop reads it, end to end on books made here: the page boxes of
// --bleed, the document information (--title, SOURCE_DATE_EPOCH, the trailer's /ID), PDF/X-1a
// (--pdf-x) read back object by object from qpdf's JSON, and the usage errors of the options.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "command_line/command_line.hpp"
#include "support/png_fixtures.hpp"
#include "support/preview_runner.hpp"
#include "support/temp_folder.hpp"

namespace {

using testing_support::Picture;
using testing_support::slurp;
using testing_support::write_png;

constexpr png_uint_32 k72 = 2835;  // 72 dpi in pixels per metre: a pixel is a point

// qpdf's JSON without its white space, so that arrays and keys are found as one string.
std::string squeezed(const std::string& json) {
    std::string s;
    bool in_string = false;
    for (std::size_t i = 0; i < json.size(); ++i) {
        const char c = json[i];
        if (c == '"' && (i == 0 || json[i - 1] != '\\')) in_string = !in_string;
        if (in_string || !std::isspace(static_cast<unsigned char>(c))) s += c;
    }
    return s;
}

// The value of object "N 0 R" in squeezed JSON: from its key to the next object's.
std::string object_of(const std::string& json, const std::string& ref) {
    const std::string key = "\"obj:" + ref + "\":";
    const auto at = json.find(key);
    if (at == std::string::npos) return "";
    const auto next = json.find("\"obj:", at + key.size());
    const auto trailer = json.find("\"trailer\":", at + key.size());
    return json.substr(at, std::min(next, trailer) - at);
}

// The reference a key of `object` holds ("/Info" of the trailer: "2 0 R").
std::string reference(const std::string& object, const std::string& key) {
    const std::string k = "\"" + key + "\":\"";
    const auto at = object.find(k);
    if (at == std::string::npos) return "";
    return object.substr(at + k.size(), object.find('"', at + k.size()) - at - k.size());
}

class BookPrint : public testing::Test {
   protected:
    void SetUp() override {
        ASSERT_TRUE(folder_.ok());
        ASSERT_EQ(::mkdir(path("bases").c_str(), 0755), 0);
        ASSERT_EQ(::mkdir(path("out").c_str(), 0755), 0);
    }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }

    // Page `name`: its base `page` (72 dpi) and a layer that covers nothing, so that the page is
    // its base as it is.
    void add_page(const std::string& name, const Picture& page) {
        write_png(path("bases/" + name + ".png"), page, testing_support::PngForm::rgba8, k72);
        write_png(path(name + ".png"),
                  Picture{page.width, page.height, std::vector<std::uint8_t>(page.rgba.size(), 0)},
                  testing_support::PngForm::rgba8, k72);
        layers_.push_back(path(name + ".png"));
    }

    // The tool on the book, with `env` before it (VAR=value ...); its status and what it said.
    testing_support::ShellOutcome book(const std::string& pdf, const std::string& options,
                                       const std::string& env = "") {
        std::string command = env + " '" DOTW_PREVIEW_PATH "' --base-dir '" + path("bases") +
                              "' --out-dir '" + path("out") + "' --pdf '" + path(pdf) + "' " +
                              options;
        for (const std::string& l : layers_) command += " '" + l + "'";
        return testing_support::run_shell(command + " 2>&1");
    }

    std::string json(const std::string& pdf) {
        return squeezed(testing_support::run_shell("qpdf --json '" + path(pdf) + "'").output);
    }
    std::string info_of(const std::string& j) {
        return object_of(j, reference(j.substr(j.find("\"trailer\":")), "/Info"));
    }

    testing_support::TempFolder folder_{"dotw-book-print"};
    std::string dir_ = folder_.path();
    std::vector<std::string> layers_;
};

// Paper with a patch of flat grey tone and a grey stroke: bands mostly of one value, which the
// PNG codec deflates with zlib, the same bytes on every run.
Picture grey_page(int w, int h, int seed) {
    Picture p = testing_support::uniform(w, h, {255, 255, 255, 255});
    for (int y = h / 4; y < h * 3 / 4; ++y)
        for (int x = w / 5; x < w * 4 / 5; ++x) {
            std::uint8_t* px = p.at(x, y);
            px[0] = px[1] = px[2] = std::uint8_t(100 + 20 * seed);
        }
    for (int y = 0; y < h; ++y) {
        std::uint8_t* px = p.at((y / 2 + seed) % w, y);
        px[0] = px[1] = px[2] = 60;
    }
    return p;
}

Picture bilevel_page(int w, int h) {
    Picture p = testing_support::uniform(w, h, {255, 255, 255, 255});
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            if ((x / 5 + y / 7) % 2) p.at(x, y)[0] = p.at(x, y)[1] = p.at(x, y)[2] = 0;
    return p;
}

// ---- the page boxes -----------------------------------------------------------------------

// 3 mm of bleed is 8.504 pt at every edge of every page, whatever its size; the bleed is the
// whole picture.
TEST_F(BookPrint, BleedInsetsTheTrimOnEverySideAndTheBleedBoxIsThePicture) {
    add_page("p1", grey_page(100, 150, 1));
    add_page("p2", bilevel_page(120, 90));
    const auto r = book("book.pdf", "--bleed 3");
    ASSERT_EQ(r.status, 0) << r.output;
    // pdfinfo's lines, each run of spaces one.
    std::string boxes;
    for (const char c : testing_support::run_shell("pdfinfo -box -f 1 -l 2 '" + path("book.pdf") + "'").output)
        if (c != ' ' || boxes.empty() || boxes.back() != ' ') boxes += c;
    for (const char* line : {"Page 1 MediaBox: 0.00 0.00 100.00 150.00\n",
                             "Page 1 BleedBox: 0.00 0.00 100.00 150.00\n",
                             "Page 1 TrimBox: 8.50 8.50 91.50 141.50\n",
                             "Page 2 MediaBox: 0.00 0.00 120.00 90.00\n",
                             "Page 2 BleedBox: 0.00 0.00 120.00 90.00\n",
                             "Page 2 TrimBox: 8.50 8.50 111.50 81.50\n"})
        EXPECT_NE(boxes.find(line), std::string::npos) << line << "\n" << boxes;
    // To the PDF's own precision: 3 / 25.4 x 72 = 8.50394 pt.
    const std::string j = json("book.pdf");
    EXPECT_NE(j.find("\"/TrimBox\":[8.5039,8.5039,91.4961,141.4961]"), std::string::npos);
    EXPECT_NE(j.find("\"/TrimBox\":[8.5039,8.5039,111.4961,81.4961]"), std::string::npos);

    // Without a bleed the trim is the picture, and no bleed is declared.
    const auto plain = book("plain.pdf", "");
    ASSERT_EQ(plain.status, 0) << plain.output;
    const std::string p = json("plain.pdf");
    EXPECT_NE(p.find("\"/TrimBox\":[0,0,100,150]"), std::string::npos);
    EXPECT_EQ(p.find("/BleedBox"), std::string::npos);
}

TEST_F(BookPrint, ABleedThatLeavesNoTrimIsRefusedNamingThePage) {
    add_page("p1", grey_page(100, 150, 1));
    add_page("p2", bilevel_page(30, 90));  // 30 pt is 10.6 mm: 2 x 6 mm of bleed is more
    const auto r = book("book.pdf", "--bleed 6");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.output.find("a bleed of 6.0 mm on every side leaves no trim on "), std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find("p2.png (10.6 x 31.7 mm)"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("p1.png ("), std::string::npos) << r.output;
    struct stat st;
    EXPECT_NE(::stat(path("book.pdf").c_str(), &st), 0);
}

// ---- the document information -------------------------------------------------------------

TEST_F(BookPrint, SourceDateEpochMakesTheSameBytesWithItsDates) {
    add_page("p1", grey_page(100, 150, 1));
    add_page("p2", bilevel_page(120, 90));
    add_page("p3", grey_page(80, 80, 3));
    const std::string epoch = "SOURCE_DATE_EPOCH=1700000000";  // 2023-11-14 22:13:20 UTC
    ASSERT_EQ(book("one.pdf", "--bleed 3", epoch).status, 0);
    const std::string one = slurp(path("one.pdf"));
    ASSERT_EQ(book("one.pdf", "--bleed 3", epoch).status, 0);
    const std::string two = slurp(path("one.pdf"));
    ASSERT_FALSE(one.empty());
    EXPECT_TRUE(one == two) << "the same book, twice, is not the same bytes";

    const std::string j = json("one.pdf");
    const std::string info = info_of(j);
    EXPECT_NE(info.find("\"/CreationDate\":\"u:D:20231114221320Z\""), std::string::npos) << info;
    EXPECT_NE(info.find("\"/ModDate\":\"u:D:20231114221320Z\""), std::string::npos) << info;
    EXPECT_NE(info.find("\"/Producer\":\"u:dotw-preview " DOTW_PROJECT_VERSION "\""),
              std::string::npos)
        << info;
    // Its title, unless --title gives one, is the PDF's name.
    EXPECT_NE(info.find("\"/Title\":\"u:one\""), std::string::npos) << info;
    const std::string shown = testing_support::run_shell("pdfinfo '" + path("one.pdf") + "'").output;
    EXPECT_NE(shown.find("CreationDate:    Tue Nov 14 22:13:20 2023 UTC"), std::string::npos) << shown;

    // The trailer's /ID, from the content: both halves alike, another for another title.
    auto id_of = [&](const std::string& js) {
        const std::string t = js.substr(js.find("\"trailer\":"));
        const auto at = t.find("\"/ID\":[");
        return at == std::string::npos ? std::string() : t.substr(at + 7, t.find(']', at) - at - 7);
    };
    const std::string id = id_of(j);
    // qpdf's JSON gives them as "b:" and 32 hexadecimal digits.
    ASSERT_EQ(id.size(), 2 * 36 + 1) << id;
    EXPECT_EQ(id.compare(0, 3, "\"b:"), 0) << id;
    EXPECT_EQ(id.substr(0, 36), id.substr(37)) << id;
    ASSERT_EQ(book("titled.pdf", "--bleed 3 --title 'Hana no ki, vol. 2'", epoch).status, 0);
    const std::string titled = json("titled.pdf");
    EXPECT_NE(info_of(titled).find("\"/Title\":\"u:Hana no ki, vol. 2\""), std::string::npos);
    EXPECT_NE(id_of(titled), id);

    // Without SOURCE_DATE_EPOCH the date is the time of writing.
    const std::time_t before = std::time(nullptr);
    ASSERT_EQ(book("now.pdf", "", "env -u SOURCE_DATE_EPOCH").status, 0);
    const std::time_t after = std::time(nullptr);
    const std::string now = info_of(json("now.pdf"));
    const auto at = now.find("\"/CreationDate\":\"u:D:");
    ASSERT_NE(at, std::string::npos) << now;
    const std::string stamp = now.substr(at + 21, 14);
    char lo[16], hi[16];
    std::tm t{};
    std::strftime(lo, sizeof lo, "%Y%m%d%H%M%S", gmtime_r(&before, &t));
    std::strftime(hi, sizeof hi, "%Y%m%d%H%M%S", gmtime_r(&after, &t));
    EXPECT_TRUE(stamp >= lo && stamp <= hi) << stamp << " not in " << lo << " .. " << hi;

    const auto wrong = book("bad.pdf", "", "SOURCE_DATE_EPOCH=yesterday");
    EXPECT_EQ(wrong.status, 1);
    EXPECT_NE(wrong.output.find("SOURCE_DATE_EPOCH is a number of seconds since 1970, not 'yesterday'"),
              std::string::npos)
        << wrong.output;
}

// ---- PDF/X-1a ----------------------------------------------------------------------------

TEST_F(BookPrint, PdfXHoldsEveryClauseOfX1a) {
    add_page("p1", grey_page(100, 150, 1));
    add_page("p2", bilevel_page(120, 90));
    const auto r = book("book.pdf", "--pdf-x --title Proof", "SOURCE_DATE_EPOCH=1700000000");
    ASSERT_EQ(r.status, 0) << r.output;
    const std::string j = json("book.pdf");
    // PDF 1.3, no encryption.
    EXPECT_NE(j.find("\"pdfversion\":\"1.3\""), std::string::npos);
    EXPECT_EQ(slurp(path("book.pdf")).compare(0, 8, "%PDF-1.3"), 0);
    EXPECT_NE(j.find("\"encrypted\":false"), std::string::npos);
    EXPECT_EQ(j.find("/Encrypt"), std::string::npos);
    // The identification, in the information dictionary.
    const std::string info = info_of(j);
    for (const char* clause : {"\"/GTS_PDFXVersion\":\"u:PDF/X-1:2001\"",
                               "\"/GTS_PDFXConformance\":\"u:PDF/X-1a:2001\"", "\"/Trapped\":\"/False\"",
                               "\"/Title\":\"u:Proof\"", "\"/CreationDate\":\"u:D:20231114221320Z\"",
                               "\"/ModDate\":\"u:D:20231114221320Z\""})
        EXPECT_NE(info.find(clause), std::string::npos) << clause << " not in " << info;
    // The output intent, from the catalogue.
    const std::string root = object_of(j, reference(j.substr(j.find("\"trailer\":")), "/Root"));
    const auto intents = root.find("\"/OutputIntents\":[\"");
    ASSERT_NE(intents, std::string::npos) << root;
    const std::string intent =
        object_of(j, root.substr(intents + 19, root.find('"', intents + 19) - intents - 19));
    for (const char* clause : {"\"/S\":\"/GTS_PDFX\"", "\"/Type\":\"/OutputIntent\"",
                               "\"/OutputConditionIdentifier\":\"u:JC200103\"",
                               "\"/RegistryName\":\"u:http://www.color.org\"",
                               "\"/OutputCondition\":\"u:Japan Color 2001 Coated\"",
                               "\"/Info\":\"u:Japan Color 2001 Coated\""})
        EXPECT_NE(intent.find(clause), std::string::npos) << clause << " not in " << intent;
    // Every page: a TrimBox (the picture, without --bleed) and a BleedBox within the MediaBox.
    for (const char* box : {"\"/MediaBox\":[0,0,100,150]", "\"/TrimBox\":[0,0,100,150]",
                            "\"/BleedBox\":[0,0,100,150]", "\"/MediaBox\":[0,0,120,90]",
                            "\"/TrimBox\":[0,0,120,90]", "\"/BleedBox\":[0,0,120,90]"})
        EXPECT_NE(j.find(box), std::string::npos) << box;
    // Only DeviceGray images, no transparency.
    std::size_t images = 0;
    for (auto at = j.find("\"colorspace\":"); at != std::string::npos; at = j.find("\"colorspace\":", at + 1)) {
        ++images;
        const std::string grey = "\"colorspace\":\"/DeviceGray\"";
        EXPECT_EQ(j.compare(at, grey.size(), grey), 0) << j.substr(at, 40);
    }
    EXPECT_EQ(images, 2u);
    for (const char* none : {"/SMask", "/Group", "/CA", "/ca", "/DeviceRGB", "/BM"})
        EXPECT_EQ(j.find(none), std::string::npos) << none;

    // Another printing condition of the registry, named.
    ASSERT_EQ(book("fogra.pdf", "--pdf-x --output-condition FOGRA39 --bleed 3").status, 0);
    const std::string f = json("fogra.pdf");
    EXPECT_NE(f.find("\"/OutputConditionIdentifier\":\"u:FOGRA39\""), std::string::npos);
    EXPECT_NE(f.find("\"/TrimBox\":[8.5039,8.5039,91.4961,141.4961]"), std::string::npos);
    EXPECT_EQ(testing_support::run_shell("qpdf --check '" + path("fogra.pdf") + "'").status, 0);
}

TEST_F(BookPrint, PdfXRefusesColourPagesNamingThem) {
    add_page("p1", grey_page(100, 150, 1));
    Picture colour = grey_page(60, 60, 2);
    for (int y = 0; y < 60; ++y)
        for (int x = 0; x < 60; ++x) colour.at(x, y)[0] = std::uint8_t(x * 4);
    add_page("p2", colour);
    Picture see_through = grey_page(60, 60, 3);
    for (int y = 0; y < 60; ++y)
        for (int x = 0; x < 30; ++x) see_through.at(x, y)[3] = 100;
    add_page("p3", see_through);
    const auto r = book("book.pdf", "--pdf-x");
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find("PDF/X-1a (--pdf-x) takes 1-bit and grey pages, and " + path("p2.png") +
                            " (RGB) and " + path("p3.png") +
                            " (transparency, flattened over white as RGB) are in colour"),
              std::string::npos)
        << r.output;
    EXPECT_EQ(r.output.find(path("p1.png") + " ("), std::string::npos) << r.output;
    struct stat st;
    EXPECT_NE(::stat(path("book.pdf").c_str(), &st), 0);
    // The same pages as two-tone are a PDF/X-1a book.
    EXPECT_EQ(book("bilevel.pdf", "--pdf-x --bilevel").status, 0);
}

// ---- the options --------------------------------------------------------------------------

TEST(BookPrintOptions, SizesAndBleedReachThePlanAndWrongOnesAreUsageErrors) {
    const testing_support::TempFolder folder("dotw-print-options");
    ASSERT_TRUE(folder.ok());
    const std::string layer = folder / "layer.png";
    write_png(layer, testing_support::noise(8, 8, 1));
    auto parse = [&](std::vector<std::string> args) {
        args.insert(args.end(), {"--pdf", folder / "book.pdf", layer});
        return preview::parse_command_line(args, {"plugin.so", false, "pdf-module.so"});
    };
    struct Size {
        const char* trim;
        double w, h;
    };
    for (const Size s : {Size{"B5", 182, 257}, Size{"b4", 257, 364}, Size{"A5", 148, 210},
                         Size{"a4", 210, 297}, Size{"188x263mm", 188, 263}, Size{"100.5X80mm", 100.5, 80}}) {
        const preview::CommandLine c = parse({"--trim", s.trim});
        EXPECT_EQ(c.status, -1) << s.trim << ": " << c.err;
        EXPECT_EQ(c.plan.book.trim_width_mm, s.w) << s.trim;
        EXPECT_EQ(c.plan.book.trim_height_mm, s.h) << s.trim;
    }
    const preview::CommandLine bled = parse({"--bleed", "3", "--pdf-x", "--output-condition", "FOGRA39"});
    EXPECT_EQ(bled.status, -1) << bled.err;
    EXPECT_EQ(bled.plan.book.bleed_mm, 3);
    EXPECT_TRUE(bled.plan.book.pdf_x);
    EXPECT_EQ(bled.plan.book.output_condition, "FOGRA39");
    EXPECT_EQ(parse({"--pdf-x"}).plan.book.output_condition, "JC200103");

    struct Wrong {
        std::vector<std::string> args;
        const char* says;
    };
    const std::string bleed = "--bleed is a length in millimetres from 0 to 20, not '";
    const std::string trim = "--trim is B5, A5, A4, B4 or WIDTHxHEIGHTmm (such as 182x257mm, from 10 to 2000 mm), not '";
    const std::string condition = "--output-condition is the name of a printing condition in the ICC's registry (such as JC200103 or FOGRA39), not '";
    const Wrong cases[] = {
        {{"--bleed", "x"}, "x'"},        {{"--bleed", "-1"}, "-1'"},
        {{"--bleed", "21"}, "21'"},      {{"--bleed", "3mm"}, "3mm'"},
        {{"--trim", "C5"}, "C5'"},       {{"--trim", "182x257"}, "182x257'"},
        {{"--trim", "5x5mm"}, "5x5mm'"}, {{"--trim", "x257mm"}, "x257mm'"},
        {{"--title", ""}, "'"},          {{"--title", "a\nb"}, "a\nb'"},
        {{"--pdf-x", "--output-condition", ""}, "'"},
        {{"--pdf-x", "--output-condition", "a/b"}, "a/b'"},
    };
    for (const Wrong& w : cases) {
        const preview::CommandLine c = parse(w.args);
        EXPECT_EQ(c.status, 2) << w.args[0] << " " << w.says;
        const std::string& o = w.args[w.args.size() - 2];
        const std::string want = (o == "--bleed" ? bleed
                                  : o == "--trim" ? trim
                                  : o == "--title" ? std::string("--title is a line of text, not '")
                                                   : condition) +
                                 w.says;
        EXPECT_NE(c.err.find(want), std::string::npos) << c.err << "\nwanted: " << want;
    }
    // What goes only with the book's PDF, or with PDF/X.
    auto alone = [&](std::vector<std::string> args) {
        args.insert(args.end(), {"--out-dir", folder.path(), layer});
        return preview::parse_command_line(args, {"plugin.so", false, "pdf-module.so"});
    };
    EXPECT_NE(alone({"--pdf-x"}).err.find("--pdf-x is a form of the book's PDF: give --pdf BOOK.pdf"),
              std::string::npos);
    EXPECT_NE(alone({"--title", "T"}).err.find("--title is the title of the --pdf book"), std::string::npos);
    EXPECT_NE(parse({"--output-condition", "FOGRA39"})
                  .err.find("--output-condition names the printing condition of a --pdf-x book"),
              std::string::npos);
}

}  // namespace
