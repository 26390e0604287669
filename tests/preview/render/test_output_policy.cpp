// dotw-preview's decisions about its output, in process: the form a band needs, the TIFF
// compression, the samples of each form, the threads; and the scheduler's bands kept for later,
// in a scratch file against the same page kept in memory, and done in any order. End to end (the
// Preview fixture of tests/support): the narrowest form that holds the page is the one written,
// and an opaque page drops only its alpha.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <png.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <tiffio.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// After <cstddef> and <cstdio>: jpeglib.h wants size_t and FILE declared.
#include <jpeglib.h>

#include "files/output_file.hpp"
#include "render/output_policy.hpp"
#include "render/pipeline.hpp"
#include "render/threads_policy.hpp"
#include "support/forced_order.hpp"
#include "support/jpeg_fixtures.hpp"
#include "support/plugin_api.hpp"
#include "support/png_fixtures.hpp"
#include "support/preview_fixture.hpp"
#include "support/preview_runner.hpp"
#include "support/rng.hpp"
#include "support/temp_folder.hpp"
#include "support/tiff_fixtures.hpp"

namespace {

using preview::PixelForm;
using preview::TiffCompression;

// The plain reading of the rule, pixel by pixel, written out apart from the tool's loop.
PixelForm model_form(const std::uint8_t* bgra) {
    if (bgra[3] != 255) return PixelForm::rgba;
    if (bgra[0] != bgra[1] || bgra[1] != bgra[2]) return PixelForm::rgb;
    if (bgra[0] != 0 && bgra[0] != 255) return PixelForm::grey;
    return PixelForm::bilevel;
}

const std::array<std::uint8_t, 6> kValues = {0, 1, 127, 128, 254, 255};

// Every pixel made of these values, alone and after a band of white, as any channel.
TEST(PreviewPolicy, ABandNeedsTheWidestFormOfItsPixels) {
    std::vector<std::uint8_t> band(4 * 70 * 3, 255);  // 70 x 3, white
    for (std::uint8_t b : kValues)
        for (std::uint8_t g : kValues)
            for (std::uint8_t r : kValues)
                for (std::uint8_t a : kValues) {
                    const std::uint8_t px[4] = {b, g, r, a};
                    const PixelForm want = model_form(px);
                    ASSERT_EQ(preview::band_form(px, 1, 1), want)
                        << int(b) << " " << int(g) << " " << int(r) << " " << int(a);
                    // The last pixel of a band decides as well as the first.
                    std::copy(px, px + 4, band.end() - 4);
                    ASSERT_EQ(preview::band_form(band.data(), 70, 3), want);
                    std::fill(band.end() - 4, band.end(), 255);
                }
}

TEST(PreviewPolicy, WidestOfTwoForms) {
    const PixelForm forms[] = {PixelForm::bilevel, PixelForm::grey, PixelForm::rgb,
                               PixelForm::rgba};
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            EXPECT_EQ(preview::widest(forms[i], forms[j]), forms[std::max(i, j)]);
}

TEST(PreviewPolicy, SamplesOfEachFormGoBackToTheSamePixels) {
    testing_support::Rng rng(5);
    std::vector<std::uint8_t> bgra(4 * 33);
    rng.fill(bgra);
    for (std::size_t i = 0; i < bgra.size(); i += 4) bgra[i + 3] = 255;
    std::vector<std::uint8_t> grey = bgra;
    for (std::size_t i = 0; i < grey.size(); i += 4) grey[i] = grey[i + 1] = grey[i + 2];
    struct Case {
        PixelForm form;
        const std::vector<std::uint8_t>* pixels;
        int samples;
    };
    std::vector<std::uint8_t> rgba = bgra;
    rgba[7] = 9;  // one partly transparent pixel
    for (const Case& c : {Case{PixelForm::grey, &grey, 1}, Case{PixelForm::rgb, &bgra, 3},
                          Case{PixelForm::rgba, &rgba, 4}}) {
        ASSERT_EQ(preview::samples_of(c.form), c.samples);
        std::vector<std::uint8_t> samples(33 * std::size_t(c.samples)), back(4 * 33);
        preview::row_to_samples(c.form, c.pixels->data(), 33, samples.data());
        // R first: the file's order, not the tool's B, G, R, A.
        EXPECT_EQ(samples[0], (*c.pixels)[2]);
        if (c.samples > 1) {
            EXPECT_EQ(samples[2], (*c.pixels)[0]);
        }
        preview::row_from_samples(c.form, samples.data(), 33, back.data());
        EXPECT_EQ(back, *c.pixels) << preview::describe(c.form);
    }
}

TEST(PreviewPolicy, TiffCompressionAsAskedOrTheDefault) {
    struct Case {
        TiffCompression asked;
        PixelForm form;
        TiffCompression used;
        bool noted;
    };
    const Case cases[] = {
        {TiffCompression::automatic, PixelForm::bilevel, TiffCompression::group4, false},
        {TiffCompression::automatic, PixelForm::grey, TiffCompression::deflate, false},
        {TiffCompression::automatic, PixelForm::rgba, TiffCompression::deflate, false},
        {TiffCompression::group4, PixelForm::bilevel, TiffCompression::group4, false},
        {TiffCompression::group4, PixelForm::grey, TiffCompression::deflate, true},
        {TiffCompression::group4, PixelForm::rgb, TiffCompression::deflate, true},
        {TiffCompression::lzw, PixelForm::bilevel, TiffCompression::lzw, false},
        {TiffCompression::lzw, PixelForm::rgb, TiffCompression::lzw, false},
        {TiffCompression::none, PixelForm::rgba, TiffCompression::none, false},
        {TiffCompression::deflate, PixelForm::bilevel, TiffCompression::deflate, false},
    };
    for (const Case& c : cases) {
        std::string note;
        EXPECT_EQ(preview::tiff_compression_for(c.asked, c.form, &note), c.used)
            << preview::describe(c.asked) << " for " << preview::describe(c.form);
        EXPECT_EQ(!note.empty(), c.noted) << note;
    }
    TiffCompression parsed;
    EXPECT_TRUE(preview::parse_tiff_compression("group4", parsed));
    EXPECT_EQ(parsed, TiffCompression::group4);
    EXPECT_FALSE(preview::parse_tiff_compression("jpeg", parsed));
}

TEST(PreviewThreads, ABatchSharesTheCoresAndOneMemoryBound) {
    for (int cores : {1, 2, 4, 15, 64})
        for (bool base : {false, true})
            for (int pages : {1, 3, 200})
                for (int threads : {0, 1, 7}) {
                    const preview::BatchPlan p =
                        preview::plan_batch(preview::Operation::merge, base, cores, threads, pages);
                    EXPECT_EQ(p.threads_per_page,
                              threads ? threads
                                      : preview::page_threads(preview::Operation::merge, base,
                                                              cores));
                    EXPECT_GE(p.pages_at_once, 1);
                    EXPECT_LE(p.pages_at_once, std::max(pages, 1));
                    EXPECT_LE(std::size_t(p.pages_at_once) * p.band_budget,
                              std::size_t(96) << 20);
                }
    EXPECT_GT(preview::plan_batch(preview::Operation::blend, true, 15, 0, 200).pages_at_once, 1);
}

// A page whose bands wait in a scratch file comes out byte for byte as one kept in memory,
// in every form, also when the last band widens the form.
TEST(PreviewPipeline, BandsKeptInAScratchFileAreTheBandsKeptInMemory) {
    const testing_support::TempFolder folder("dotw-policy-test");
    ASSERT_TRUE(folder.ok());
    const int w = 150, h = 300;
    testing_support::Rng rng(9);
    std::vector<std::uint8_t> layer(std::size_t(w) * h * 4), base(layer.size());
    rng.fill(layer);
    rng.fill(base);
    for (std::size_t i = 0; i < layer.size(); i += 4) {
        layer[i + 3] = (i / 4) % 3 == 0 ? 0 : 255;  // a third uncovered, showing the base
        base[i + 3] = 255;
    }
    struct Case {
        const char* what;
        bool grey_base;
        int late;  // > 0: an uncovered pixel of the last row gets this alpha (widens late)
    };
    for (const Case& c : {Case{"grey", true, 0}, Case{"colour", false, 0},
                          Case{"grey, then alpha", true, 7}, Case{"colour, then alpha", false, 7}}) {
        std::vector<std::uint8_t> b = base;
        if (c.grey_base)
            for (std::size_t i = 0; i < b.size(); i += 4) b[i] = b[i + 1] = b[i + 2];
        const std::size_t late_pixel = std::size_t(w) * h - 3;  // uncovered: a multiple of 3
        ASSERT_EQ(layer[late_pixel * 4 + 3], 0);
        if (c.late) b[late_pixel * 4 + 3] = std::uint8_t(c.late);
        for (preview::OutputFormat format : {preview::OutputFormat::png, preview::OutputFormat::tiff}) {
            std::string bytes[2];
            for (int spill = 0; spill < 2; ++spill) {
                auto l = preview::picture_from_rgba(w, h, layer);
                auto p = preview::picture_from_rgba(w, h, b);
                preview::RenderOptions o;
                o.format = format;
                o.threads = 3;
                o.held_budget = spill ? 0 : std::size_t(64) << 20;
                const std::string out = folder / "out";
                preview::OutputFile file;
                std::string error, warning;
                ASSERT_TRUE(file.open(out, error, warning)) << error;
                preview::RenderResult result;
                ASSERT_TRUE(preview::render(testing_support::plugin(), {l.get(), "layer"},
                                            {p.get(), "base"}, preview::Resolution{600, 600}, o,
                                            file, out, result))
                    << result.error;
                ASSERT_TRUE(file.commit(error)) << error;
                EXPECT_EQ(result.form, c.late         ? PixelForm::rgba
                                       : c.grey_base ? PixelForm::grey
                                                     : PixelForm::rgb)
                    << c.what;
                bytes[spill] = testing_support::slurp(out);
            }
            EXPECT_FALSE(bytes[0].empty());
            EXPECT_TRUE(bytes[0] == bytes[1]) << c.what;
        }
    }
}



// Bands finished out of order, as several workers may finish them: a later band's wider form
// is seen before an earlier band is encoded, which is then encoded in that wider form, and must
// be encoded again in the page's form as known when the writer keeps it for later. A page whose
// bands go white, grey, colour, white (and then, in one case, partly transparent) comes out as
// its pixels say, the same bytes in every order, kept in memory or in a scratch file. The order
// is forced, not left to timing.
TEST(PreviewPipeline, BandsFinishedInAnyOrderComeOutAsThePagesForm) {
    const testing_support::TempFolder folder("dotw-policy-test");
    ASSERT_TRUE(folder.ok());
    const int w = 70, h = 3 * 64 + 50, bands = 4;
    // The layer covers nothing: the result is the base, exactly.
    const std::vector<std::uint8_t> layer(std::size_t(w) * h * 4, 0);
    const std::array<std::uint8_t, 4> band_colour[bands] = {
        {255, 255, 255, 255}, {128, 128, 128, 255}, {200, 100, 50, 255}, {255, 255, 255, 255}};
    struct Order {
        const char* what;
        std::function<int(int)> after;
        std::vector<int> finished;  // the order that must come of it
    };
    const std::vector<Order> orders = {
        {"in order", [](int b) { return b > 0 ? b - 1 : -1; }, {0, 1, 2, 3}},
        {"last first", [](int b) { return b < bands - 1 ? b + 1 : -1; }, {3, 2, 1, 0}},
        {"the colour band first", [](int b) { return b == 0 ? 2 : b == 1 ? 0 : b == 3 ? 1 : -1; },
         {2, 0, 1, 3}},
    };
    for (const bool late_alpha : {false, true}) {
        std::vector<std::uint8_t> base;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                base.insert(base.end(), band_colour[y / 64].begin(), band_colour[y / 64].end());
        if (late_alpha) base[base.size() - 1] = 7;  // the last pixel of the last band
        for (preview::OutputFormat format : {preview::OutputFormat::png, preview::OutputFormat::tiff}) {
            std::string first;
            for (const Order& order : orders) {
                for (int spill = 0; spill < 2; ++spill) {
                    const std::string what = std::string(order.what) +
                                             (late_alpha ? ", then alpha" : "") +
                                             (format == preview::OutputFormat::png ? ", PNG" : ", TIFF") +
                                             (spill ? ", in a scratch file" : ", in memory");
                    testing_support::ForcedOrder forced(bands, order.after);
                    auto l = preview::picture_from_rgba(w, h, layer);
                    auto b = preview::picture_from_rgba(w, h, base);
                    preview::RenderOptions o;
                    o.format = format;
                    o.threads = 8;
                    o.held_budget = spill ? 0 : std::size_t(64) << 20;
                    const preview::BandHook hook = [&forced](int band, bool encoded) {
                        forced(band, encoded);
                    };
                    const std::string out = folder / "out";
                    preview::OutputFile file;
                    std::string error, warning;
                    ASSERT_TRUE(file.open(out, error, warning)) << error;
                    preview::RenderResult result;
                    const bool rendered =
                        preview::render(testing_support::plugin(), {l.get(), "layer"},
                                        {b.get(), "base"}, preview::Resolution{600, 600}, o, file,
                                        out, result, hook);
                    EXPECT_TRUE(rendered) << what << ": " << result.error;
                    if (!rendered) continue;
                    ASSERT_TRUE(file.commit(error)) << error;
                    EXPECT_TRUE(forced.kept()) << what;
                    EXPECT_EQ(forced.finished(), order.finished) << what;
                    EXPECT_EQ(result.form, late_alpha ? PixelForm::rgba : PixelForm::rgb) << what;
                    const std::string bytes = testing_support::slurp(out);
                    const testing_support::Picture got =
                        format == preview::OutputFormat::png
                            ? testing_support::read_png_data(bytes).picture
                            : testing_support::read_tiff(out).picture;
                    ASSERT_EQ(got.width, w) << what;
                    ASSERT_EQ(got.height, h) << what;
                    EXPECT_TRUE(got.rgba == base) << what;
                    if (first.empty()) first = bytes;
                    EXPECT_TRUE(bytes == first) << what << ": not the bytes of the first order";
                }
            }
        }
    }
}

}  // namespace

