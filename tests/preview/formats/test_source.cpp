// Where the readers' bytes come from (formats/source.hpp) and the table that tells a picture's
// format from its first bytes (formats/loaders.hpp): every reader reads the same rows from
// bytes in memory as from its file, a Source hands out every byte once however the reads fall
// on its buffer, and the first bytes name the format or the refusal.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "command_line/page_files.hpp"
#include "formats/loaders.hpp"
#include "formats/picture.hpp"
#include "formats/png_reader.hpp"
#include "formats/source.hpp"
#include "support/jpeg_fixtures.hpp"
#include "support/png_fixtures.hpp"
#include "support/tiff_fixtures.hpp"
#include "support/temp_folder.hpp"

namespace {

using preview::Source;
using testing_support::Picture;

class SourceTest : public testing::Test {
   protected:
    void SetUp() override { ASSERT_TRUE(folder_.ok()); }
    std::string path(const std::string& name) const { return folder_.path(name); }

    testing_support::TempFolder folder_{"dotw-source"};
    std::string dir_ = folder_.path();
};

// A picture read whole, 16 rows a call, as the tool reads it.
struct Rows {
    bool ok = false;
    std::string error, warning;
    int width = 0, height = 0;
    std::vector<std::uint8_t> bgra;
};

Rows read_all(std::unique_ptr<preview::PictureReader> reader, std::string error) {
    Rows r;
    r.error = error;
    if (!reader) return r;
    r.width = reader->width();
    r.height = reader->height();
    r.warning = reader->warning();
    const std::size_t row = std::size_t(r.width) * 4;
    r.bgra.resize(row * std::size_t(r.height));
    for (int y = 0; y < r.height; y += 16)
        if (!reader->read_rows(&r.bgra[std::size_t(y) * row], std::min(16, r.height - y), row,
                               r.error))
            return r;
    std::string finish_warning;
    r.ok = reader->finish(r.error, finish_warning);
    return r;
}

std::vector<std::uint8_t> bytes_of(const std::string& file) {
    const std::string s = testing_support::slurp(file);
    return std::vector<std::uint8_t>(s.begin(), s.end());
}

// Bytes without a period, so that a byte read twice or skipped shows.
std::vector<std::uint8_t> pattern(std::size_t n) {
    std::vector<std::uint8_t> v(n);
    std::uint32_t x = 12345;
    for (auto& b : v) {
        x = x * 1103515245u + 12345u;
        b = std::uint8_t(x >> 23);
    }
    return v;
}

// A pipe holding `bytes` (fewer than its capacity), its writing end closed: a stream.
int pipe_of(const std::vector<std::uint8_t>& bytes) {
    int fds[2];
    if (::pipe(fds) != 0) return -1;
    const ssize_t n = ::write(fds[1], bytes.data(), bytes.size());
    ::close(fds[1]);
    if (n != ssize_t(bytes.size())) {
        ::close(fds[0]);
        return -1;
    }
    return fds[0];
}

// ---- Every reader from memory

struct Fixture {
    const char* name;
    std::function<void(const std::string& file)> write;
    int page = 0;
    preview::PngDecoder decoder = preview::PngDecoder::fastest;
};

std::vector<Fixture> fixtures() {
    using namespace testing_support;
    const Picture p = noise(97, 61, 7);
    const Picture q = noise(97, 61, 8);
    auto png = [p](PngForm form) {
        return [p, form](const std::string& f) { write_png(f, p, form, 11811); };
    };
    auto jpeg = [p](std::function<std::string(std::string)> change, JpegForm form) {
        return [p, change, form](const std::string& f) { spill(f, change(jpeg_bytes(p, form))); };
    };
    auto same = [](std::string s) { return s; };
    auto tiff = [p](TiffForm form) {
        return [p, form](const std::string& f) { write_tiff(f, p, form); };
    };
    return {
        {"PNG 8-bit RGBA (the tool's own IDAT reader where built)", png(PngForm::rgba8)},
        {"PNG 8-bit RGBA through libpng", png(PngForm::rgba8), 0, preview::PngDecoder::libpng},
        {"PNG 16-bit grey and alpha", png(PngForm::grey16_alpha)},
        {"PNG palette", png(PngForm::palette)},
        {"PNG palette with transparency, page 2 asked for", png(PngForm::palette_trns), 2},
        {"PNG interlaced grey", png(PngForm::interlaced_grey)},
        {"JPEG grey", jpeg(same, JpegForm::grey)},
        {"JPEG YCbCr", jpeg(same, JpegForm::baseline)},
        {"JPEG progressive", jpeg(same, JpegForm::progressive)},
        {"JPEG with restart markers", jpeg(same, JpegForm::restarts)},
        {"JPEG turned (orientation 6)",
         jpeg([](std::string j) { return with_segment(j, app1(exif_payload(6))); },
              JpegForm::baseline)},
        {"TIFF Deflate strips", tiff(TiffForm::rgba_deflate)},
        {"TIFF LZW strips", tiff(TiffForm::rgb_lzw)},
        {"TIFF tiles", tiff(TiffForm::tiled_rgba)},
        {"TIFF Group 4", tiff(TiffForm::bilevel_g4)},
        {"TIFF 16-bit RGBA", tiff(TiffForm::rgba16)},
        {"TIFF JPEG strips",
         [p](const std::string& f) {
             SampleTiff s;
             s.width = std::uint32_t(p.width), s.height = std::uint32_t(p.height);
             s.samples = 3, s.photometric = PHOTOMETRIC_RGB, s.compression = COMPRESSION_JPEG;
             s.rows_per_strip = 16;
             for (std::size_t i = 0; i < p.rgba.size(); i += 4)
                 s.rows.insert(s.rows.end(), &p.rgba[i], &p.rgba[i + 3]);
             write_sample_tiff(f, s);
         }},
        {"TIFF turned (orientation 8)",
         [p](const std::string& f) {
             TiffPage page;
             page.orientation = ORIENTATION_LEFTBOT;
             write_tiff(f, p, TiffForm::rgba_deflate, page);
         }},
        {"TIFF of three pages, page 2",
         [p, q](const std::string& f) {
             write_tiff_pages(f, {q, p, q}, TiffForm::rgb_lzw);
         },
         2},
    };
}

TEST_F(SourceTest, EveryReaderGivesTheSameRowsFromMemoryAsFromItsFile) {
    for (const Fixture& fixture : fixtures()) {
        SCOPED_TRACE(fixture.name);
        const std::string file = path("picture");
        fixture.write(file);
        preview::ReadOptions options;
        options.page = fixture.page;
        auto open = [&](std::unique_ptr<Source> source, std::string& error) {
            if (fixture.decoder == preview::PngDecoder::libpng)
                return preview::open_png(std::move(source), options, error, fixture.decoder);
            return preview::open_picture(std::move(source), error, options);
        };
        std::string error;
        auto file_reader = open(Source::open(file, error), error);
        const Rows from_file = read_all(std::move(file_reader), error);
        ASSERT_TRUE(from_file.ok) << from_file.error;
        ASSERT_EQ(from_file.width * from_file.height, 97 * 61);
        const std::vector<std::uint8_t> bytes = bytes_of(file);
        // Memory in one window, and in windows far smaller than the file; the file so too.
        struct Way {
            const char* name;
            std::function<std::unique_ptr<Source>()> make;
        };
        const Way ways[] = {
            {"memory", [&] { return Source::from_memory(bytes.data(), bytes.size(), file); }},
            {"memory, 509-byte windows",
             [&] { return Source::from_memory(bytes.data(), bytes.size(), file, 509); }},
            {"bytes kept by the source, 4096-byte windows",
             [&] { return Source::from_bytes(bytes, file, 4096); }},
            {"file, 509-byte buffer",
             [&] {
                 std::string e;
                 return Source::open(file, e, 509);
             }},
        };
        for (const Way& way : ways) {
            SCOPED_TRACE(way.name);
            std::string e;
            auto reader = open(way.make(), e);
            const Rows r = read_all(std::move(reader), e);
            EXPECT_TRUE(r.ok) << r.error;
            EXPECT_EQ(r.width, from_file.width);
            EXPECT_EQ(r.height, from_file.height);
            EXPECT_EQ(r.warning, from_file.warning);
            EXPECT_TRUE(r.bgra == from_file.bgra) << "the rows differ";
        }
    }
}

// A cut file says how far it got in the same words, from memory as from the file: the byte
// count a reader reports is the source's, not the file's. libtiff's words are about the file
// read, never one read before it on the same thread.
TEST_F(SourceTest, ACutPictureIsRefusedInTheSameWordsFromMemory) {
    using namespace testing_support;
    const Picture p = noise(64, 64, 3);
    {
        // A sound page of uncompressed grey strips, about which libtiff says a word the reader
        // does not take (it has no predictor to be asked of).
        write_tiff(path("earlier.tif"), p, TiffForm::grey);
        std::string error;
        auto reader = preview::open_picture(path("earlier.tif"), error);
        ASSERT_TRUE(read_all(std::move(reader), error).ok) << error;
    }
    write_png(path("whole.png"), p);
    spill(path("whole.jpg"), jpeg_bytes(p, JpegForm::baseline));
    write_tiff(path("whole.tif"), p, TiffForm::rgba_deflate);
    for (const char* name : {"whole.png", "whole.jpg", "whole.tif"}) {
        SCOPED_TRACE(name);
        std::string bytes = slurp(path(name));
        bytes.resize(bytes.size() * 2 / 3);
        spill(path("cut"), bytes);
        std::string from_file, from_memory;
        auto file_reader = preview::open_picture(path("cut"), from_file);
        const Rows a = read_all(std::move(file_reader), from_file);
        auto memory_reader = preview::open_picture(
            Source::from_memory(bytes.data(), bytes.size(), path("cut"), 1000), from_memory);
        const Rows b = read_all(std::move(memory_reader), from_memory);
        EXPECT_FALSE(a.ok);
        EXPECT_FALSE(a.error.empty());
        EXPECT_EQ(b.error, a.error);
        EXPECT_EQ(a.error.find("earlier"), std::string::npos) << a.error;
    }
}

// ---- Refills

// Every way of reading in order (copies of every size around the buffer's, windows lent, the
// two mixed) hands out each byte once, in order, and then nothing; reading at offsets, where
// the source can, gives the bytes there whatever was read in order.
TEST_F(SourceTest, ReadsAcrossTheBufferHandOutEveryByteOnce) {
    constexpr std::size_t kBuffer = 7;
    const std::vector<std::uint8_t> bytes = pattern(1000);
    testing_support::spill(path("bytes"), std::string(bytes.begin(), bytes.end()));
    struct Kind {
        const char* name;
        std::function<std::unique_ptr<Source>()> make;
        bool seekable;
    };
    const Kind kinds[] = {
        {"memory", [&] { return Source::from_memory(bytes.data(), bytes.size(), "m", kBuffer); },
         true},
        {"file",
         [&] {
             std::string e;
             return Source::open(path("bytes"), e, kBuffer);
         },
         true},
        {"pipe",
         [&] {
             std::string e;
             return Source::from_descriptor(pipe_of(bytes), "p", e, kBuffer);
         },
         false},
    };
    // Sizes below, at and above the buffer's and the head's, and lent windows (0).
    const std::vector<std::vector<std::size_t>> plans = {
        {1}, {6}, {7}, {8}, {13}, {14}, {15}, {16}, {17}, {3, 0, 11}, {0}, {0, 7, 0, 1},
    };
    for (const Kind& kind : kinds) {
        for (const auto& plan : plans) {
            SCOPED_TRACE(std::string(kind.name) + ", plan starting " + std::to_string(plan[0]));
            std::unique_ptr<Source> s = kind.make();
            ASSERT_NE(s, nullptr);
            ASSERT_EQ(s->head_size(), Source::kHeadSize);
            EXPECT_EQ(std::memcmp(s->head(), bytes.data(), Source::kHeadSize), 0);
            std::vector<std::uint8_t> got;
            for (std::size_t step = 0; got.size() < bytes.size() + 1 && step < 5000; ++step) {
                const std::size_t want = plan[step % plan.size()];
                std::size_t n = 0;
                if (want == 0) {
                    const std::uint8_t* p = s->next(n);
                    EXPECT_LE(n, std::max(kBuffer, Source::kHeadSize));
                    got.insert(got.end(), p, p + n);
                } else {
                    std::vector<std::uint8_t> out(want);
                    n = s->read(out.data(), want);
                    got.insert(got.end(), out.begin(), out.begin() + std::ptrdiff_t(n));
                    if (n < want) {
                        EXPECT_EQ(got.size(), bytes.size()) << "short before the end";
                    }
                }
                if (n == 0) break;
                EXPECT_EQ(s->position(), got.size());
            }
            EXPECT_TRUE(got == bytes) << got.size() << " bytes handed out of " << bytes.size();
            EXPECT_EQ(s->failure(), 0);
            std::uint8_t more[4];
            EXPECT_EQ(s->read(more, 4), 0u);
            if (kind.seekable) {
                EXPECT_EQ(s->size(), bytes.size());
                std::uint8_t at[20];
                for (std::size_t offset :
                     {std::size_t(0), std::size_t(6), std::size_t(500), std::size_t(990)}) {
                    const std::size_t n = s->read_at(at, sizeof at, offset);
                    ASSERT_EQ(n, std::min(sizeof at, bytes.size() - offset));
                    EXPECT_EQ(std::memcmp(at, bytes.data() + offset, n), 0) << "at " << offset;
                }
                EXPECT_EQ(s->read_at(at, sizeof at, 1000), 0u);
            }
        }
    }
}

// A stream is copied whole, head included, once it must be read at offsets; only before it has
// been read past its head.
TEST_F(SourceTest, AStreamIsSpooledWholeToBeReadAtOffsets) {
    const std::vector<std::uint8_t> bytes = pattern(3000);
    std::string error;
    std::unique_ptr<Source> s = Source::from_descriptor(pipe_of(bytes), "-", error, 64);
    ASSERT_NE(s, nullptr) << error;
    EXPECT_EQ(s->kind(), Source::Kind::stream);
    EXPECT_FALSE(s->seekable());
    std::uint8_t at[100];
    EXPECT_EQ(s->read_at(at, sizeof at, 0), 0u);
    EXPECT_NE(s->failure(), 0);
    std::unique_ptr<Source> t = Source::from_descriptor(pipe_of(bytes), "-", error, 64);
    ASSERT_TRUE(t->make_seekable(error)) << error;
    EXPECT_EQ(t->kind(), Source::Kind::spooled);
    EXPECT_EQ(t->size(), bytes.size());
    for (std::size_t offset :
         {std::size_t(2950), std::size_t(0), std::size_t(63), std::size_t(1000)}) {
        ASSERT_EQ(t->read_at(at, sizeof at, offset), std::min(sizeof at, bytes.size() - offset));
        EXPECT_EQ(
            std::memcmp(at, bytes.data() + offset, std::min(sizeof at, bytes.size() - offset)), 0);
    }
    std::vector<std::uint8_t> all(4000);
    EXPECT_EQ(t->read(all.data(), all.size()), bytes.size());
    all.resize(bytes.size());
    EXPECT_TRUE(all == bytes);

    std::unique_ptr<Source> late = Source::from_descriptor(pipe_of(bytes), "-", error, 64);
    EXPECT_EQ(late->read(all.data(), 100), 100u);
    EXPECT_FALSE(late->make_seekable(error));
}

// ---- The first bytes

TEST_F(SourceTest, TheFirstBytesNameTheFormatOrTheRefusal) {
    const std::string png = testing_support::kSignature;
    struct Case {
        const char* name;
        std::string head;
        const char* format;  // nullptr: none
        const char* refusal;
    };
    const Case cases[] = {
        {"empty", "", nullptr, "is empty"},
        {"one byte", "\x89", nullptr, "not a PNG, TIFF or JPEG file"},
        {"PNG's signature cut", png.substr(0, 7), nullptr, "not a PNG, TIFF or JPEG file"},
        {"PNG", png + "more", "PNG", ""},
        {"PNG's signature alone", png, "PNG", ""},
        {"JPEG's first three bytes", "\xFF\xD8\xFF", "JPEG", ""},
        {"JPEG cut before its marker", "\xFF\xD8", nullptr, "not a PNG, TIFF or JPEG file"},
        {"TIFF, little-endian", std::string("II*\0", 4) + "1234", "TIFF", ""},
        {"TIFF, big-endian", std::string("MM\0*", 4), "TIFF", ""},
        {"BigTIFF, little-endian", std::string("II+\0", 4), "TIFF", ""},
        {"BigTIFF, big-endian", std::string("MM\0+", 4), "TIFF", ""},
        {"TIFF's magic cut", "II*", nullptr, "not a PNG, TIFF or JPEG file"},
        {"TIFF's magic in the wrong order", std::string("MM*\0", 4), nullptr,
         "not a PNG, TIFF or JPEG file"},
        {"GIF", "GIF89a", nullptr, "not a PNG, TIFF or JPEG file"},
        {"text", "hello, world\n", nullptr, "not a PNG, TIFF or JPEG file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing_support::spill(path("f"), c.head);
        std::string error;
        const std::unique_ptr<Source> memory =
            Source::from_memory(c.head.data(), c.head.size(), "m");
        const std::unique_ptr<Source> file = Source::open(path("f"), error);
        ASSERT_NE(file, nullptr) << error;
        for (const Source* s : {memory.get(), file.get()}) {
            const preview::Loader* loader = preview::find_loader(*s);
            EXPECT_STREQ(loader ? loader->name : nullptr, c.format);
            if (!loader) {
                EXPECT_EQ(preview::unknown_format(*s), c.refusal);
            }
        }
        EXPECT_EQ(preview::is_picture_file(path("f")), c.format != nullptr);
        if (!c.format) {
            // The words a page is refused with.
            std::string words;
            EXPECT_EQ(preview::open_picture(path("f"), words), nullptr);
            EXPECT_EQ(words, c.refusal);
            words.clear();
            EXPECT_EQ(preview::open_picture(Source::from_memory(c.head.data(), c.head.size(), "m"),
                                            words),
                      nullptr);
            EXPECT_EQ(words, c.refusal);
        }
    }
    // A FIFO is not waited for, nor read: it is no picture of a folder.
    ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
    EXPECT_EQ(preview::loader_of_file(path("fifo")), nullptr);
    EXPECT_FALSE(preview::is_picture_file(path("fifo")));
}

// The header's page count from any source: a TIFF's directories, one for the others.
TEST_F(SourceTest, TheHeaderCountsPagesFromAnySource) {
    using namespace testing_support;
    const Picture p = noise(20, 10, 1);
    write_tiff_pages(path("three.tif"), {p, p, p}, TiffForm::rgb_lzw);
    write_png(path("one.png"), p);
    for (const char* name : {"three.tif", "one.png"}) {
        SCOPED_TRACE(name);
        const std::vector<std::uint8_t> bytes = bytes_of(path(name));
        const int expected = std::string(name) == "three.tif" ? 3 : 1;
        std::string error;
        std::vector<std::unique_ptr<Source>> sources;
        sources.push_back(Source::from_memory(bytes.data(), bytes.size(), name));
        sources.push_back(Source::open(path(name), error));
        sources.push_back(Source::from_descriptor(pipe_of(bytes), name, error));
        for (const auto& s : sources) {
            ASSERT_NE(s, nullptr) << error;
            const preview::Loader* loader = preview::find_loader(*s);
            ASSERT_NE(loader, nullptr);
            preview::PictureHeader header;
            EXPECT_TRUE(loader->header(*s, preview::kDefaultMemoryBudget, header, error)) << error;
            EXPECT_EQ(header.pages, expected);
        }
    }
    // A TIFF header with nothing after it.
    const std::string bare("II*\0\0\0\0\0", 8);
    const std::unique_ptr<Source> s = Source::from_memory(bare.data(), bare.size(), "bare.tif");
    preview::PictureHeader header;
    std::string error;
    EXPECT_FALSE(
        preview::find_loader(*s)->header(*s, preview::kDefaultMemoryBudget, header, error));
    EXPECT_EQ(error.rfind("damaged TIFF (", 0), 0u) << error;
}

}  // namespace
