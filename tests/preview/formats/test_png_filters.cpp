// The PNG writer's row filters and compression effort: each filter against PNG's own
// definitions, the choice of a filter per row, a band's first row, the choice of a band's
// level, and whole pages at every effort read back by libpng to the pixels given.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "files/byte_sink.hpp"
#include "formats/band_codec.hpp"
#include "formats/deflater.hpp"
#include "formats/pixel_form.hpp"
#include "formats/png_filters.hpp"
#include "support/png_fixtures.hpp"
#include "support/rng.hpp"

namespace {

using preview::Deflater;
using preview::Effort;
using preview::PixelForm;
using preview::RowFilter;

// ---- PNG's definitions, written out as the format describes them --------------------------

int reference_paeth(int a, int b, int c) {
    const int p = a + b - c;
    const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    if (pa <= pb && pa <= pc) return a;
    if (pb <= pc) return b;
    return c;
}

// `row` filtered with `type`; `above` null stands for a row of zeros (only for None and Sub,
// where it is not read).
std::vector<std::uint8_t> reference_filter(int type, const std::vector<std::uint8_t>& row,
                                           const std::vector<std::uint8_t>* above, int bpp) {
    std::vector<std::uint8_t> out(row.size());
    for (std::size_t i = 0; i < row.size(); ++i) {
        const int x = row[i];
        const int a = i >= std::size_t(bpp) ? row[i - std::size_t(bpp)] : 0;
        const int b = above ? (*above)[i] : 0;
        const int c = above && i >= std::size_t(bpp) ? (*above)[i - std::size_t(bpp)] : 0;
        const int predicted = type == 0   ? 0
                              : type == 1 ? a
                              : type == 2 ? b
                              : type == 3 ? (a + b) / 2
                                          : reference_paeth(a, b, c);
        out[i] = std::uint8_t(x - predicted);
    }
    return out;
}

std::uint64_t reference_cost(const std::vector<std::uint8_t>& filtered) {
    std::uint64_t sum = 0;
    for (const std::uint8_t v : filtered) sum += std::uint64_t(std::abs(int(std::int8_t(v))));
    return sum;
}

// Rows of several kinds, each for every bytes-per-pixel: noise, a ramp, one value, few
// values (where Paeth's neighbours tie often) and runs.
std::vector<std::uint8_t> row_of(int kind, std::size_t size, testing_support::Rng& rng) {
    std::vector<std::uint8_t> row(size);
    for (std::size_t i = 0; i < size; ++i) {
        const std::uint8_t r = std::uint8_t(rng.next());
        row[i] = kind == 0   ? r
                 : kind == 1 ? std::uint8_t(i * 3 + (r & 1))
                 : kind == 2 ? std::uint8_t(200)
                 : kind == 3 ? std::uint8_t((r & 3) * 85)
                             : std::uint8_t((i / 37) * 50 + (r & 7 ? 0 : 1));
    }
    return row;
}

}  // namespace

TEST(RowFilters, PaethPredictsAsTheFormatSaysForEveryThreeBytes) {
    for (int a = 0; a < 256; ++a)
        for (int b = 0; b < 256; ++b)
            for (int c = 0; c < 256; ++c)
                if (preview::paeth_predictor(std::uint8_t(a), std::uint8_t(b), std::uint8_t(c)) !=
                    reference_paeth(a, b, c))
                    FAIL() << "a " << a << " b " << b << " c " << c;
}

// Each filter on rows of every kind and width (shorter and longer than the sixteen bytes
// done at once), against the format's definition, and undone back to the row.
TEST(RowFilters, EachFilterIsTheFormatsAndUndoesToTheRow) {
    testing_support::Rng rng(29);
    for (const int bpp : {1, 2, 3, 4})
        for (const std::size_t size : {std::size_t(1), std::size_t(3), std::size_t(17),
                                       std::size_t(64), std::size_t(301)})
            for (int kind = 0; kind < 5; ++kind) {
                const std::vector<std::uint8_t> above = row_of(kind, size, rng);
                const std::vector<std::uint8_t> row = row_of((kind + 1) % 5, size, rng);
                for (int type = 0; type < 5; ++type) {
                    SCOPED_TRACE("bpp " + std::to_string(bpp) + " size " + std::to_string(size) +
                                 " kind " + std::to_string(kind) + " filter " + std::to_string(type));
                    std::vector<std::uint8_t> out(size);
                    preview::filter_row(RowFilter(type), row.data(), above.data(), size, bpp, out.data());
                    EXPECT_EQ(out, reference_filter(type, row, &above, bpp));
                    ASSERT_TRUE(preview::unfilter_row(std::uint8_t(type), out.data(), above.data(), size, bpp));
                    EXPECT_EQ(out, row);
                }
            }
}

