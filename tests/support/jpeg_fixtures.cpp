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
    jpeg_mem_dest(&c, &memory, &size);
    c.image_width = JDIMENSION(p.width);
    c.image_height = JDIMENSION(p.height);
    c.input_components = form == JpegForm::grey ? 1 : form == JpegForm::cmyk ? 4 : 3;
    c.in_color_space = form == JpegForm::grey   ? JCS_GRAYSCALE
                       : form == JpegForm::cmyk ? JCS_CMYK
                                                : JCS_RGB;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, 90, TRUE);
    if (form == JpegForm::progressive) jpeg_simple_progression(&c);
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

std::size_t frame_header(const std::string& jpeg) {
    for (std::size_t i = 2; i + 1 < jpeg.size(); ++i)
        if (jpeg[i] == '\xFF' && (jpeg[i + 1] == '\xC0' || jpeg[i + 1] == '\xC2')) return i;
    return std::string::npos;
}

std::string jpeg_claiming(std::string jpeg, std::uint16_t w, std::uint16_t h) {
    const std::size_t at = frame_header(jpeg);
    if (at == std::string::npos) return jpeg;
    jpeg[at + 5] = char(h >> 8), jpeg[at + 6] = char(h & 0xFF);
    jpeg[at + 7] = char(w >> 8), jpeg[at + 8] = char(w & 0xFF);
    return jpeg;
}

}  // namespace testing_support
