// The output formats' records (formats/output_format.hpp) and the two halves of each format:
// names and extensions found as the command line asks for them, every codec's bands read back
// as their pixels in every form the format holds, codecs that name the same encoding making
// the same bytes (a page going to two files is encoded once), and the PNG assembler's file
// read by libpng as the pixels it was given.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "files/byte_sink.hpp"
#include "formats/band_codec.hpp"
#include "formats/output_format.hpp"
#include "formats/pdf_writer.hpp"
#include "support/png_fixtures.hpp"
#include "support/rng.hpp"

namespace {

using preview::PixelForm;

constexpr PixelForm kForms[] = {PixelForm::bilevel, PixelForm::grey, PixelForm::rgb, PixelForm::rgba};

// A band of `rows` rows of B, G, R, A in exactly `form`: black and white, grey, colour, or
// colour with alpha.
std::vector<std::uint8_t> band_in(PixelForm form, int width, int rows, std::uint64_t seed) {
    testing_support::Rng rng(seed);
    std::vector<std::uint8_t> bgra(std::size_t(width) * std::size_t(rows) * 4u);
    for (std::size_t i = 0; i < bgra.size(); i += 4) {
        const std::uint8_t v = form == PixelForm::bilevel ? (rng.chance(50) ? 255 : 0) : rng.byte();
        bgra[i] = bgra[i + 1] = bgra[i + 2] = v;
        if (form == PixelForm::rgb || form == PixelForm::rgba) bgra[i + 1] = rng.byte(), bgra[i + 2] = rng.byte();
        bgra[i + 3] = form == PixelForm::rgba ? rng.byte() : 255;
    }
    return bgra;
}

preview::EncodedBand encoded(const preview::BandCodec& codec, PixelForm form,
                             const std::vector<std::uint8_t>& bgra, int width, int rows) {
    std::vector<std::uint8_t> packed;
    if (form == PixelForm::bilevel) {
        EXPECT_TRUE(preview::pack_bilevel(bgra.data(), width, rows, packed));
    }
    preview::Deflater deflater;
    preview::EncodedBand out;
    codec.encode(deflater, form, {bgra.data(), packed.empty() ? nullptr : packed.data(), rows}, out);
    return out;
}

TEST(FormatTable, NamesAndExtensionsFindTheirFormat) {
    std::set<std::string> extensions;
    for (const preview::FormatRecord& r : preview::output_formats()) {
        EXPECT_EQ(&preview::format_record(r.format), &r) << r.name;
        ASSERT_FALSE(r.extensions.empty()) << r.name;
        for (const std::string& e : r.extensions) {
            EXPECT_TRUE(extensions.insert(e).second) << e << " claimed twice";
            EXPECT_EQ(preview::format_of_extension(e), &r) << e;
            std::string upper = e;
            for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
            EXPECT_EQ(preview::format_of_extension(upper), &r) << upper;
        }
        EXPECT_EQ(preview::format_named(r.name), &r) << r.name;
        for (const std::string& w : r.also_called) EXPECT_EQ(preview::format_named(w), &r) << w;
        EXPECT_EQ(r.forms.size(), 4u) << r.name << " holds every form the pages come in";
    }
    struct Case {
        const char* word;
        const char* format;  // null: none
    };
    for (const Case& c : {Case{"PNG", "png"}, Case{"Tif", "tiff"}, Case{"TIFF", "tiff"},
                          Case{"jpeg", nullptr}, Case{"", nullptr}, Case{".png", nullptr}}) {
        const preview::FormatRecord* r = preview::format_named(c.word);
        EXPECT_EQ(r ? std::string(r->name) : std::string("none"), c.format ? c.format : "none") << c.word;
    }
    EXPECT_EQ(preview::format_of_extension(".jpg"), nullptr);
    EXPECT_EQ(preview::format_of_extension("png"), nullptr) << "an extension has its dot";
    EXPECT_EQ(preview::format_record(preview::OutputFormat::tiff).extensions.front(), ".tif");
    EXPECT_EQ(preview::format_record(preview::OutputFormat::tiff).compressions.size(), 4u);
    EXPECT_TRUE(preview::format_record(preview::OutputFormat::png).compressions.empty());
}

// Every format's codec (and the PDF page's) gives back the pixels of a band in every form,
// the band's last rows short of a full band and its width not a multiple of 8.
TEST(FormatTable, EveryCodecReadsBackItsBandsInEveryForm) {
    const int width = 37, rows = 21;
    preview::PageLayout page;
    page.width = width;
    page.height = 200;
    struct Codec {
        std::string what;
        std::unique_ptr<preview::BandCodec> codec;
    };
    std::vector<Codec> codecs;
    for (const preview::FormatRecord& r : preview::output_formats()) {
        codecs.push_back({r.name, r.make_codec(page)});
        for (preview::TiffCompression c : r.compressions) {
            preview::PageLayout p = page;
            p.compression = c;
            codecs.push_back({std::string(r.name) + ", " + preview::describe(c), r.make_codec(p)});
        }
    }
    codecs.push_back({"PDF page", preview::make_pdf_page_codec(width)});
    for (const Codec& c : codecs)
        for (PixelForm form : kForms) {
            const std::vector<std::uint8_t> bgra = band_in(form, width, rows, 7);
            const preview::EncodedBand band = encoded(*c.codec, form, bgra, width, rows);
            std::vector<std::uint8_t> back(bgra.size());
            ASSERT_TRUE(c.codec->decode(form, band, rows, back.data())) << c.what << ", " << describe(form);
            if (c.what == "PDF page" && form == PixelForm::rgba) {
                // Paper has no alpha: the page over white.
                for (std::size_t i = 0; i < bgra.size(); i += 4)
                    for (int k = 0; k < 3; ++k)
                        ASSERT_EQ(back[i + std::size_t(k)], preview::over_white(bgra[i + std::size_t(k)], bgra[i + 3]));
            } else {
                EXPECT_TRUE(back == bgra) << c.what << ", " << describe(form);
            }
            // Bytes that are not the codec's are refused, not read as something.
            preview::EncodedBand cut = band;
            cut.bytes.resize(cut.bytes.size() / 2);
            EXPECT_FALSE(c.codec->decode(form, cut, rows, back.data())) << c.what << ", " << describe(form);
        }
}

// Two codecs that name the same encoding of a form make the same bytes of a band in it; the
// PNG file and the PDF page share their grey and RGB bands, a TIFF file and the PDF page their
// 1-bit ones, and nothing else.
TEST(FormatTable, CodecsThatNameOneEncodingMakeTheSameBytes) {
    const int width = 45, rows = 64;
    preview::PageLayout page;
    page.width = width;
    page.height = 64;
    const auto png = preview::make_png_codec(width);
    const auto tiff = preview::make_tiff_codec(page);
    const auto pdf = preview::make_pdf_page_codec(width);
    struct Pair {
        const preview::BandCodec* a;
        const preview::BandCodec* b;
        const char* what;
        std::set<PixelForm> shared;
    };
    for (const Pair& p : {Pair{png.get(), pdf.get(), "PNG and PDF", {PixelForm::grey, PixelForm::rgb}},
                          Pair{tiff.get(), pdf.get(), "TIFF and PDF", {PixelForm::bilevel}},
                          Pair{png.get(), tiff.get(), "PNG and TIFF", {}}}) {
        for (PixelForm form : kForms) {
            const bool same = p.a->encoding(form) == p.b->encoding(form);
            EXPECT_EQ(same, p.shared.count(form) == 1) << p.what << ", " << describe(form);
            if (!same) continue;
            const std::vector<std::uint8_t> bgra = band_in(form, width, rows, 11);
            const preview::EncodedBand x = encoded(*p.a, form, bgra, width, rows);
            const preview::EncodedBand y = encoded(*p.b, form, bgra, width, rows);
            EXPECT_TRUE(x.bytes == y.bytes && x.adler == y.adler && x.raw_size == y.raw_size)
                << p.what << ", " << describe(form);
        }
    }
}

class MemorySink final : public preview::ByteSink {
   public:
    bool write(const void* data, std::size_t size, std::string&) override {
        bytes.append(static_cast<const char*>(data), size);
        return true;
    }
    std::string bytes;
};

// The PNG codec's bands, put together by the PNG assembler band after band, are a file that
// libpng reads as the pixels, in the form's colour type and depth, at the page's resolution.
TEST(FormatTable, ThePngAssemblerJoinsTheCodecsBandsIntoOneFile) {
    const int width = 23, height = 150;  // three bands, the last short
    for (PixelForm form : kForms) {
        const std::vector<std::uint8_t> bgra = band_in(form, width, height, 3);
        preview::PageLayout page;
        page.width = width;
        page.height = height;
        page.resolution = {300, 150};
        MemorySink sink;
        const auto codec = preview::make_png_codec(width);
        const auto file = preview::make_png_assembler(sink, page);
        std::string error;
        ASSERT_TRUE(file->begin(form, error)) << error;
        for (int y = 0; y < height; y += 64) {
            const int rows = std::min(64, height - y);
            const std::vector<std::uint8_t> part(bgra.begin() + std::ptrdiff_t(y) * width * 4,
                                                 bgra.begin() + std::ptrdiff_t(y + rows) * width * 4);
            ASSERT_TRUE(file->add(encoded(*codec, form, part, width, rows), rows, error)) << error;
        }
        ASSERT_TRUE(file->finish(error)) << error;
        const testing_support::PngFacts got = testing_support::read_png_data(sink.bytes);
        ASSERT_TRUE(got.ok) << got.error;
        EXPECT_EQ(got.bit_depth, form == PixelForm::bilevel ? 1 : 8) << describe(form);
        EXPECT_EQ(got.colour_type, form == PixelForm::rgba ? 6 : form == PixelForm::rgb ? 2 : 0)
            << describe(form);
        EXPECT_EQ(got.ppm_x, 11811u);
        EXPECT_EQ(got.ppm_y, 5906u);
        ASSERT_EQ(got.picture.rgba.size(), bgra.size());
        for (std::size_t i = 0; i < bgra.size(); i += 4)
            ASSERT_TRUE(got.picture.rgba[i] == bgra[i + 2] && got.picture.rgba[i + 1] == bgra[i + 1] &&
                        got.picture.rgba[i + 2] == bgra[i] && got.picture.rgba[i + 3] == bgra[i + 3])
                << describe(form) << " at pixel " << i / 4;
    }
}

}  // namespace