// The choice is the smallest sum of the filtered bytes read as signed, the first filter on a
// tie; each filter is chosen for a row made for it; without a row above, only None or Sub.
TEST(RowFilters, EachRowGetsTheFilterWithTheSmallestSum) {
    testing_support::Rng rng(7);
    const int bpp = 3;
    const std::size_t size = 3 * 97;
    std::vector<int> chosen(5, 0);
    auto check = [&](const std::vector<std::uint8_t>& row, const std::vector<std::uint8_t>* above) {
        std::vector<std::uint8_t> line(size + 1);
        preview::filter_line(preview::FilterChoice::per_row, row.data(), above ? above->data() : nullptr,
                             size, bpp, line.data());
        int best = 0;
        std::uint64_t best_cost = ~std::uint64_t(0), costs[5];
        preview::filter_costs(row.data(), above ? above->data() : nullptr, size, bpp, costs);
        for (int type = 0; type < (above ? 5 : 2); ++type) {
            const std::uint64_t cost = reference_cost(reference_filter(type, row, above, bpp));
            EXPECT_EQ(costs[type], cost) << "filter " << type;
            if (cost < best_cost) best_cost = cost, best = type;
        }
        EXPECT_EQ(int(line[0]), best);
        EXPECT_EQ(std::vector<std::uint8_t>(line.begin() + 1, line.end()),
                  reference_filter(best, row, above, bpp));
        ++chosen[std::size_t(line[0])];
    };
    for (int round = 0; round < 20; ++round) {
        const std::vector<std::uint8_t> above = row_of(0, size, rng);
        // A row made for each filter: its bytes exactly what the filter predicts, plus a
        // little noise.
        for (int type = 0; type < 5; ++type) {
            std::vector<std::uint8_t> row(size);
            for (std::size_t i = 0; i < size; ++i) {
                const int a = i >= bpp ? row[i - bpp] : 0, b = above[i], c = i >= bpp ? above[i - bpp] : 0;
                const int predicted = type == 0 ? 0 : type == 1 ? a : type == 2 ? b
                                    : type == 3 ? (a + b) / 2 : reference_paeth(a, b, c);
                row[i] = std::uint8_t(predicted + (type == 1 && i < bpp ? 90 : 0) +
                                      (rng.next() % 8 == 0 ? 1 : 0));
            }
            check(row, &above);
        }
        for (int kind = 0; kind < 5; ++kind) {
            check(row_of(kind, size, rng), &above);
            check(row_of(kind, size, rng), nullptr);
        }
    }
    for (int type = 0; type < 5; ++type) EXPECT_GT(chosen[std::size_t(type)], 0) << "filter " << type;
}

// The Paeth choice: Paeth for every row with a row above, whatever would weigh less (a row made
// for Up, or one of a single value); without one, None or Sub as the per-row choice weighs them.
TEST(RowFilters, ThePaethChoiceIsPaethBelowTheFirstRowAndTheLighterOfNoneAndSubOnIt) {
    testing_support::Rng rng(17);
    const int bpp = 3;
    const std::size_t size = 3 * 53;
    int first_none = 0, first_sub = 0;
    for (int round = 0; round < 10; ++round)
        for (int kind = 0; kind < 5; ++kind) {
            const std::vector<std::uint8_t> above = row_of(kind, size, rng);
            const std::vector<std::uint8_t> row = round % 2 ? above : row_of((kind + 2) % 5, size, rng);
            std::vector<std::uint8_t> line(size + 1), weighed(size + 1);
            preview::filter_line(preview::FilterChoice::paeth, row.data(), above.data(), size, bpp, line.data());
            EXPECT_EQ(int(line[0]), 4);
            EXPECT_EQ(std::vector<std::uint8_t>(line.begin() + 1, line.end()), reference_filter(4, row, &above, bpp));
            preview::filter_line(preview::FilterChoice::paeth, row.data(), nullptr, size, bpp, line.data());
            preview::filter_line(preview::FilterChoice::per_row, row.data(), nullptr, size, bpp, weighed.data());
            EXPECT_EQ(line, weighed);
            ++(line[0] == 0 ? first_none : first_sub);
        }
    EXPECT_GT(first_none, 0);
    EXPECT_GT(first_sub, 0);
}

