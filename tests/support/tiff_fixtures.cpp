/*
 * Writes TIFF files for the tests through libtiff, builds or damages others byte by byte, and
 * reads simple forms back into a Picture. The writers set every layout tag first, because libtiff
 * derives its row sizes and codec from them, and then hand over rows, tiles or a raw strip. The
 * byte-level helpers parse a finished little-endian file held in a string and change its byte
 * count entry. A failed ASSERT ends only the function it stands in, so a caller goes on after it.
 */
#include "support/tiff_fixtures.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace testing_support {

// Sets the tags, then writes the pixels, and leaves the directory unfinished: the caller ends it
// with TIFFWriteDirectory or TIFFClose. The form changes just what differs from 8-bit RGBA with
// unassociated alpha, and the tags after the switch are derived from those choices.
void put_tiff_page(TIFF* t, const Picture& p, TiffForm form, const TiffPage& page) {
    const std::uint32_t w = std::uint32_t(p.width), h = std::uint32_t(p.height);
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
    if (page.resolution > 0) {
        TIFFSetField(t, TIFFTAG_XRESOLUTION, page.resolution);
        TIFFSetField(t, TIFFTAG_YRESOLUTION, page.resolution);
        TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, page.unit);
    }
    // Top-left is what a reader assumes without the tag, so that case is written without one.
    if (page.orientation != ORIENTATION_TOPLEFT)
        TIFFSetField(t, TIFFTAG_ORIENTATION, page.orientation);
    int samples = 4, bits = 8;
    std::uint16_t extra = EXTRASAMPLE_UNASSALPHA;
    switch (form) {
        case TiffForm::rgba_deflate:
            TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
            break;
        case TiffForm::rgb_lzw:
            samples = 3;
            TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
            break;
        case TiffForm::grey:
            samples = 1;
            break;
        case TiffForm::bilevel_g4:
            samples = 1;
            bits = 1;
            TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
            break;
        case TiffForm::tiled_rgba:
            break;
        case TiffForm::planar_rgb:
            samples = 3;
            break;
        case TiffForm::rgb16:
            samples = 3;
            bits = 16;
            break;
        case TiffForm::rgba16:
            bits = 16;
            break;
        case TiffForm::assoc_alpha:
            extra = EXTRASAMPLE_ASSOCALPHA;
            break;
    }
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, bits);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, samples);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC,
                 samples >= 3 ? PHOTOMETRIC_RGB
                 : bits == 1  ? PHOTOMETRIC_MINISWHITE
                              : PHOTOMETRIC_MINISBLACK);
    if (samples == 4) TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, &extra);
    const bool planar = form == TiffForm::planar_rgb;
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, planar ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG);
    // The pixel stored at column x of row y of the file.
    const bool mirrored = page.orientation == ORIENTATION_TOPRIGHT ||
                          page.orientation == ORIENTATION_BOTRIGHT;
    const bool bottom_up = page.orientation == ORIENTATION_BOTRIGHT ||
                           page.orientation == ORIENTATION_BOTLEFT;
    // The picture is stored turned, so that a reader who obeys the orientation tag sees `p` again.
    // Mirrored and 10 pixels wide, file column 0 holds picture column 9.
    auto stored = [&](std::uint32_t x, std::uint32_t y) {
        return p.at(int(mirrored ? w - 1 - x : x), int(bottom_up ? h - 1 - y : y));
    };
    auto sample = [&](std::uint32_t x, std::uint32_t y, int c) -> unsigned {
        const std::uint8_t* s = stored(x, y);
        // Associated alpha stores the colour already multiplied by alpha, rounded to nearest: 201
        // at alpha 128 is (25728 + 127) / 255 = 101. Alpha itself is stored unchanged.
        if (form == TiffForm::assoc_alpha && c < 3) return (s[c] * s[3] + 127u) / 255u;
        return s[c];
    };
    if (form == TiffForm::tiled_rgba) {
        TIFFSetField(t, TIFFTAG_TILEWIDTH, 16u);
        TIFFSetField(t, TIFFTAG_TILELENGTH, 16u);
        std::vector<std::uint8_t> tile(16 * 16 * 4);
        for (std::uint32_t ty = 0; ty < h; ty += 16)
            for (std::uint32_t tx = 0; tx < w; tx += 16) {
                // Tiles at the right and bottom edges are written whole. Clearing keeps the
                // previous tile's pixels out of the padding: at width 20 the second tile has 4
                // real columns and 12 of zeros.
                std::fill(tile.begin(), tile.end(), 0);
                for (std::uint32_t y = ty; y < std::min(h, ty + 16); ++y)
                    for (std::uint32_t x = tx; x < std::min(w, tx + 16); ++x)
                        for (int c = 0; c < 4; ++c)
                            tile[((y - ty) * 16 + (x - tx)) * 4 + c] =
                                std::uint8_t(sample(x, y, c));
                TIFFWriteTile(t, tile.data(), tx, ty, 0, 0);
            }
    } else {
        // Seven rows a strip splits all but the smallest pictures into several strips, the last
        // often shorter: 20 rows make 7, 7 and 6.
        TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 7u);
        // This depends on the width, bits, samples and planar tags set above. With separate planes
        // it is the size of one plane's row.
        const std::size_t line = TIFFScanlineSize(t);
        std::vector<std::uint8_t> row(line);
        // Separate planes are written one after another, all rows of red before the first row of
        // green. Contiguous layouts make a single pass.
        for (int plane = 0; plane < (planar ? 3 : 1); ++plane)
            for (std::uint32_t y = 0; y < h; ++y) {
                // The bilevel branch only sets bits, so black pixels of the row before would
                // otherwise remain.
                std::fill(row.begin(), row.end(), 0);
                for (std::uint32_t x = 0; x < w; ++x) {
                    if (bits == 1) {
                        // In min-is-white a set bit is black, and the leftmost pixel is the top
                        // bit: x = 10 sets 0x20 in byte 1.
                        if (stored(x, y)[0] < 128) row[x / 8] |= std::uint8_t(0x80 >> (x % 8));
                    } else if (planar) {
                        row[x] = std::uint8_t(sample(x, y, plane));
                    } else if (bits == 16) {
                        for (int c = 0; c < samples; ++c) {
                            // Multiplying by 257 repeats the byte in both halves, so 0x80 becomes
                            // 0x8080 and 255 becomes the full 65535. The value is copied in host
                            // byte order, as libtiff expects.
                            const std::uint16_t v = std::uint16_t(sample(x, y, c) * 257u);
                            std::memcpy(&row[(x * std::uint32_t(samples) + std::uint32_t(c)) * 2],
                                        &v, 2);
                        }
                    } else {
                        for (int c = 0; c < samples; ++c)
                            row[x * samples + c] = std::uint8_t(sample(x, y, samples == 1 ? 0 : c));
                    }
                }
                ASSERT_GE(TIFFWriteScanline(t, row.data(), y, std::uint16_t(plane)), 0);
            }
    }
}