// ---- the tool run end to end, with the Preview fixture ------------------------------------

namespace {

using namespace testing_support;

}  // namespace

// Opaque black and white is written as 1 bit; anything else, a single pixel's alpha
// included, keeps 8 bits and its alpha.
// The form of each output is the narrowest that holds every pixel: 1 bit, 8-bit grey, RGB,
// RGB with alpha. The layer is black at full coverage, so every pixel is black but the last,
// which shows the base: the last band decides, and the bands before it are written again in
// the wider form.
TEST_F(Preview, TheNarrowestFormThatHoldsTheResultIsWritten) {
    enum Form { bilevel, grey, rgb, rgba };
    struct Case {
        const char* what;
        bool holed;                      // the last pixel uncovered
        std::array<std::uint8_t, 4> base;  // all of the base, R, G, B, A
        Form form;
    };
    const std::vector<Case> cases = {
        {"covered everywhere", false, {10, 20, 30, 40}, bilevel},
        {"base white where uncovered", true, {255, 255, 255, 255}, bilevel},
        {"base grey", true, {128, 128, 128, 255}, grey},
        {"base grey but for blue", true, {128, 128, 129, 255}, rgb},
        {"base grey but for red", true, {129, 128, 128, 255}, rgb},
        {"base colour", true, {200, 100, 50, 255}, rgb},
        {"base black at alpha 254", true, {0, 0, 0, 254}, rgba},
        {"base grey at alpha 0", true, {128, 128, 128, 0}, rgba},
        {"no base: transparent", true, {0, 0, 0, 0}, rgba},
    };
    const int w = 130, h = 140;
    Picture covered = uniform(w, h, {0, 0, 0, 255});
    Picture holed = covered;
    holed.at(w - 1, h - 1)[3] = 0;
    for (const auto& c : cases) {
        const bool has_base = std::string(c.what) != "no base: transparent";
        for (const char* out : {"out.png", "out.tif"}) {
            std::vector<std::string> args;
            if (has_base) args = {"--base", png("base.png", uniform(w, h, c.base))};
            args.push_back(png("layer.png", c.holed ? holed : covered));
            args.push_back(path(out));
            const ToolRun r = run(args);
            ASSERT_EQ(r.status, 0) << r.err;
            Picture result;
            if (std::string(out) == "out.png") {
                const PngFacts f = read_png_file(path(out));
                static const int types[] = {PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY,
                                            PNG_COLOR_TYPE_RGB, PNG_COLOR_TYPE_RGB_ALPHA};
                EXPECT_EQ(f.bit_depth, c.form == bilevel ? 1 : 8) << c.what;
                EXPECT_EQ(f.colour_type, types[c.form]) << c.what;
                result = f.picture;
            } else {
                const TiffFacts f = read_tiff(path(out));
                ASSERT_TRUE(f.ok) << c.what;
                static const int samples[] = {1, 1, 3, 4};
                static const int photometric[] = {PHOTOMETRIC_MINISWHITE, PHOTOMETRIC_MINISBLACK,
                                                  PHOTOMETRIC_RGB, PHOTOMETRIC_RGB};
                EXPECT_EQ(f.bits, c.form == bilevel ? 1 : 8) << c.what;
                EXPECT_EQ(f.samples, samples[c.form]) << c.what;
                EXPECT_EQ(f.photometric, photometric[c.form]) << c.what;
                EXPECT_EQ(f.compression,
                          c.form == bilevel ? COMPRESSION_CCITTFAX4 : COMPRESSION_ADOBE_DEFLATE)
                    << c.what;
                result = f.picture;
            }
            ASSERT_EQ(result.width, w) << c.what;
            int wrong = 0;
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) {
                    const bool last = x == w - 1 && y == h - 1;
                    const std::array<std::uint8_t, 4> want =
                        last && c.holed ? c.base : std::array<std::uint8_t, 4>{0, 0, 0, 255};
                    wrong += std::memcmp(result.at(x, y), want.data(), 4) != 0;
                }
            EXPECT_EQ(wrong, 0) << c.what << " " << out;
        }
    }
}

