// Writes the fuzz targets' seed corpora: a few tiny pictures of each layout the readers handle
// (written here with libpng, libtiff and libjpeg, not stored), and a few tile-call inputs.
//   make_seeds DIR   fills DIR/png, DIR/png_decoders, DIR/tiff, DIR/jpeg and DIR/plugin
#include <png.h>
#include <sys/stat.h>
#include <tiffio.h>

#include <cstdint>
#include <cstdio>
// jpeglib.h wants size_t and FILE declared first.
#include <jpeglib.h>
#include <string>
#include <vector>

namespace {

// Deterministic filler, so the same arguments give the same seed bytes on each run. Sums wrap to a
// byte: index 32 gives 32 * 37 + 11 = 1195, stored as 171. The second term keeps the sequence from
// simply repeating after 256 bytes: index 256 gives 88, where the first term alone would return to
// 0.
std::vector<std::uint8_t> pattern(int w, int h, int samples, int bytes_per_sample) {
    std::vector<std::uint8_t> v(std::size_t(w) * h * samples * bytes_per_sample);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = std::uint8_t(i * 37 + (i >> 5) * 11);
    return v;
}

// Returns false when the file cannot be opened, libpng reports an error or the close fails. A
// palette picture needs a bit depth of at least 2, since four entries are written.
bool write_png(const std::string& file, int w, int h, int bit_depth, int colour_type,
               bool interlaced) {
    std::FILE* f = std::fopen(file.c_str(), "wb");
    if (!f) return false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // With no error handler given, libpng reports a fatal error by jumping back here, so this has
    // to be set before the first call that writes.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        std::fclose(f);
        return false;
    }
    png_init_io(png, f);
    png_set_IHDR(png, info, png_uint_32(w), png_uint_32(h), bit_depth, colour_type,
                 interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    // The palette and its transparency must be set before png_write_info, which writes them ahead
    // of the pixels. Four colours are all that a 2-bit index can reach; entry 0 is fully
    // transparent, entry 1 about half, and the entries without an alpha value count as opaque.
    if (colour_type == PNG_COLOR_TYPE_PALETTE) {
        png_color palette[4] = {{0, 0, 0}, {255, 0, 0}, {0, 255, 0}, {255, 255, 255}};
        png_set_PLTE(png, info, palette, 4);
        png_byte alpha[2] = {0, 128};
        png_set_tRNS(png, info, alpha, 2, nullptr);
    }
    png_text text{};
    text.compression = PNG_TEXT_COMPRESSION_zTXt;
    text.key = const_cast<char*>("Comment");
    text.text = const_cast<char*>("seed");
    png_set_text(png, info, &text, 1);
    // 23622 dots per metre * 0.0254 is about 600 dots per inch.
    png_set_pHYs(png, info, 23622, 23622, PNG_RESOLUTION_METER);
    png_write_info(png, info);
    const int channels = png_get_channels(png, info);
    // Rows are packed and rounded up to whole bytes: 33 one-bit grey pixels take (33 + 7) / 8 = 5
    // bytes, 7 pixels of 16-bit RGB take 42. A palette picture counts as one channel.
    const std::size_t row = (std::size_t(w) * channels * bit_depth + 7) / 8;
    std::vector<std::uint8_t> data = pattern(int(row), h, 1, 1);
    std::vector<png_bytep> rows(static_cast<std::size_t>(h));
    for (int y = 0; y < h; ++y) rows[std::size_t(y)] = data.data() + std::size_t(y) * row;
    // Given the whole picture, libpng makes the Adam7 passes itself, so interlaced and plain files
    // share this call. The row pointers lead into `data`, which must stay alive until then.
    png_write_image(png, rows.data());
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return std::fclose(f) == 0;
}

// Writes interleaved samples, either as 16 x 16 tiles or as strips; `rows_per_strip` matters only
// for strips.
bool write_tiff(const std::string& file, int w, int h, int bits, int samples, int photometric,
                int compression, bool tiled, std::uint32_t rows_per_strip) {
    TIFF* t = TIFFOpen(file.c_str(), "w");
    if (!t) return false;
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, std::uint32_t(w));
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, std::uint32_t(h));
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, bits);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, samples);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, photometric);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_COMPRESSION, compression);
    // The sample beyond grey or RGB has to be declared, here as alpha not multiplied into the
    // colour.
    if (samples == 4 || samples == 2) {
        const std::uint16_t extra = EXTRASAMPLE_UNASSALPHA;
        TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, &extra);
    }
    const int bytes = bits >= 8 ? bits / 8 : 1;
    const std::size_t row = (std::size_t(w) * samples * bits + 7) / 8;
    bool ok = true;
    if (tiled) {
        TIFFSetField(t, TIFFTAG_TILEWIDTH, 16);
        TIFFSetField(t, TIFFTAG_TILELENGTH, 16);
        const std::vector<std::uint8_t> tile = pattern(16, 16, samples, bytes);
        // The same full tile is written at each position, also where it would reach past the right
        // or bottom edge, as TIFF stores edge tiles whole. A 32 x 32 picture gets four.
        for (int y = 0; y < h; y += 16)
            for (int x = 0; x < w; x += 16)
                ok = ok && TIFFWriteTile(t, const_cast<std::uint8_t*>(tile.data()), std::uint32_t(x),
                                         std::uint32_t(y), 0, 0) >= 0;
    } else {
        // The last strip may be shorter: 9 rows at 4 per strip make strips of 4, 4 and 1.
        TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, rows_per_strip);
        std::vector<std::uint8_t> data = pattern(int(row), h, 1, 1);
        for (int y = 0; ok && y < h; ++y)
            ok = TIFFWriteScanline(t, data.data() + std::size_t(y) * row, std::uint32_t(y), 0) >= 0;
    }
    TIFFClose(t);
    return ok;
}