// TIFFClose writes the directory as well as closing the file, so nothing can be read back before
// it.
void write_tiff(const std::string& file, const Picture& p, TiffForm form,
                const TiffPage& page) {
    TIFF* t = TIFFOpen(file.c_str(), "w");
    ASSERT_NE(t, nullptr);
    put_tiff_page(t, p, form, page);
    TIFFClose(t);
}

// Each TIFFWriteDirectory finishes one page and starts an empty directory, so no tag carries over
// to the next page. Pages get no resolution and the default orientation.
void write_tiff_pages(const std::string& file, const std::vector<Picture>& pages, TiffForm form) {
    TIFF* t = TIFFOpen(file.c_str(), "w");
    ASSERT_NE(t, nullptr);
    for (const Picture& p : pages) {
        put_tiff_page(t, p, form, {});
        ASSERT_TRUE(TIFFWriteDirectory(t));
    }
    TIFFClose(t);
}

// Assembled by hand, so that the size and byte count can claim far more than the file holds. The
// nine default entries end at byte 8 + 2 + 9 * 12 + 4 = 122, and the pixel data starts at 300, as
// the strip offset says. Up to 23 entries fit before that point.
std::string claimed_tiff(std::uint32_t w, std::uint32_t h,
                         std::vector<std::array<std::uint32_t, 3>> more) {
    std::vector<std::array<std::uint32_t, 3>> entries = {{256, 4, w},   {257, 4, h},   {258, 3, 8},
                                                         {259, 3, 1},   {262, 3, 2},   {273, 4, 300},
                                                         {277, 3, 4},   {278, 4, h},
                                                         {279, 4, 0xFFFFFFFFu}};
    for (const auto& e : more) {
        // Entries are matched by tag alone, so a replacement may also change the type. With a tag
        // given twice in `more`, the later one wins.
        auto same = std::find_if(entries.begin(), entries.end(),
                                 [&](const auto& f) { return f[0] == e[0]; });
        if (same != entries.end())
            *same = e;
        else
            entries.push_back(e);
    }
    // TIFF wants the entries in ascending tag order; arrays compare by their first element, the
    // tag.
    std::sort(entries.begin(), entries.end());
    auto le = [](std::uint32_t v, int n) {
        std::string b;
        for (int i = 0; i < n; ++i) b += char((v >> (8 * i)) & 0xFF);
        return b;
    };
    // The length is given because the literal holds zero bytes, at which the string would
    // otherwise end. The last four bytes place the directory at offset 8.
    std::string bytes("II*\0\x08\0\0\0", 8);
    bytes += le(std::uint32_t(entries.size()), 2);
    // Each entry takes 12 bytes: tag, type, a count of 1 and the value. A type other than 4 is
    // written as a 16-bit value at the front of its field, with two zero bytes after it.
    for (const auto& e : entries)
        bytes += le(e[0], 2) + le(e[1], 2) + le(1, 4) +
                 (e[1] == 4 ? le(e[2], 4) : le(e[2], 2) + le(0, 2));
    // A next-directory offset of 0 ends the chain.
    bytes += le(0, 4);
    bytes.resize(300, '\0');
    return bytes + std::string(100, '\0');
}