// An opaque result written without alpha has the pixels it would have with it: the same
// inputs but for one base pixel at alpha 254 where the layer does not cover, early or late in
// the page, give RGBA that differs there only.
TEST_F(Preview, OpaqueResultsDropOnlyTheAlpha) {
    const int w = 300, h = 333;
    const Picture layer = varied_layer(w, h, 21);
    const std::string l = png("layer.png", layer);
    for (const bool colour : {false, true}) {
        Picture base = noise(w, h, 22);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                std::uint8_t* p = base.at(x, y);
                if (!colour) p[1] = p[2] = p[0];
                p[3] = 255;
            }
        const std::string b = png("base.png", base);
        for (const char* out : {"opaque.png", "opaque.tif"}) {
            const bool is_png = std::string(out) == "opaque.png";
            ASSERT_EQ(run({"--threads", "3", "--base", b, l, path(out)}).status, 0);
            const Picture opaque =
                is_png ? read_png_file(path(out)).picture : read_tiff(path(out)).picture;
            if (is_png)
                EXPECT_EQ(read_png_file(path(out)).colour_type,
                          colour ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_GRAY);
            else
                EXPECT_EQ(read_tiff(path(out)).samples, colour ? 3 : 1);
            ASSERT_EQ(opaque.width, w);
            // (0, 0) and (w - 2, h - 1) are uncovered in the varied layer.
            for (const auto& at : {std::array<int, 2>{0, 0}, std::array<int, 2>{w - 2, h - 1}}) {
                ASSERT_EQ(layer.at(at[0], at[1])[3], 0);
                Picture marked = base;
                marked.at(at[0], at[1])[3] = 254;
                const std::string m = png("marked.png", marked);
                const std::string rgba_out = is_png ? "rgba.png" : "rgba.tif";
                ASSERT_EQ(run({"--threads", "3", "--base", m, l, path(rgba_out)}).status, 0);
                Picture with_alpha = is_png ? read_png_file(path(rgba_out)).picture
                                            : read_tiff(path(rgba_out)).picture;
                ASSERT_EQ(with_alpha.width, w);
                EXPECT_EQ(with_alpha.at(at[0], at[1])[3], 254);
                with_alpha.at(at[0], at[1])[3] = 255;
                EXPECT_TRUE(with_alpha.rgba == opaque.rgba)
                    << (colour ? "colour " : "grey ") << out << " marked at " << at[0];
            }
        }
    }
}
