/*
 * Builds JPEGs in memory with libjpeg from a Picture, decodes them back into one, and edits
 * finished bytes to make extended or damaged variants. The editing functions take a string and
 * return a changed one, so they can be chained. Two searches carry most of them: frame_header
 * finds where size and precision stand, scan_data where the coded pixels begin. libjpeg's standard
 * error manager ends the process on a fatal error, so neither direction reports failure.
 */
#include "support/jpeg_fixtures.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

// After <cstddef> and <cstdio>: jpeglib.h wants size_t and FILE declared.
#include <jpeglib.h>

namespace testing_support {

std::string jpeg_bytes(const Picture& p, JpegForm form, int density, int unit) {
    jpeg_compress_struct c{};
    jpeg_error_mgr e{};
    c.err = jpeg_std_error(&e);
    jpeg_create_compress(&c);
    unsigned char* memory = nullptr;
    unsigned long size = 0;
    // libjpeg allocates and grows this buffer; it stays ours to free after the bytes are copied
    // out.
    jpeg_mem_dest(&c, &memory, &size);
    c.image_width = JDIMENSION(p.width);
    c.image_height = JDIMENSION(p.height);
    c.input_components = form == JpegForm::grey ? 1 : form == JpegForm::cmyk ? 4 : 3;
    c.in_color_space = form == JpegForm::grey   ? JCS_GRAYSCALE
                       : form == JpegForm::cmyk ? JCS_CMYK
                                                : JCS_RGB;
    // The defaults depend on in_color_space and overwrite the other settings, so the colour space
    // comes before this call and quality, progression, restarts and density after it.
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, 90, TRUE);
    if (form == JpegForm::progressive) jpeg_simple_progression(&c);
    if (form == JpegForm::restarts) c.restart_in_rows = 1;
    if (density > 0) {
        c.write_JFIF_header = TRUE;
        c.density_unit = UINT8(unit);
        c.X_density = c.Y_density = UINT16(density);
    }
    jpeg_start_compress(&c, TRUE);
    std::vector<std::uint8_t> row(std::size_t(p.width) * std::size_t(c.input_components));
    for (int y = 0; y < p.height; ++y) {
        for (int x = 0; x < p.width; ++x) {
            const std::uint8_t* s = p.at(x, y);
            std::uint8_t* o = &row[std::size_t(x) * std::size_t(c.input_components)];
            if (form == JpegForm::grey) {
                o[0] = s[0];
            } else if (form == JpegForm::cmyk) {
                o[0] = std::uint8_t(255 - s[0]), o[1] = std::uint8_t(255 - s[1]);
                o[2] = std::uint8_t(255 - s[2]), o[3] = 0;
            } else {
                o[0] = s[0], o[1] = s[1], o[2] = s[2];
            }
        }
        JSAMPROW r = row.data();
        jpeg_write_scanlines(&c, &r, 1);
    }
    jpeg_finish_compress(&c);
    std::string bytes(reinterpret_cast<const char*>(memory), size);
    std::free(memory);
    jpeg_destroy_compress(&c);
    return bytes;
}

Picture decode_jpeg(const std::string& bytes) {
    jpeg_decompress_struct d{};
    jpeg_error_mgr e{};
    d.err = jpeg_std_error(&e);
    jpeg_create_decompress(&d);
    jpeg_mem_src(&d, reinterpret_cast<const unsigned char*>(bytes.data()),
                 static_cast<unsigned long>(bytes.size()));
    jpeg_read_header(&d, TRUE);
    // Reading the header picks a default output space, so the override must stand between it and
    // the start of decompression.
    d.out_color_space = JCS_RGB;
    jpeg_start_decompress(&d);
    Picture p = uniform(int(d.output_width), int(d.output_height), {0, 0, 0, 255});
    std::vector<std::uint8_t> row(std::size_t(d.output_width) * 3);
    while (d.output_scanline < d.output_height) {
        const int y = int(d.output_scanline);
        JSAMPROW r = row.data();
        jpeg_read_scanlines(&d, &r, 1);
        for (int x = 0; x < p.width; ++x) std::memcpy(p.at(x, y), &row[std::size_t(x) * 3], 3);
    }
    jpeg_finish_decompress(&d);
    jpeg_destroy_decompress(&d);
    return p;
}

// Searches bytes from just past the SOI marker without walking segments, so no earlier payload may
// hold the same pair.
std::size_t frame_header(const std::string& jpeg) {
    for (std::size_t i = 2; i + 1 < jpeg.size(); ++i)
        if (jpeg[i] == '\xFF' && (jpeg[i + 1] == '\xC0' || jpeg[i + 1] == '\xC2')) return i;
    return std::string::npos;
}

