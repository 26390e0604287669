// The band scheduler without threads: every band read, worked and taken on the calling thread
// gives the bytes the threads give, for each form a page is written in (1-bit, grey, RGBA),
// with a base and without (a layer alone halftones to 1 bit unless it keeps its alpha), to a PNG, a TIFF and a page of the book's PDF; and where the system
// starts no thread at all, the page is still rendered, on the calling thread, with a note.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "files/output_file.hpp"
#include "formats/pdf_writer.hpp"
#include "render/pipeline.hpp"
#include "support/plugin_api.hpp"
#include "support/png_fixtures.hpp"
#include "support/temp_folder.hpp"

namespace {

using preview::PixelForm;

constexpr int kW = 83, kH = 3 * 64 + 17;  // four bands, the last short

enum class How { threads, one_thread, none_start };
enum class To { png, tiff, pdf };

struct Case {
    const char* what;
    PixelForm form;
    bool with_base;
};

// The layer and the base of a case: noise (with its alpha), grey where the case is grey.
std::vector<std::uint8_t> layer_of(const Case& c) {
    testing_support::Picture p = testing_support::noise(kW, kH, 7);
    for (std::size_t i = 0; i < p.rgba.size(); i += 4) {
        if (c.form != PixelForm::rgba) p.rgba[i + 3] = std::uint8_t(p.rgba[i + 3] | 0x80);
        if (c.form == PixelForm::grey) p.rgba[i] = p.rgba[i + 1] = p.rgba[i + 2];
        if (c.with_base && i % 12 == 0) p.rgba[i + 3] = 0;  // the base shows through
    }
    return p.rgba;
}

std::vector<std::uint8_t> base_of(const Case& c) {
    testing_support::Picture p = testing_support::noise(kW, kH, 11);
    for (std::size_t i = 0; i < p.rgba.size(); i += 4) {
        p.rgba[i + 3] = 255;
        if (c.form == PixelForm::grey) p.rgba[i] = p.rgba[i + 1] = p.rgba[i + 2];
    }
    return p.rgba;
}

struct Rendered {
    bool ok = false;
    std::string bytes, error, notes;
    PixelForm form = PixelForm::rgba;
};

Rendered render(const testing_support::TempFolder& folder, const Case& c, To to, How how) {
    Rendered r;
    auto layer = preview::picture_from_rgba(kW, kH, layer_of(c));
    auto base = c.with_base ? preview::picture_from_rgba(kW, kH, base_of(c)) : nullptr;
    preview::RenderOptions o;
    o.format = to == To::tiff ? preview::OutputFormat::tiff : preview::OutputFormat::png;
    o.threads = 4;
    o.held_budget = 0;  // every band through the scratch file, the longest way
    if (c.form == PixelForm::bilevel) o.bilevel_level = 128;
    o.one_thread = how == How::one_thread;
    if (how == How::none_start)
        o.start = [](std::function<void()>) -> std::thread {
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                    "no thread for this test");
        };
    const std::string out = folder / "out";
    preview::OutputFile file;
    std::string warning;
    if (!file.open(out, r.error, warning)) return r;
    preview::PdfDocumentSettings settings;
    settings.title = "one thread";
    settings.date = preview::pdf_date(0);
    preview::PdfBook book(1, DOTW_PDF_MODULE_PATH, settings);
    preview::PageOutputs outputs;
    if (to == To::pdf) {
        if (!book.start(folder.path(), r.error)) return r;
        outputs.pdf = &book;
    } else {
        outputs.file = &file;
    }
    preview::RenderResult result;
    const preview::Input base_input{base.get(), "base"};
    if (!preview::render(testing_support::plugin(), {layer.get(), "layer"}, base_input,
                         preview::Resolution{600, 600}, o, outputs, out, result)) {
        r.error = result.error;
        return r;
    }
    if (to == To::pdf && !book.write(file, r.error)) return r;
    if (!file.commit(r.error)) return r;
    r.ok = true;
    r.form = result.form;
    r.notes = result.notes;
    r.bytes = testing_support::slurp(out);
    return r;
}

}  // namespace

TEST(PreviewOneThread, TheSameBytesAsTheThreadsInEveryFormAndOutput) {
    const testing_support::TempFolder folder("dotw-one-thread");
    ASSERT_TRUE(folder.ok());
    const Case cases[] = {{"1-bit", PixelForm::bilevel, false},
                          {"1-bit over a base", PixelForm::bilevel, true},
                          {"grey over a base", PixelForm::grey, true},
                          {"RGBA", PixelForm::rgba, false},
                          {"colour over a base", PixelForm::rgb, true}};
    const struct {
        To to;
        const char* name;
    } outputs[] = {{To::png, "PNG"}, {To::tiff, "TIFF"}, {To::pdf, "PDF page"}};
    for (const Case& c : cases)
        for (const auto& output : outputs) {
            const std::string what = std::string(c.what) + ", " + output.name;
            const Rendered threads = render(folder, c, output.to, How::threads);
            ASSERT_TRUE(threads.ok) << what << ": " << threads.error;
            EXPECT_EQ(threads.form, c.form) << what;
            EXPECT_EQ(threads.notes, "") << what;
            const Rendered here = render(folder, c, output.to, How::one_thread);
            ASSERT_TRUE(here.ok) << what << ": " << here.error;
            EXPECT_EQ(here.form, c.form) << what;
            EXPECT_EQ(here.notes, "") << what << ": asked for, nothing to note";
            EXPECT_TRUE(here.bytes == threads.bytes) << what << ": not the threads' bytes";
            EXPECT_GT(here.bytes.size(), 100u) << what;
        }
}

TEST(PreviewOneThread, APageRendersWhereTheSystemStartsNoThread) {
    const testing_support::TempFolder folder("dotw-one-thread");
    ASSERT_TRUE(folder.ok());
    for (const Case& c : {Case{"grey over a base", PixelForm::grey, true},
                          Case{"RGBA", PixelForm::rgba, false}}) {
        const Rendered threads = render(folder, c, To::png, How::threads);
        ASSERT_TRUE(threads.ok) << c.what << ": " << threads.error;
        const Rendered none = render(folder, c, To::png, How::none_start);
        ASSERT_TRUE(none.ok) << c.what << ": " << none.error;
        EXPECT_TRUE(none.bytes == threads.bytes) << c.what;
        EXPECT_EQ(none.notes,
                  "composited on one thread: the system would start none for the page (no thread "
                  "for this test: Resource temporarily unavailable)\n")
            << c.what;
    }
}