void write_sample_tiff(const std::string& file, const SampleTiff& s) {
    // The "l" forces little-endian on any host, the byte order that cut_strile and
    // oversized_strile read.
    TIFF* t = TIFFOpen(file.c_str(), "wl");
    ASSERT_NE(t, nullptr);
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, s.width);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, s.height);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, s.bits);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, s.samples);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, s.photometric);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, s.format);
    // The codec comes before its own tags: libtiff knows the fax mode and JPEG quality tags only
    // once that compression is chosen.
    TIFFSetField(t, TIFFTAG_COMPRESSION, s.compression);
    if (s.fax_mode >= 0) TIFFSetField(t, TIFFTAG_FAXMODE, s.fax_mode);
    if (s.compression == COMPRESSION_JPEG) TIFFSetField(t, TIFFTAG_JPEGQUALITY, 90);
    // With two or four samples the last one is declared unassociated alpha, whatever the
    // photometric value.
    if (s.samples == 2 || s.samples == 4) {
        const std::uint16_t extra = EXTRASAMPLE_UNASSALPHA;
        TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, &extra);
    }
    if (!s.palette.empty()) {
        // The three colour tables lie end to end: 768 entries give n = 256, with green from 256
        // and blue from 512.
        const std::size_t n = s.palette.size() / 3;
        std::vector<std::uint16_t> p = s.palette;
        TIFFSetField(t, TIFFTAG_COLORMAP, p.data(), p.data() + n, p.data() + 2 * n);
    }
    // Rows are padded to whole bytes: 10 pixels of one bit take 2 bytes. `rows` must hold this
    // many bytes for each row unless `raw` is set.
    const std::size_t row_bytes = (std::size_t(s.width) * s.samples * s.bits + 7) / 8;
    // A raw strip skips the encoder, so `rows` must already match the compression tag. All rows
    // belong to this one strip.
    if (s.raw) {
        TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, s.height);
        std::vector<std::uint8_t> data = s.rows;
        ASSERT_GE(TIFFWriteRawStrip(t, 0, data.data(), tmsize_t(data.size())), 0);
    } else if (s.tile) {
        TIFFSetField(t, TIFFTAG_TILEWIDTH, s.tile);
        TIFFSetField(t, TIFFTAG_TILELENGTH, s.tile);
        // A tile side that is a multiple of 16 keeps this and `from` whole bytes even at one bit a
        // sample.
        const std::size_t tile_row = std::size_t(s.tile) * s.samples * s.bits / 8;
        std::vector<std::uint8_t> tile(tile_row * s.tile);
        for (std::uint32_t ty = 0; ty < s.height; ty += s.tile)
            for (std::uint32_t tx = 0; tx < s.width; tx += s.tile) {
                std::fill(tile.begin(), tile.end(), 0);
                const std::size_t from = std::size_t(tx) * s.samples * s.bits / 8;
                // The last tile across takes what is left of the row: 20 grey bytes with tiles of
                // 16 leave 4 at tx = 16. The rest of the tile stays zero.
                const std::size_t n = std::min(tile_row, row_bytes - from);
                for (std::uint32_t y = ty; y < std::min(s.height, ty + s.tile); ++y)
                    std::memcpy(&tile[(y - ty) * tile_row], &s.rows[y * row_bytes + from], n);
                ASSERT_GE(TIFFWriteTile(t, tile.data(), tx, ty, 0, 0), 0);
            }
    } else {
        TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, s.rows_per_strip ? s.rows_per_strip : s.height);
        std::vector<std::uint8_t> row(row_bytes);
        for (std::uint32_t y = 0; y < s.height; ++y) {
            // libtiff takes a writable buffer, so it gets a copy and the caller's rows stay as
            // they are.
            std::memcpy(row.data(), &s.rows[y * row_bytes], row_bytes);
            ASSERT_GE(TIFFWriteScanline(t, row.data(), y, 0), 0);
        }
    }
    TIFFClose(t);
}