// The Paeth filter on every left, upper and upper-left byte there is (sixteen at a time where the build
// can): a pixel of 65536 bytes, so that each byte of the second pixel has its own a, b and c.
TEST(RowFilters, ThePaethFilterOfARowPredictsAsTheFormatSaysForEveryThreeBytes) {
    const std::size_t n = 65536;
    std::vector<std::uint8_t> row(2 * n, 0), above(2 * n), out(2 * n);
    std::size_t wrong = 0;
    for (int c = 0; c < 256; ++c) {
        for (std::size_t k = 0; k < n; ++k) {
            row[k] = std::uint8_t(k >> 8);  // a
            above[k] = std::uint8_t(c);
            above[n + k] = std::uint8_t(k);  // b
        }
        preview::filter_row(RowFilter::paeth, row.data(), above.data(), 2 * n, int(n), out.data());
        for (std::size_t k = 0; k < n; ++k)
            wrong += out[n + k] != std::uint8_t(-reference_paeth(int(k >> 8), int(k & 255), c));
    }
    EXPECT_EQ(wrong, 0u);
}

TEST(RowFilters, ARowWithoutTheRowAboveRefusesTheFiltersThatNeedIt) {
    std::vector<std::uint8_t> row(12, 5);
    for (std::uint8_t type : {2, 3, 4}) EXPECT_FALSE(preview::unfilter_row(type, row.data(), nullptr, 12, 3));
    EXPECT_FALSE(preview::unfilter_row(5, row.data(), row.data(), 12, 3));
    EXPECT_TRUE(preview::unfilter_row(1, row.data(), nullptr, 12, 3));
}

// ---- the level of a band ------------------------------------------------------------------

namespace {

std::vector<std::uint8_t> band_bytes(double flat_share, std::size_t size, testing_support::Rng& rng) {
    std::vector<std::uint8_t> bytes(size, 0);
    for (std::size_t i = std::size_t(double(size) * flat_share); i < size; ++i)
        bytes[i] = std::uint8_t(rng.next());
    return bytes;
}

// zlib's raw deflate of `bytes` at `level` and `mem_level`, ended by a sync flush: a piece of
// a stream.
std::vector<std::uint8_t> zlib_piece(const std::vector<std::uint8_t>& bytes, int level, int mem_level = 8) {
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, -15, mem_level, Z_DEFAULT_STRATEGY), Z_OK);
    std::vector<std::uint8_t> out(deflateBound(&z, uLong(bytes.size())) + 64);
    z.next_in = const_cast<Bytef*>(bytes.data());
    z.avail_in = uInt(bytes.size());
    z.next_out = out.data();
    z.avail_out = uInt(out.size());
    EXPECT_EQ(deflate(&z, Z_SYNC_FLUSH), Z_OK);
    out.resize(out.size() - z.avail_out);
    deflateEnd(&z);
    return out;
}

std::vector<std::uint8_t> deflated(Effort effort, const std::vector<std::uint8_t>& bytes) {
    Deflater deflater(effort);
    preview::EncodedBand band;
    deflater.begin(band, Deflater::Form::piece);
    deflater.add(bytes.data(), bytes.size());
    deflater.end();
    std::vector<std::uint8_t> back;
    EXPECT_TRUE(preview::inflate_band(band, Deflater::Form::piece, back));
    EXPECT_EQ(back, bytes);
    return band.bytes;
}

}  // namespace