std::string jpeg_claiming(std::string jpeg, std::uint16_t w, std::uint16_t h) {
    const std::size_t at = frame_header(jpeg);
    if (at == std::string::npos) return jpeg;
    // After the two marker bytes come two of length and one of precision, then height before
    // width, high byte first: a height of 300 is stored as 01 2C.
    jpeg[at + 5] = char(h >> 8), jpeg[at + 6] = char(h & 0xFF);
    jpeg[at + 7] = char(w >> 8), jpeg[at + 8] = char(w & 0xFF);
    return jpeg;
}

std::string app1(const std::string& payload) {
    // A segment's length counts its own two bytes but not the marker, so a payload of 32 bytes
    // gives 00 22 and the largest that fits is 65533.
    const std::size_t length = payload.size() + 2;
    return std::string("\xFF\xE1") + char(length >> 8) + char(length & 0xFF) + payload;
}

std::string exif_payload(int orientation, const char* byte_order) {
    const bool big = byte_order[0] == 'M';
    auto u16 = [&](unsigned v) {
        return big ? std::string{char(v >> 8), char(v & 0xFF)} : std::string{char(v & 0xFF), char(v >> 8)};
    };
    auto u32 = [&](std::uint32_t v) {
        return big ? u16(v >> 16) + u16(v & 0xFFFF) : u16(v & 0xFFFF) + u16(v >> 16);
    };
    std::string tiff = std::string(byte_order, 2) + u16(42) + u32(8);
    tiff += u16(2);                                                // two entries
    tiff += u16(0x010F) + u16(2) + u32(4) + std::string("cam", 4);  // Make, ASCII, in place
    // A SHORT fills the first two bytes of the four-byte value field in either byte order, hence
    // the zero padding after it.
    tiff += u16(0x0112) + u16(3) + u32(1) + u16(unsigned(orientation)) + u16(0);
    tiff += u32(0);  // no next directory
    return std::string("Exif\0\0", 6) + tiff;
}

std::string with_segment(const std::string& jpeg, const std::string& segment) {
    return jpeg.substr(0, 2) + segment + jpeg.substr(2);
}

std::string with_precision(std::string jpeg, int bits) {
    const std::size_t at = frame_header(jpeg);
    if (at != std::string::npos) jpeg[at + 4] = char(bits);
    return jpeg;
}

std::size_t scan_data(const std::string& jpeg) {
    const std::size_t sos = jpeg.find("\xFF\xDA");
    if (sos == std::string::npos) return sos;
    // The length excludes the marker, hence the 2: length bytes 00 0C put the data 14 bytes after
    // the marker's start.
    return sos + 2 + (std::size_t(std::uint8_t(jpeg[sos + 2])) << 8 | std::uint8_t(jpeg[sos + 3]));
}

std::string with_bad_huffman_code(std::string jpeg) {
    const std::size_t data = scan_data(jpeg);
    // The last two bytes, the EOI marker, are left out of the span: data at 600 in 1002 bytes
    // gives 800. Six bytes replace six, so the size is unchanged.
    const std::size_t middle = data + (jpeg.size() - 2 - data) / 2;
    jpeg.replace(middle, 6, "\xFF\x00\xFF\x00\xFF\x00", 6);
    return jpeg;
}

std::string with_stray_bytes_before_restart(std::string jpeg, int index, int count) {
    std::size_t at = scan_data(jpeg);
    // Counting starts at -1 so that index 0 stops at the first restart marker, D0 to D7; stuffed
    // FF 00 pairs are passed over. Too few markers return the JPEG unchanged.
    for (int seen = -1; seen < index && at != std::string::npos;) {
        at = jpeg.find('\xFF', at + 1);
        if (at == std::string::npos || at + 1 >= jpeg.size()) return jpeg;
        const unsigned char next = std::uint8_t(jpeg[at + 1]);
        if (next >= 0xD0 && next <= 0xD7) ++seen;
    }
    jpeg.insert(at, std::string(std::size_t(count), '\x12'));
    return jpeg;
}

std::string with_stray_bytes_before(std::string jpeg, unsigned char marker, int count) {
    const std::size_t at = jpeg.find(std::string{'\xFF', char(marker)});
    if (at != std::string::npos) jpeg.insert(at, std::string(std::size_t(count), '\x12'));
    return jpeg;
}

}  // namespace testing_support