namespace {

// Reads n bytes from the highest down. The cast to an unsigned byte stops a char above 127 from
// spreading its sign: 2C 01 gives 1, then 0x12C = 300.
std::uint32_t le(const std::string& b, std::size_t at, int n) {
    std::uint32_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = v << 8 | std::uint8_t(b[at + std::size_t(i)]);
    return v;
}

// The byte count entry (StripByteCounts or TileByteCounts) of a one-strile TIFF, set to what
// `change` makes of it; returns the old count.
template <typename Change>
std::uint32_t change_count(std::string& tiff, Change change) {
    // Bytes 4 to 7 of the header hold the offset of the first directory; later directories are not
    // visited.
    const std::size_t ifd = le(tiff, 4, 4);
    const unsigned entries = le(tiff, ifd, 2);
    for (unsigned i = 0; i < entries; ++i) {
        const std::size_t e = ifd + 2 + i * 12u;
        const unsigned tag = le(tiff, e, 2), type = le(tiff, e + 2, 2);
        if (tag != TIFFTAG_STRIPBYTECOUNTS && tag != TIFFTAG_TILEBYTECOUNTS) continue;
        // A single count lies in the entry itself, which is why it can be changed in place.
        // Several counts may lie elsewhere, with an offset here instead.
        EXPECT_EQ(le(tiff, e + 4, 4), 1u) << "one strip or tile";
        const int n = type == TIFF_SHORT ? 2 : 4;
        const std::uint32_t old = le(tiff, e + 8, n), now = change(old);
        for (int k = 0; k < n; ++k) tiff[e + 8 + std::size_t(k)] = char((now >> (8 * k)) & 0xFF);
        return old;
    }
    ADD_FAILURE() << "no byte count";
    return 0;
}

}  // namespace

// Only the count changes and the file keeps its length. The product is cut to a whole number: half
// of 301 is 150.
std::string cut_strile(std::string tiff, double keep) {
    change_count(tiff, [&](std::uint32_t n) { return std::uint32_t(n * keep); });
    return tiff;
}

// Count 100 with `times` 3 becomes 300, and 200 zero bytes are appended, so the longer range still
// ends inside the file. `times` must be at least 1, since times - 1 is unsigned.
std::string oversized_strile(std::string tiff, unsigned times) {
    const std::uint32_t old = change_count(tiff, [&](std::uint32_t n) { return n * times; });
    return tiff + std::string(std::size_t(old) * (times - 1), '\0');
}

// `ok` stays false when the file cannot be opened, has another layout or fails in a row. The tag
// values are filled in even for a layout that is not decoded.
TiffFacts read_tiff(const std::string& file) {
    TiffFacts f;
    TIFF* t = TIFFOpen(file.c_str(), "r");
    if (!t) return f;
    std::uint32_t w = 0, h = 0;
    std::uint16_t bits = 0, samples = 0, compression = 0, photometric = 0;
    TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h);
    TIFFGetField(t, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetField(t, TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetField(t, TIFFTAG_COMPRESSION, &compression);
    TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &photometric);
    // A missing resolution tag leaves the 0 set by TiffFacts. The unit is not read, so the number
    // is as stored.
    TIFFGetField(t, TIFFTAG_XRESOLUTION, &f.x_dpi);
    TIFFGetField(t, TIFFTAG_YRESOLUTION, &f.y_dpi);
    f.bits = bits, f.samples = samples, f.compression = compression, f.photometric = photometric;
    f.picture = uniform(int(w), int(h), {0, 0, 0, 0});
    std::vector<std::uint8_t> row(TIFFScanlineSize(t));
    bool ok = (bits == 8 && samples == 4 && photometric == PHOTOMETRIC_RGB) ||
              (bits == 8 && samples == 3 && photometric == PHOTOMETRIC_RGB) ||
              (bits == 8 && samples == 1 && photometric == PHOTOMETRIC_MINISBLACK) ||
              (bits == 1 && samples == 1 && photometric == PHOTOMETRIC_MINISWHITE);
    // Reading stops at the first bad row, and `ok` carries that failure to the result.
    for (std::uint32_t y = 0; ok && y < h; ++y) {
        ok = TIFFReadScanline(t, row.data(), y, 0) >= 0;
        for (std::uint32_t x = 0; ok && x < w; ++x) {
            std::uint8_t* o = f.picture.at(int(x), int(y));
            if (bits == 8 && samples == 1) {
                o[0] = o[1] = o[2] = row[x];
                o[3] = 255;
            } else if (bits == 8) {
                std::memcpy(o, &row[x * samples], samples);
                if (samples == 3) o[3] = 255;
            } else {
                // The leftmost pixel is the top bit, as put_tiff_page writes it: x = 10 is bit 5
                // of byte 1.
                const bool black = (row[x / 8] >> (7 - x % 8)) & 1;
                o[0] = o[1] = o[2] = black ? 0 : 255;
                o[3] = 255;
            }
        }
    }
    TIFFClose(t);
    f.ok = ok;
    return f;
}

}  // namespace testing_support