// A band mostly of one value gets zlib's level 5 with memLevel 6 (level 9 at --effort small);
// noise, and a band only half flat, the quick level (6 at small): the same bytes zlib makes at
// those levels (for the quick level, in builds without ISA-L).
TEST(BandLevel, ABandMostlyOfOneValueGetsTheThoroughLevelAndNoiseTheQuickOne) {
    testing_support::Rng rng(3);
    struct Case {
        double flat;
        bool thorough;
    };
    for (const Case c : {Case{1.0, true}, Case{0.8, true}, Case{0.5, false}, Case{0.0, false}}) {
        SCOPED_TRACE("flat share " + std::to_string(c.flat));
        const std::vector<std::uint8_t> bytes = band_bytes(c.flat, 64 * 3000, rng);
        EXPECT_EQ(preview::worth_thorough_level(bytes.data(), bytes.size()), c.thorough);
        const std::vector<std::uint8_t> standard = deflated(Effort::standard, bytes);
        if (c.thorough) {
            EXPECT_EQ(standard, zlib_piece(bytes, 5, 6));
            // memLevel 6, not zlib's default (the hash and the blocks are smaller; a band of one
            // value deflates alike at both).
            if (c.flat < 1.0) {
                EXPECT_NE(standard, zlib_piece(bytes, 5));
            }
            EXPECT_EQ(deflated(Effort::small, bytes), zlib_piece(bytes, 9));
        } else {
            EXPECT_NE(standard, zlib_piece(bytes, 5, 6));
#ifndef DOTW_HAVE_ISAL
            EXPECT_EQ(standard, zlib_piece(bytes, 1));
#endif
            EXPECT_EQ(deflated(Effort::small, bytes), zlib_piece(bytes, 6));
        }
        // --effort fast: the quick level whatever the band holds.
        if (c.thorough) {
            EXPECT_NE(deflated(Effort::fast, bytes), zlib_piece(bytes, 5, 6));
        }
#ifndef DOTW_HAVE_ISAL
        EXPECT_EQ(deflated(Effort::fast, bytes), zlib_piece(bytes, 1));
#endif
    }
    EXPECT_FALSE(preview::worth_thorough_level(nullptr, 0));
}

// A TIFF strip mostly of one value gets zlib's level 6 with its default memLevel (its rows are
// not filtered), not PNG's level 5.
TEST(BandLevel, AThoroughTiffStripIsZlibsLevelSix) {
    testing_support::Rng rng(19);
    const std::vector<std::uint8_t> bytes = band_bytes(0.8, 64 * 3000, rng);
    ASSERT_TRUE(preview::worth_thorough_level(bytes.data(), bytes.size()));
    auto zlib_stream = [&](int level) {
        std::vector<std::uint8_t> out(compressBound(uLong(bytes.size())));
        uLongf size = uLongf(out.size());
        EXPECT_EQ(compress2(out.data(), &size, bytes.data(), uLong(bytes.size()), level), Z_OK);
        out.resize(size);
        return out;
    };
    Deflater deflater(Effort::standard);
    preview::EncodedBand strip;
    deflater.begin(strip, Deflater::Form::stream);
    deflater.add(bytes.data(), bytes.size());
    deflater.end();
    EXPECT_EQ(strip.bytes, zlib_stream(6));
    EXPECT_NE(strip.bytes, zlib_stream(5));
}

// A TIFF strip is a whole zlib stream at every effort and level: zlib alone reads it back.
TEST(BandLevel, EveryEffortMakesWholeStreamsForTiffStrips) {
    testing_support::Rng rng(13);
    for (const Effort effort : {Effort::fast, Effort::standard, Effort::small})
        for (const double flat : {1.0, 0.0}) {
            const std::vector<std::uint8_t> bytes = band_bytes(flat, 64 * 1000 + 7, rng);
            Deflater deflater(effort);
            preview::EncodedBand strip;
            deflater.begin(strip, Deflater::Form::stream);
            deflater.add(bytes.data(), bytes.size() / 2);
            deflater.add(bytes.data() + bytes.size() / 2, bytes.size() - bytes.size() / 2);
            deflater.end();
            std::vector<std::uint8_t> back(bytes.size() + 1);
            uLongf size = uLongf(back.size());
            ASSERT_EQ(uncompress(back.data(), &size, strip.bytes.data(), uLong(strip.bytes.size())), Z_OK)
                << "effort " << int(effort) << " flat " << flat;
            back.resize(size);
            EXPECT_EQ(back, bytes);
            EXPECT_EQ(strip.adler, adler32(adler32(0, nullptr, 0), bytes.data(), uInt(bytes.size())));
        }
}