// `orientation` > 1 adds an EXIF block that says so (big-endian), as a camera writes it.
bool write_jpeg(const std::string& file, int w, int h, int components, bool progressive,
                int orientation = 1) {
    std::FILE* f = std::fopen(file.c_str(), "wb");
    if (!f) return false;
    jpeg_compress_struct c;
    jpeg_error_mgr err;
    // The standard handler prints a fatal error and exits the process, so false is returned only
    // for a failed open or close. It must be in place before jpeg_create_compress.
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    jpeg_stdio_dest(&c, f);
    c.image_width = JDIMENSION(w);
    c.image_height = JDIMENSION(h);
    c.input_components = components;
    c.in_color_space = components == 1 ? JCS_GRAYSCALE : JCS_RGB;
    // The defaults depend on the input colour space, so that is set first; quality and progression
    // then adjust them.
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, 80, TRUE);
    if (progressive) jpeg_simple_progression(&c);
    jpeg_start_compress(&c, TRUE);
    if (orientation > 1) {
        // A minimal TIFF structure after the Exif signature: a directory at offset 8 with one
        // entry, tag 0x0112, holding one 16-bit value, and no further directory. The value must
        // fit its low byte.
        const unsigned char exif[] = {'E', 'x', 'i', 'f', 0, 0, 'M', 'M', 0, 42, 0, 0, 0, 8,
                                      0, 1, 0x01, 0x12, 0, 3, 0, 0, 0, 1,
                                      0, static_cast<unsigned char>(orientation), 0, 0, 0, 0, 0, 0};
        // Extra markers may only go between jpeg_start_compress and the first scanline.
        jpeg_write_marker(&c, JPEG_APP0 + 1, exif, sizeof exif);
    }
    std::vector<std::uint8_t> data = pattern(w, h, components, 1);
    // jpeg_write_scanlines advances next_scanline, which both picks the row and ends the loop.
    while (c.next_scanline < c.image_height) {
        JSAMPROW row = data.data() + std::size_t(c.next_scanline) * std::size_t(w * components);
        jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    return std::fclose(f) == 0;
}

