#include "support/png_fixtures.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "support/rng.hpp"

namespace testing_support {

std::string slurp(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

Picture uniform(int w, int h, std::array<std::uint8_t, 4> rgba) {
    Picture p{w, h, std::vector<std::uint8_t>(std::size_t(w) * h * 4)};
    for (std::size_t i = 0; i < p.rgba.size(); i += 4)
        for (std::size_t c = 0; c < 4; ++c) p.rgba[i + c] = rgba[c];
    return p;
}

Picture noise(int w, int h, std::uint64_t seed) {
    Picture p{w, h, std::vector<std::uint8_t>(std::size_t(w) * h * 4)};
    Rng rng(seed);
    rng.fill(p.rgba);
    return p;
}

void spill(const std::string& file, const std::string& bytes) {
    // The temporary stream is destroyed at the end of this statement, so the file is flushed and
    // closed on return.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

std::string chunk(const std::string& type, const std::string& data) {
    std::string out(4, '\0');
    // The length counts the data alone, while the CRC below covers type and data; type must be
    // four bytes long.
    const std::uint32_t n = std::uint32_t(data.size());
    out[0] = char(n >> 24), out[1] = char(n >> 16), out[2] = char(n >> 8), out[3] = char(n);
    out += type + data;
    uLong crc = crc32(0, reinterpret_cast<const Bytef*>(type.data()), 4);
    crc = crc32(crc, reinterpret_cast<const Bytef*>(data.data()), uInt(data.size()));
    for (int s = 24; s >= 0; s -= 8) out += char((crc >> s) & 0xFF);
    return out;
}

std::string be32(std::uint32_t v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }

std::string ihdr_rgba(std::uint32_t w, std::uint32_t h) {
    // Depth 8, colour type 6 (RGBA), then the standard compression and filter methods and no
    // interlacing. The length is explicit because the literal holds zero bytes.
    return chunk("IHDR", be32(w) + be32(h) + std::string("\x08\x06\x00\x00\x00", 5));
}

std::string idat_data(const Picture& p) {
    std::string raw;
    for (int y = 0; y < p.height; ++y) {
        raw += '\0';
        raw.append(reinterpret_cast<const char*>(p.at(0, y)), std::size_t(p.width) * 4);
    }
    // compressBound gives room for the worst case; compress then sets n to the size used, and the
    // string is cut to it.
    std::string out(compressBound(uLong(raw.size())), '\0');
    uLongf n = uLongf(out.size());
    compress(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(raw.data()),
             uLong(raw.size()));
    out.resize(n);
    return out;
}

namespace {

// What libpng is given to write: the header's fields, the palette and tRNS, the stored rows.
struct Stored {
    int width = 0, height = 0, depth = 8, colour = PNG_COLOR_TYPE_RGB_ALPHA;
    bool interlaced = false;
    std::vector<png_color> palette;
    std::vector<png_byte> palette_alpha;  // tRNS of a palette
    bool with_trns = false;               // tRNS of a colour
    png_color_16 trns{};
    png_uint_32 pixels_per_metre = 0;     // not 0: a pHYs chunk
    std::vector<std::vector<std::uint8_t>> rows;
};

// The one libpng writer of the fixtures.
void write_stored(const std::string& file, Stored& s) {
    FILE* fp = std::fopen(file.c_str(), "wb");
    ASSERT_NE(fp, nullptr);
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    ASSERT_EQ(setjmp(png_jmpbuf(png)), 0);
    png_init_io(png, fp);
    png_set_IHDR(png, info, png_uint_32(s.width), png_uint_32(s.height), s.depth, s.colour,
                 s.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (s.colour == PNG_COLOR_TYPE_PALETTE) {
        png_set_check_for_invalid_index(png, 0);  // indexes past the palette: black, opaque
        png_set_PLTE(png, info, s.palette.data(), int(s.palette.size()));
        if (!s.palette_alpha.empty())
            png_set_tRNS(png, info, s.palette_alpha.data(), int(s.palette_alpha.size()), nullptr);
    } else if (s.with_trns) {
        png_set_tRNS(png, info, nullptr, 0, &s.trns);
    }
    if (s.pixels_per_metre)
        png_set_pHYs(png, info, s.pixels_per_metre, s.pixels_per_metre, PNG_RESOLUTION_METER);
    std::vector<png_bytep> pointers;
    for (auto& r : s.rows) pointers.push_back(r.data());
    png_write_info(png, info);
    png_write_image(png, pointers.data());
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    std::fclose(fp);
}

}  // namespace

void write_png(const std::string& file, const Picture& p, PngForm form,
               png_uint_32 pixels_per_metre) {
    Stored s;
    s.width = p.width, s.height = p.height;
    s.pixels_per_metre = pixels_per_metre;
    const int w = p.width, h = p.height;
    s.rows.resize(std::size_t(h));
    auto& rows = s.rows;
    switch (form) {
        case PngForm::rgba8:
            for (int y = 0; y < h; ++y) rows[std::size_t(y)].assign(p.at(0, y), p.at(0, y) + std::size_t(w) * 4);
            break;
        case PngForm::grey16_alpha:  // grey from the red channel, both bytes the same
            s.depth = 16, s.colour = PNG_COLOR_TYPE_GRAY_ALPHA;
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) {
                    const std::uint8_t* c = p.at(x, y);
                    rows[std::size_t(y)].insert(rows[std::size_t(y)].end(), {c[0], c[0], c[3], c[3]});
                }
            break;
        case PngForm::palette:
        case PngForm::palette_trns: {
            // Two entries: the picture's first pixel colour, and transparent (or red) for
            // pixels whose alpha is 0.
            s.colour = PNG_COLOR_TYPE_PALETTE;
            const std::uint8_t* c = p.at(p.width - 1, p.height - 1);
            s.palette = {{c[0], c[1], c[2]}, {255, 0, 0}};
            if (form == PngForm::palette_trns) s.palette_alpha = {c[3], 0};
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) rows[std::size_t(y)].push_back(p.at(x, y)[3] == 0 ? 1 : 0);
            break;
        }
        case PngForm::interlaced_grey:
            s.colour = PNG_COLOR_TYPE_GRAY, s.interlaced = true;
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) rows[std::size_t(y)].push_back(p.at(x, y)[0]);
            break;
    }
    write_stored(file, s);
}

void write_stored_png(const std::string& file, int w, int h, int depth, int colour,
                      bool interlaced, const std::vector<std::uint8_t>& rows, bool with_trns,
                      png_color_16 trns) {
    Stored s;
    s.width = w, s.height = h, s.depth = depth, s.colour = colour, s.interlaced = interlaced;
    if (colour == PNG_COLOR_TYPE_PALETTE) {
        const int entries = std::min(5, 1 << depth);
        s.palette.assign({{9, 8, 7}, {200, 100, 50}, {0, 255, 0}, {255, 255, 255}, {1, 2, 3}});
        s.palette.resize(std::size_t(entries));
        if (with_trns) {
            s.palette_alpha.assign({0, 128, 77});
            s.palette_alpha.resize(std::size_t(std::min(3, entries)));
        }
    } else {
        s.with_trns = with_trns, s.trns = trns;
    }
    const std::size_t row_bytes = rows.size() / std::size_t(h);
    for (int y = 0; y < h; ++y)
        s.rows.emplace_back(rows.begin() + std::ptrdiff_t(std::size_t(y) * row_bytes),
                            rows.begin() + std::ptrdiff_t(std::size_t(y + 1) * row_bytes));
    write_stored(file, s);
}

namespace {

// libpng requires an error handler not to return, so the message is stored in the caller's string
// before the jump.
void png_fail(png_structp png, png_const_charp message) {
    *static_cast<std::string*>(png_get_error_ptr(png)) = message;
    png_longjmp(png, 1);
}

}  // namespace

PngFacts read_png_data(const std::string& bytes) {
    PngFacts f;
    struct Source {
        const std::string* bytes;
        std::size_t at;
    } source{&bytes, 0};
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &f.error, png_fail, nullptr);
    png_infop info = png_create_info_struct(png);
    // Declared before setjmp, so a jump back to it does not bypass this vector's destructor.
    std::vector<png_bytep> rows;
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return f;
    }
    png_set_read_fn(png, &source, [](png_structp p, png_bytep data, png_size_t n) {
        auto* s = static_cast<Source*>(png_get_io_ptr(p));
        // libpng expects exactly n bytes, so a shortfall must raise an error, not copy part.
        if (s->at + n > s->bytes->size()) png_error(p, "short");
        std::memcpy(data, s->bytes->data() + s->at, n);
        s->at += n;
    });
    png_read_info(png, info);
    // Read before png_read_update_info, which changes these values to the transformed format.
    f.bit_depth = png_get_bit_depth(png, info);
    f.colour_type = png_get_color_type(png, info);
    int unit = 0;
    png_get_pHYs(png, info, &f.ppm_x, &f.ppm_y, &unit);
    // Together these turn any input into four bytes a pixel: palette, low-depth grey and tRNS are
    // expanded, 16 bits become 8, grey becomes RGB, and alpha 255 is added where none exists.
    png_set_expand(png);
    png_set_scale_16(png);
    png_set_gray_to_rgb(png);
    png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    f.picture.width = int(png_get_image_width(png, info));
    f.picture.height = int(png_get_image_height(png, info));
    f.picture.rgba.resize(std::size_t(f.picture.width) * f.picture.height * 4);
    for (int y = 0; y < f.picture.height; ++y) rows.push_back(f.picture.at(0, y));
    png_read_image(png, rows.data());
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    // Set last, so damage found after the pixels, in png_read_end, also counts as failure.
    f.ok = true;
    return f;
}

PngFacts read_png_file(const std::string& file) { return read_png_data(slurp(file)); }

std::string png_difference(const std::string& a, const std::string& b) {
    const PngFacts x = read_png_file(a), y = read_png_file(b);
    if (!x.ok) return a + ": " + x.error;
    if (!y.ok) return b + ": " + y.error;
    if (x.bit_depth != y.bit_depth || x.colour_type != y.colour_type)
        return "forms differ: depth " + std::to_string(x.bit_depth) + " type " +
               std::to_string(x.colour_type) + " against depth " + std::to_string(y.bit_depth) +
               " type " + std::to_string(y.colour_type);
    if (x.ppm_x != y.ppm_x || x.ppm_y != y.ppm_y) return "resolutions differ";
    if (x.picture.width != y.picture.width || x.picture.height != y.picture.height)
        return "sizes differ";
    for (std::size_t i = 0; i < x.picture.rgba.size(); ++i)
        if (x.picture.rgba[i] != y.picture.rgba[i])
            return "pixel " + std::to_string(i / 4) + " differs (channel " + std::to_string(i % 4) + ")";
    return "";
}

}  // namespace testing_support