// ---- whole pages ----------------------------------------------------------------------------

namespace {

class Bytes final : public preview::ByteSink {
   public:
    bool write(const void* data, std::size_t size, std::string&) override {
        const auto* p = static_cast<const std::uint8_t*>(data);
        bytes.insert(bytes.end(), p, p + size);
        return true;
    }
    std::string bytes;
};

// A page of B, G, R, A pixels in `form`: bands of flat paper, of noise, of a gradient, and
// of columns that repeat down the page (where Up would be best across a band's top edge).
std::vector<std::uint8_t> page_pixels(PixelForm form, int width, int height, testing_support::Rng& rng) {
    std::vector<std::uint8_t> bgra(std::size_t(width) * std::size_t(height) * 4u);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            std::uint8_t* p = &bgra[(std::size_t(y) * std::size_t(width) + std::size_t(x)) * 4u];
            const int band = (y / 64) % 4;
            const std::uint32_t r = rng.next();
            for (int c = 0; c < 3; ++c)
                p[c] = band == 0   ? std::uint8_t(255)
                       : band == 1 ? std::uint8_t(r >> (8 * c))
                       : band == 2 ? std::uint8_t(x / 3 + y / 5 + c * 40)
                                   : std::uint8_t((x * 37 + c * 11) % 256);
            p[3] = form == PixelForm::rgba ? std::uint8_t((x + y) % 256) : std::uint8_t(255);
            if (form == PixelForm::grey) p[1] = p[2] = p[0];
            if (form == PixelForm::bilevel) p[0] = p[1] = p[2] = p[0] < 128 ? 0 : 255;
        }
    return bgra;
}

// The raw (inflated) rows of one encoded band, each a filter byte and the filtered bytes.
std::vector<std::uint8_t> raw_of(const preview::EncodedBand& band) {
    std::vector<std::uint8_t> raw;
    EXPECT_TRUE(preview::inflate_band(band, Deflater::Form::piece, raw));
    return raw;
}

}  // namespace