bool write_bytes(const std::string& file, const std::vector<std::uint8_t>& bytes) {
    std::FILE* f = std::fopen(file.c_str(), "wb");
    if (!f) return false;
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // The close comes first in the expression so that it also happens after a short write.
    return std::fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_seeds DIR\n");
        return 2;
    }
    const std::string dir = argv[1];
    // The empty suffix makes DIR itself before its children; DIR's parent must exist. Results are
    // ignored because the directories may already be there, and a real failure shows when a seed
    // cannot be opened.
    for (const char* sub : {"", "/png", "/png_decoders", "/tiff", "/jpeg", "/plugin"})
        ::mkdir((dir + sub).c_str(), 0755);
    // `&=` does not short-circuit, so the remaining seeds are still written after one fails.
    bool ok = true;
    const std::string png = dir + "/png/", tif = dir + "/tiff/";
    ok &= write_png(png + "rgba8.png", 20, 9, 8, PNG_COLOR_TYPE_RGB_ALPHA, false);
    // The 8-bit forms the tool's own IDAT reader takes, for the decoders' target.
    const std::string decoders = dir + "/png_decoders/";
    ok &= write_png(decoders + "rgba8.png", 20, 9, 8, PNG_COLOR_TYPE_RGB_ALPHA, false);
    ok &= write_png(decoders + "rgb8.png", 17, 12, 8, PNG_COLOR_TYPE_RGB, false);
    ok &= write_png(decoders + "grey8.png", 31, 7, 8, PNG_COLOR_TYPE_GRAY, false);
    ok &= write_png(decoders + "grey-alpha8.png", 9, 14, 8, PNG_COLOR_TYPE_GRAY_ALPHA, false);
    ok &= write_png(png + "rgb16.png", 7, 5, 16, PNG_COLOR_TYPE_RGB, false);
    ok &= write_png(png + "grey1.png", 33, 6, 1, PNG_COLOR_TYPE_GRAY, false);
    // The interlaced sizes are no multiples of 8, so Adam7's last blocks are partial: 33 x 17
    // leaves one column and one row.
    ok &= write_png(png + "grey1-interlaced.png", 33, 17, 1, PNG_COLOR_TYPE_GRAY, true);
    ok &= write_png(png + "palette2-interlaced.png", 13, 11, 2, PNG_COLOR_TYPE_PALETTE, true);
    ok &= write_png(png + "grey-alpha8-interlaced.png", 9, 9, 8, PNG_COLOR_TYPE_GRAY_ALPHA, true);
    ok &= write_tiff(tif + "rgba-deflate.tif", 20, 9, 8, 4, PHOTOMETRIC_RGB,
                     COMPRESSION_ADOBE_DEFLATE, false, 4);
    ok &= write_tiff(tif + "rgb16-one-strip.tif", 12, 10, 16, 3, PHOTOMETRIC_RGB,
                     COMPRESSION_ADOBE_DEFLATE, false, 10);
    ok &= write_tiff(tif + "grey-lzw.tif", 17, 8, 8, 1, PHOTOMETRIC_MINISBLACK, COMPRESSION_LZW,
                     false, 3);
    ok &= write_tiff(tif + "bilevel-g4.tif", 40, 12, 1, 1, PHOTOMETRIC_MINISWHITE,
                     COMPRESSION_CCITTFAX4, false, 12);
    // Five rows per strip split the 12 rows into 5, 5 and 2, while the G4 picture is a single
    // strip.
    ok &= write_tiff(tif + "bilevel-g3.tif", 40, 12, 1, 1, PHOTOMETRIC_MINISWHITE,
                     COMPRESSION_CCITTFAX3, false, 5);
    ok &= write_tiff(tif + "tiled-rgba.tif", 32, 32, 8, 4, PHOTOMETRIC_RGB, COMPRESSION_NONE, true,
                     0);
    ok &= write_tiff(tif + "palette-packbits.tif", 9, 4, 8, 1, PHOTOMETRIC_MINISBLACK,
                     COMPRESSION_PACKBITS, false, 2);
    const std::string jpg = dir + "/jpeg/";
    ok &= write_jpeg(jpg + "rgb-baseline.jpg", 24, 17, 3, false);
    ok &= write_jpeg(jpg + "rgb-progressive.jpg", 24, 17, 3, true);
    ok &= write_jpeg(jpg + "grey-baseline.jpg", 19, 9, 1, false);
    // Orientation 6 means a quarter turn clockwise for display, so the stored 24 x 17 shows as 17
    // x 24.
    ok &= write_jpeg(jpg + "rgb-on-its-side.jpg", 24, 17, 3, false, 6);
    // Tile calls: an operation byte, eight bytes of layout seed, then colour and coverage bytes.
    for (int i = 0; i < 6; ++i) {
        std::vector<std::uint8_t> call(9 + 64);
        // In the plug-in target bit 0 picks blend or merge and the bits above it, modulo 3, the
        // layout, so 0 to 5 cover all six pairs: 5 is merge with layout 2.
        call[0] = std::uint8_t(i);
        for (std::size_t k = 1; k < call.size(); ++k) call[k] = std::uint8_t(k * 29 + i * 71);
        ok &= write_bytes(dir + "/plugin/call-" + std::to_string(i), call);
    }
    if (!ok) {
        std::fprintf(stderr, "make_seeds: cannot write the seeds in %s\n", dir.c_str());
        return 1;
    }
    return 0;
}
