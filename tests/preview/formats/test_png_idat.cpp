// The PNG reader's two ways through the picture data, in process: the tool's own IDAT reader
// (8-bit pictures that are not interlaced, in a build with ISA-L) and libpng's, held to each
// other on every form the tests write and on damaged files: the same pixels, or the same
// message. In a build without ISA-L both ways are libpng's, and the messages are still checked.
#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "formats/png_reader.hpp"
#include "support/png_fixtures.hpp"
#include "support/temp_folder.hpp"

namespace {

using preview::PngDecoder;
using testing_support::be32;
using testing_support::chunk;
using testing_support::kSignature;
using testing_support::noise;
using testing_support::Picture;

// What reading a file gave: its rows as B, G, R, A, or where it stopped and why.
struct Reading {
    bool opened = false, read = false;
    std::string error, warning;
    std::vector<std::uint8_t> bgra;
    int failed_at = -1;  // the first row of the band whose reading failed (not compared)
    bool operator==(const Reading& o) const {
        return opened == o.opened && read == o.read && error == o.error && warning == o.warning &&
               bgra == o.bgra;
    }
};

std::ostream& operator<<(std::ostream& os, const Reading& r) {
    return os << (r.opened ? "opened" : "not opened") << ", " << (r.read ? "read" : "not read")
              << ", error \"" << r.error << "\", warning \"" << r.warning << "\", "
              << r.bgra.size() << " bytes";
}

// Reads `bytes` as the tool does: the signature, then bands of `band` rows, then the end.
Reading read_png(std::string bytes, PngDecoder decoder, int band = 64) {
    Reading r;
    if (bytes.size() < 8) return r;
    preview::ReadOptions options;
    options.memory_budget = std::size_t(64) << 20;
    std::unique_ptr<preview::PictureReader> reader = preview::open_png(
        preview::Source::from_memory(bytes.data(), bytes.size(), "test.png"), options, r.error,
        decoder);
    if (!reader) return r;
    r.opened = true;
    const std::size_t row_bytes = std::size_t(reader->width()) * 4;
    r.bgra.resize(row_bytes * std::size_t(reader->height()));
    for (int y = 0; y < reader->height(); y += band) {
        const int n = std::min(band, reader->height() - y);
        if (!reader->read_rows(r.bgra.data() + std::size_t(y) * row_bytes, n, row_bytes, r.error)) {
            r.failed_at = y;
            r.bgra.clear();
            return r;
        }
    }
    r.read = reader->finish(r.error, r.warning);
    return r;
}

// ---- Files written with libpng, in every 8-bit form and a few others, each filter alone.
struct Form {
    const char* name;
    int colour_type, bit_depth;
    bool trns = false, interlaced = false;
    int filter = PNG_ALL_FILTERS;
    std::size_t idat_size = 8192;  // libpng's IDAT chunks
    int width = 67, height = 150;
};

std::string write_form(const Form& form, std::uint64_t seed) {
    const Picture p = noise(form.width, form.height, seed);
    std::string out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        throw std::runtime_error("libpng could not write the fixture");
    }
    png_set_write_fn(
        png, &out,
        [](png_structp s, png_bytep data, png_size_t n) {
            static_cast<std::string*>(png_get_io_ptr(s))->append(reinterpret_cast<char*>(data), n);
        },
        nullptr);
    png_set_benign_errors(png, 1);  // palette indices past the palette are written on purpose
    png_set_IHDR(png, info, png_uint_32(form.width), png_uint_32(form.height), form.bit_depth,
                 form.colour_type, form.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_filter(png, 0, form.filter);
    png_set_compression_buffer_size(png, form.idat_size);
    const int max = (1 << form.bit_depth) - 1;
    if (form.colour_type == PNG_COLOR_TYPE_PALETTE) {
        png_color palette[200];
        for (int i = 0; i < 200; ++i)
            palette[i] = {png_byte(i * 7), png_byte(255 - i), png_byte(i * 13)};
        png_set_PLTE(png, info, palette, std::min(200, max + 1));
        if (form.trns) {
            png_byte alpha[100];
            for (int i = 0; i < 100; ++i) alpha[i] = png_byte(i * 5 / 2);
            png_set_tRNS(png, info, alpha, std::min(100, max), nullptr);
        }
    } else if (form.trns) {
        png_color_16 colour{};
        colour.gray = png_uint_16(p.rgba[0] & max);
        colour.red = p.rgba[0], colour.green = p.rgba[1], colour.blue = p.rgba[2];
        if (form.bit_depth == 16) colour.red = colour.green = colour.blue = png_uint_16(colour.red * 257);
        png_set_tRNS(png, info, nullptr, 0, &colour);
    }
    png_write_info(png, info);
    const int channels = png_get_channels(png, info);
    const std::size_t row = (std::size_t(form.width) * std::size_t(channels) * std::size_t(form.bit_depth) + 7) / 8;
    std::vector<std::uint8_t> data(row * std::size_t(form.height));
    // The noise's bytes as samples; every tenth row repeats the one above, for runs and Up.
    for (int y = 0; y < form.height; ++y)
        for (std::size_t i = 0; i < row; ++i) {
            const int src_y = y % 10 == 9 ? y - 1 : y;
            data[std::size_t(y) * row + i] = p.rgba[(std::size_t(src_y) * std::size_t(form.width) * 4 + i) % p.rgba.size()];
        }
    // The first pixel is the transparent colour, so that tRNS takes effect.
    if (form.trns && form.colour_type != PNG_COLOR_TYPE_PALETTE) {
        const std::size_t bytes = std::size_t(channels) * std::size_t(form.bit_depth) / 8;
        for (int y = 0; y < form.height; y += 3)
            std::memcpy(&data[std::size_t(y) * row + 8 * bytes], &data[0], bytes);
    }
    std::vector<png_bytep> rows(std::size_t(form.height));
    for (int y = 0; y < form.height; ++y) rows[std::size_t(y)] = data.data() + std::size_t(y) * row;
    png_write_image(png, rows.data());
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return out;
}

TEST(PngDecoders, EveryFormReadsAlikeThroughBothDecoders) {
    const std::vector<Form> forms = {
        {"grey", PNG_COLOR_TYPE_GRAY, 8},
        {"grey with tRNS", PNG_COLOR_TYPE_GRAY, 8, true},
        {"grey and alpha", PNG_COLOR_TYPE_GRAY_ALPHA, 8},
        {"RGB", PNG_COLOR_TYPE_RGB, 8},
        {"RGB with tRNS", PNG_COLOR_TYPE_RGB, 8, true},
        {"RGBA", PNG_COLOR_TYPE_RGB_ALPHA, 8},
        {"palette", PNG_COLOR_TYPE_PALETTE, 8},
        {"palette with tRNS", PNG_COLOR_TYPE_PALETTE, 8, true},
        {"RGBA, no filter", PNG_COLOR_TYPE_RGB_ALPHA, 8, false, false, PNG_FILTER_NONE},
        {"RGBA, Sub", PNG_COLOR_TYPE_RGB_ALPHA, 8, false, false, PNG_FILTER_SUB},
        {"RGBA, Up", PNG_COLOR_TYPE_RGB_ALPHA, 8, false, false, PNG_FILTER_UP},
        {"RGBA, Average", PNG_COLOR_TYPE_RGB_ALPHA, 8, false, false, PNG_FILTER_AVG},
        {"RGBA, Paeth", PNG_COLOR_TYPE_RGB_ALPHA, 8, false, false, PNG_FILTER_PAETH},
        {"RGB, Average", PNG_COLOR_TYPE_RGB, 8, false, false, PNG_FILTER_AVG},
        {"RGB, Paeth", PNG_COLOR_TYPE_RGB, 8, false, false, PNG_FILTER_PAETH},
        {"grey and alpha, Paeth", PNG_COLOR_TYPE_GRAY_ALPHA, 8, false, false, PNG_FILTER_PAETH},
        {"grey, Average", PNG_COLOR_TYPE_GRAY, 8, false, false, PNG_FILTER_AVG},
        {"grey, Paeth", PNG_COLOR_TYPE_GRAY, 8, false, false, PNG_FILTER_PAETH},
        {"RGBA in IDAT chunks of 1 byte", PNG_COLOR_TYPE_RGB_ALPHA, 8, false, false, PNG_ALL_FILTERS, 1},
        {"RGBA in one IDAT chunk", PNG_COLOR_TYPE_RGB_ALPHA, 8, false, false, PNG_ALL_FILTERS, 1 << 20},
        {"RGBA, one pixel", PNG_COLOR_TYPE_RGB_ALPHA, 8, false, false, PNG_ALL_FILTERS, 8192, 1, 1},
        {"RGBA, one column", PNG_COLOR_TYPE_RGB_ALPHA, 8, false, false, PNG_FILTER_PAETH, 8192, 1, 300},
        // Rows of 40 KB: several batches of rows, and a band that spans them.
        {"RGBA, wide", PNG_COLOR_TYPE_RGB_ALPHA, 8, false, false, PNG_ALL_FILTERS, 8192, 10000, 40},
        // libpng's ways, which the tool's reader leaves to it.
        {"grey, 1 bit", PNG_COLOR_TYPE_GRAY, 1},
        {"grey, 4 bits", PNG_COLOR_TYPE_GRAY, 4},
        {"palette, 2 bits", PNG_COLOR_TYPE_PALETTE, 2, true},
        {"RGBA, 16 bits", PNG_COLOR_TYPE_RGB_ALPHA, 16},
        {"RGB with tRNS, 16 bits", PNG_COLOR_TYPE_RGB, 16, true},
        {"RGBA, interlaced", PNG_COLOR_TYPE_RGB_ALPHA, 8, false, true},
    };
    std::uint64_t seed = 1;
    for (const Form& form : forms) {
        const std::string bytes = write_form(form, seed++);
        const Reading own = read_png(bytes, PngDecoder::fastest);
        const Reading libpng = read_png(bytes, PngDecoder::libpng);
        ASSERT_TRUE(libpng.read) << form.name << ": " << libpng;
        EXPECT_EQ(own, libpng) << form.name;
        // Bands of one row and of odd sizes ask the reader for rows across its batches.
        EXPECT_EQ(read_png(bytes, PngDecoder::fastest, 1), libpng) << form.name << ", a row at a time";
        EXPECT_EQ(read_png(bytes, PngDecoder::fastest, 37), libpng) << form.name << ", 37 rows at a time";
    }
    // The fixtures' own forms, and what the tool itself writes is read in the end-to-end tests.
    const Picture p = noise(40, 30, 9);
    for (auto fixture_form : {testing_support::PngForm::rgba8, testing_support::PngForm::grey16_alpha,
                              testing_support::PngForm::palette, testing_support::PngForm::palette_trns,
                              testing_support::PngForm::interlaced_grey}) {
        const testing_support::TempFolder folder("dotw-png-idat");
        ASSERT_TRUE(folder.ok());
        testing_support::write_png(folder / "fixture.png", p, fixture_form, 23622);
        const std::string bytes = testing_support::slurp(folder / "fixture.png");
        const Reading libpng = read_png(bytes, PngDecoder::libpng);
        ASSERT_TRUE(libpng.read) << libpng;
        EXPECT_EQ(read_png(bytes, PngDecoder::fastest), libpng);
    }
}

// ---- Damaged files, put together chunk by chunk from one zlib stream.
constexpr int kW = 64, kH = 100;
constexpr std::size_t kLine = kW * 4 + 1;

// Filtered rows of noise, each filter type in turn (0 to 4), deflated by zlib.
std::string rows_of_noise(int height = kH) {
    const Picture p = noise(kW, height, 77);
    std::string raw;
    for (int y = 0; y < height; ++y) {
        raw += char(y % 5);
        raw.append(reinterpret_cast<const char*>(p.at(0, y)), kW * 4);
    }
    return raw;
}

std::string deflated(const std::string& raw, int level = 6) {
    uLongf size = compressBound(uLong(raw.size()));
    std::string out(size, '\0');
    if (compress2(reinterpret_cast<Bytef*>(out.data()), &size,
                  reinterpret_cast<const Bytef*>(raw.data()), uLong(raw.size()), level) != Z_OK)
        throw std::runtime_error("compress2 failed");
    out.resize(size);
    return out;
}

std::string ihdr() {
    return chunk("IHDR", be32(kW) + be32(kH) + std::string("\x08\x06\x00\x00\x00", 5));
}

// The stream in IDAT chunks of `piece` bytes.
std::string idats(const std::string& stream, std::size_t piece) {
    std::string out;
    for (std::size_t at = 0; at < stream.size(); at += piece) out += chunk("IDAT", stream.substr(at, piece));
    return out;
}

std::string png_of(const std::string& stream, std::size_t piece = 1 << 20,
                   const std::string& tail = chunk("IEND", "")) {
    return kSignature + ihdr() + idats(stream, piece) + tail;
}

// A PNG of 8-bit RGBA rows of the given size, its stream in one IDAT chunk.
std::string png_of_size(const std::string& stream, std::uint32_t w, std::uint32_t h) {
    return kSignature + chunk("IHDR", be32(w) + be32(h) + std::string("\x08\x06\x00\x00\x00", 5)) +
           chunk("IDAT", stream) + chunk("IEND", "");
}

TEST(PngDecoders, DamagedDataFailsAlikeThroughBothDecoders) {
    const std::string raw = rows_of_noise();
    const std::string stream = deflated(raw);
    ASSERT_GT(stream.size(), 3 * 8192u);  // noise: cuts fall in several of libpng's reads
    const std::string good = png_of(stream);
    const std::string split = png_of(stream, 5000);
    const std::size_t data_at = kSignature.size() + 25 + 8;  // the first IDAT's data

    auto flip = [](std::string s, std::size_t at) {
        s[at] = char(s[at] ^ 0x10);
        return s;
    };
    std::string bad_adler = stream;
    bad_adler[bad_adler.size() - 1] ^= 0x01;
    std::string bad_adler_long = deflated(raw + raw.substr(0, kLine * 3));
    bad_adler_long[bad_adler_long.size() - 1] ^= 0x01;
    std::string filter5 = raw, filter5_last = raw, filter5_first = raw;
    filter5[kLine * 40] = 5;
    filter5_last[kLine * (kH - 1)] = 7;
    filter5_first[0] = char(0xFF);
    // The header's window field, its check and its method; a preset dictionary.
    auto header = [&](unsigned char cmf, unsigned char flg) {
        std::string s = stream;
        s[0] = char(cmf);
        s[1] = char(flg);
        return png_of(s);
    };
    auto fixed_check = [](unsigned cmf, unsigned flg) {
        return static_cast<unsigned char>((flg & 0xE0) | (31 - ((cmf << 8) | (flg & 0xE0)) % 31) % 31);
    };

    struct Case {
        const char* name;
        std::string bytes;
        const char* says;  // in the error, or the warning for a file that is read
        bool libpng_lets_it_pass = false;  // the checksum: libpng reads the file, the tool refuses it
    };
    const std::vector<Case> cases = {
        {"the good file", good, ""},
        {"in chunks of 5000 bytes", split, ""},
        {"cut in the first 8 KB of data", good.substr(0, data_at + 5000), "truncated: the file ends after"},
        {"cut just past 8 KB", good.substr(0, data_at + 8192 + 10), "truncated: the file ends after"},
        {"cut at 16 KB", good.substr(0, data_at + 16384), "truncated: the file ends after"},
        {"cut in the last row's data", good.substr(0, data_at + stream.size() - 30), "truncated: the file ends after"},
        {"cut in the checksum", good.substr(0, data_at + stream.size() - 2), "truncated: the file ends after"},
        {"cut in the CRC", good.substr(0, data_at + stream.size() + 2), "truncated: the file ends after"},
        {"cut in a later chunk's header", split.substr(0, data_at + 5000 + 4 + 3), "truncated: the file ends after"},
        {"cut in a later chunk's data", split.substr(0, data_at + 3 * 5012 + 100), "truncated: the file ends after"},
        {"bad CRC on the only IDAT", flip(good, data_at + stream.size()), "IDAT: CRC error"},
        {"bad CRC on a middle IDAT", flip(split, data_at + 2 * 5012 + 5000 + 1), "IDAT: CRC error"},
        {"bad CRC on the last IDAT", flip(split, split.size() - 12 - 2), "IDAT: CRC error"},
        {"bad Adler-32", png_of(bad_adler), "IDAT: incorrect data check"},
        {"bad Adler-32, split", png_of(bad_adler, 5000), "IDAT: incorrect data check"},
        // libpng checks the Adler-32 only when it arrives in the read that completes the last
        // row; the tool's reader checks it always, in libpng's words.
        {"bad Adler-32 in a chunk of its own", kSignature + ihdr() + chunk("IDAT", bad_adler.substr(0, bad_adler.size() - 4)) +
                                                   chunk("IDAT", bad_adler.substr(bad_adler.size() - 4)) + chunk("IEND", ""),
         "IDAT: incorrect data check", true},
        {"bad Adler-32 after more data", png_of(bad_adler_long), "IDAT: incorrect data check", true},
        {"ends early: the stream holds 60 rows", png_of(deflated(raw.substr(0, kLine * 60))),
         "holds less than its header claims"},
        {"ends early: mid-row", png_of(deflated(raw.substr(0, kLine * 60 + 100))),
         "holds less than its header claims"},
        {"ends early: the IDAT chunks stop", png_of(stream.substr(0, stream.size() / 2)),
         "holds less than its header claims"},
        {"ends early: the IDAT chunks stop before the checksum", png_of(stream.substr(0, stream.size() - 4)),
         "holds less than its header claims"},
        {"runs long: three rows more", png_of(deflated(raw + raw.substr(0, kLine * 3))), ""},
        {"runs long: a chunk of garbage after", png_of(stream, 1 << 20, chunk("IDAT", "garbage") + chunk("IEND", "")), ""},
        {"runs long: bytes after the stream in its chunk", png_of(stream + "garbage"), ""},
        {"filter type 5", png_of(deflated(filter5)), "bad adaptive filter value"},
        {"filter type 7 on the last row", png_of(deflated(filter5_last)), "bad adaptive filter value"},
        {"filter type 255 on the first row", png_of(deflated(filter5_first)), "bad adaptive filter value"},
        {"a flipped byte in the data", flip(good, data_at + 3000), "damaged PNG"},
        {"window over 32 KB", header(0x88, fixed_check(0x88, 0)), "IDAT: invalid window size (libpng)"},
        {"bad header check", header(0x78, 0x02), "IDAT: incorrect header check"},
        {"not deflate", header(0x77, fixed_check(0x77, 0)), "IDAT: unknown compression method"},
        {"a preset dictionary", header(0x78, fixed_check(0x78, 0x20)), "IDAT: missing LZ dictionary"},
        {"a small window", header(0x18, fixed_check(0x18, 0)), ""},
        {"no end chunk", png_of(stream, 1 << 20, ""), "ends without its end chunk (IEND)"},
        {"a bad CRC on the end chunk", flip(good, good.size() - 1), "after the picture data: IEND: CRC error"},
        {"text after the data", png_of(stream, 1 << 20, chunk("tEXt", std::string("Comment\0x", 9)) + chunk("IEND", "")), ""},
        {"an unknown critical chunk after the data", png_of(stream, 1 << 20, chunk("QUUX", "x") + chunk("IEND", "")),
         ""},
        {"an empty IDAT between", kSignature + ihdr() + chunk("IDAT", stream.substr(0, 100)) + chunk("IDAT", "") +
                                      chunk("IDAT", stream.substr(100)) + chunk("IEND", ""), ""},
        {"the header split over chunks", png_of(stream, 1), ""},
        {"an empty IDAT alone", png_of(""), "damaged PNG"},
    };
    for (const Case& c : cases) {
        const Reading libpng = read_png(c.bytes, PngDecoder::libpng);
        const Reading own = read_png(c.bytes, PngDecoder::fastest);
        if (c.libpng_lets_it_pass) {
            EXPECT_TRUE(libpng.read && libpng.warning.empty()) << c.name << ": " << libpng;
#ifdef DOTW_HAVE_ISAL
            EXPECT_FALSE(own.read) << c.name;
            EXPECT_EQ(own.error, std::string("damaged PNG (") + c.says + ")") << c.name;
#endif
            continue;
        }
        EXPECT_EQ(own, libpng) << c.name;
        const std::string& said = libpng.read ? libpng.warning : libpng.error;
        if (*c.says == '\0')
            EXPECT_TRUE(libpng.read && libpng.warning.empty()) << c.name << ": " << libpng;
        else
            EXPECT_NE(said.find(c.says), std::string::npos) << c.name << ": " << libpng;
        // A row at a time, as a band of one row asks: the same.
        EXPECT_EQ(read_png(c.bytes, PngDecoder::fastest, 1), read_png(c.bytes, PngDecoder::libpng, 1))
            << c.name << ", a row at a time";
    }
}

// Damaged Deflate data in a later band: a block whose type is the reserved one, 3, where a
// full flush left the stream at a byte boundary. The tool's reader inflates ahead of the rows it
// is asked for and may find the damage a band before libpng does (as the decoders' fuzz target
// allows); both fail, libpng on the band that reaches the damage, the tool's reader on that band
// or at most one band of 64 rows before it.
TEST(PngDecoders, DeflateDataDamagedInALaterBandFailsThroughBothDecoders) {
    constexpr int kWide = 500, kTall = 256, kBand = 64;
    constexpr std::size_t kRow = std::size_t(kWide) * 4 + 1;
    const Picture p = noise(kWide, kTall, 31);
    std::string raw;
    for (int y = 0; y < kTall; ++y) {
        raw += char(y % 5);
        raw.append(reinterpret_cast<const char*>(p.at(0, y)), std::size_t(kWide) * 4);
    }
    // The stream deflated in two parts, the second's first block marked as of type 3.
    auto damaged_after = [&](std::size_t at) {
        z_stream z{};
        if (deflateInit(&z, 6) != Z_OK) throw std::runtime_error("deflateInit failed");
        std::string out(compressBound(uLong(raw.size())) + 64, '\0');
        z.next_out = reinterpret_cast<Bytef*>(out.data());
        z.avail_out = uInt(out.size());
        z.next_in = reinterpret_cast<Bytef*>(raw.data());
        z.avail_in = uInt(at);
        if (deflate(&z, Z_FULL_FLUSH) != Z_OK) throw std::runtime_error("deflate failed");
        const std::size_t boundary = out.size() - z.avail_out;
        z.avail_in = uInt(raw.size() - at);
        if (deflate(&z, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate failed");
        out.resize(out.size() - z.avail_out);
        deflateEnd(&z);
        out[boundary] = char(out[boundary] | 0x06);
        return png_of_size(out, kWide, kTall);
    };
    struct Case {
        const char* name;
        int row;  // the damage follows this many rows of data
    };
    const Case cases[] = {
        {"just after the first band", kBand + 1},
        {"inside the second band", kBand + kBand / 2},
        {"just after the second band", 2 * kBand + 1},
        {"in the last band", kTall - 2},
    };
    for (const Case& c : cases)
        for (int band : {kBand, 1}) {
            const std::string bytes = damaged_after(std::size_t(c.row) * kRow);
            const Reading libpng = read_png(bytes, PngDecoder::libpng, band);
            const Reading own = read_png(bytes, PngDecoder::fastest, band);
            // libpng fails on the band of the last row before the damage, or of the first after.
            const int before = (c.row - 1) / band * band, after = c.row / band * band;
            ASSERT_FALSE(libpng.read) << c.name;
            EXPECT_GE(libpng.failed_at, before) << c.name << ", bands of " << band;
            EXPECT_LE(libpng.failed_at, after) << c.name << ", bands of " << band;
            EXPECT_NE(libpng.error.find("invalid block type"), std::string::npos) << c.name << ": " << libpng;
            EXPECT_FALSE(own.read) << c.name;
            EXPECT_LE(own.failed_at, libpng.failed_at) << c.name << ", bands of " << band;
            EXPECT_GE(own.failed_at, before - kBand) << c.name << ", bands of " << band;
#ifdef DOTW_HAVE_ISAL
            EXPECT_EQ(own.error, "damaged PNG (IDAT: invalid deflate block)") << c.name;
#else
            EXPECT_EQ(own, libpng) << c.name;
#endif
        }
}

}  // namespace