// Every form at every effort, on a page of several bands (the last one short): libpng reads
// back the pixels given, and so does the writer's own decoding of each band alone; each band's
// first row uses no row outside the band; at --effort fast the rows are Up, a band's first
// Sub, as 1.3.0 wrote them; at the default effort the rows below a band's first are Paeth.
TEST(PngEffort, EveryEffortWritesThePagesPixelsInBandsThatStandAlone) {
    const int width = 203, height = 64 * 5 + 17;
    testing_support::Rng rng(11);
    for (const PixelForm form : {PixelForm::bilevel, PixelForm::grey, PixelForm::rgb, PixelForm::rgba})
        for (const Effort effort : {Effort::fast, Effort::standard, Effort::small}) {
            SCOPED_TRACE("form " + std::to_string(int(form)) + " effort " + std::to_string(int(effort)));
            const std::vector<std::uint8_t> pixels = page_pixels(form, width, height, rng);
            preview::PageLayout layout;
            layout.width = width;
            layout.height = height;
            layout.resolution = {300, 300};
            Bytes file;
            const auto codec = preview::make_png_codec(width);
        const auto assembler = preview::make_png_assembler(file, layout);
            std::string error;
            ASSERT_TRUE(assembler->begin(form, error)) << error;
            Deflater deflater(effort);
            std::vector<int> filters_used(5, 0);
            for (int y = 0; y < height; y += 64) {
                const int rows = std::min(64, height - y);
                const std::uint8_t* bgra = pixels.data() + std::size_t(y) * std::size_t(width) * 4u;
                std::vector<std::uint8_t> packed;
                if (form == PixelForm::bilevel) {
                    ASSERT_TRUE(preview::pack_bilevel(bgra, width, rows, packed));
                }
                preview::EncodedBand band;
                codec->encode(deflater, form, preview::Band{bgra, packed.data(), rows}, band);
                // Filters: the first row None or Sub, and Up, Sub at fast (None for 1 bit).
                const std::vector<std::uint8_t> raw = raw_of(band);
                const std::size_t line = raw.size() / std::size_t(rows);
                for (int r = 0; r < rows; ++r) {
                    const int type = raw[std::size_t(r) * line];
                    ASSERT_LT(type, 5);
                    ++filters_used[std::size_t(type)];
                    if (r == 0) {
                        EXPECT_LE(type, 1) << "band at row " << y;
                    }
                    if (effort == Effort::fast) {
                        EXPECT_EQ(type, form == PixelForm::bilevel ? 0 : r == 0 ? 1 : 2);
                    }
                    if (effort == Effort::standard && form != PixelForm::bilevel && r > 0) {
                        EXPECT_EQ(type, 4) << "band at row " << y << " row " << r;
                    }
                }
                // The band decodes alone.
                std::vector<std::uint8_t> back(std::size_t(width) * std::size_t(rows) * 4u);
                ASSERT_TRUE(codec->decode(form, band, rows, back.data()));
                for (std::size_t i = 0; i < back.size(); ++i)
                    if (back[i] != bgra[i] && !(form != PixelForm::rgba && i % 4 == 3)) {
                        ADD_FAILURE() << "band at row " << y << ": byte " << i;
                        break;
                    }
                ASSERT_TRUE(assembler->add(band, rows, error)) << error;
            }
            ASSERT_TRUE(assembler->finish(error)) << error;
            if (effort != Effort::fast && form != PixelForm::bilevel) {
                EXPECT_GT(filters_used[3] + filters_used[4], 0) << "Average or Paeth never chosen";
            }
            const testing_support::PngFacts read = testing_support::read_png_data(file.bytes);
            ASSERT_TRUE(read.ok) << read.error;
            ASSERT_EQ(read.picture.width, width);
            ASSERT_EQ(read.picture.height, height);
            std::size_t wrong = 0;
            for (std::size_t i = 0; i < pixels.size(); i += 4) {
                const std::uint8_t* want = &pixels[i];
                const std::uint8_t* got = &read.picture.rgba[i];
                wrong += got[0] != want[2] || got[1] != want[1] || got[2] != want[0] ||
                         got[3] != (form == PixelForm::rgba ? want[3] : 255);
            }
            EXPECT_EQ(wrong, 0u);
        }
}

// Smaller with more effort on a page that compresses well.
TEST(PngEffort, MoreEffortMakesASmallerFileOfAFlatPage) {
    const int width = 300, height = 64 * 4;
    testing_support::Rng rng(5);
    std::vector<std::uint8_t> pixels(std::size_t(width) * height * 4u);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            std::uint8_t* p = &pixels[(std::size_t(y) * width + std::size_t(x)) * 4u];
            p[0] = p[1] = p[2] = (x / 20 + y / 20) % 2 ? 255 : std::uint8_t(x);
            p[3] = 255;
        }
    std::vector<std::size_t> sizes;
    for (const Effort effort : {Effort::fast, Effort::standard, Effort::small}) {
        preview::PageLayout layout;
        layout.width = width;
        layout.height = height;
        layout.resolution = {300, 300};
        Bytes file;
        const auto codec = preview::make_png_codec(width);
        const auto assembler = preview::make_png_assembler(file, layout);
        std::string error;
        ASSERT_TRUE(assembler->begin(PixelForm::grey, error));
        Deflater deflater(effort);
        for (int y = 0; y < height; y += 64) {
            preview::EncodedBand band;
            codec->encode(deflater, PixelForm::grey,
                           preview::Band{pixels.data() + std::size_t(y) * width * 4u, nullptr, 64}, band);
            ASSERT_TRUE(assembler->add(band, 64, error));
        }
        ASSERT_TRUE(assembler->finish(error));
        sizes.push_back(file.bytes.size());
    }
    EXPECT_LT(sizes[1], sizes[0]);
    EXPECT_LE(sizes[2], sizes[1]);
}
