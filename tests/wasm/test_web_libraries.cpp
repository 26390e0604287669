// The libraries the page reads and writes pictures with, built for WebAssembly from Debian's
// sources (web/libraries), each put through a round trip in memory: what is written is read back
// the same (libtiff in each of its codecs, its outside libraries' too), and libjpeg, libtiff's
// JPEG strips and zlib give exactly the bytes this machine's native libraries, which
// dotw-preview links, give.
#include <gtest/gtest.h>

#include <jpeglib.h>
#include <png.h>
#include <tiffio.h>
#include <zlib.h>

#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "native_cases.h"
#include "native_fixtures.h"  // written at build time by native_fixtures, natively

namespace {

// A fixed pseudo-random sequence: the pixels of every lossless case.
std::vector<std::uint8_t> noise(std::size_t size, std::uint32_t seed) {
    std::vector<std::uint8_t> bytes(size);
    std::uint32_t state = seed;
    for (auto& b : bytes) {
        state = state * 1664525u + 1013904223u;
        b = std::uint8_t(state >> 24);
    }
    return bytes;
}

// Clears the bits past each row's last pixel, which no reader hands back, in rows of fewer than
// eight bits a sample.
void clear_padding(std::vector<std::uint8_t>& pixels, std::size_t row_bytes, std::size_t row_bits) {
    const unsigned used = unsigned(row_bits % 8u);
    if (used == 0) return;
    for (std::size_t end = row_bytes; end <= pixels.size(); end += row_bytes)
        pixels[end - 1] = std::uint8_t(pixels[end - 1] & (0xFFu << (8u - used)));
}

// ---- libpng: written to memory, read from memory, the same samples.

struct PngCase {
    const char* name;
    int colour_type;
    int bit_depth;
    int channels;
    int interlace;
};

struct PngBytes {
    std::vector<std::uint8_t> data;
    std::size_t read = 0;
};

void png_append(png_structp png, png_bytep bytes, png_size_t size) {
    auto* out = static_cast<PngBytes*>(png_get_io_ptr(png));
    out->data.insert(out->data.end(), bytes, bytes + size);
}

void png_take(png_structp png, png_bytep bytes, png_size_t size) {
    auto* in = static_cast<PngBytes*>(png_get_io_ptr(png));
    if (in->read + size > in->data.size()) png_error(png, "read past the end");
    std::memcpy(bytes, in->data.data() + in->read, size);
    in->read += size;
}

void png_flush_nothing(png_structp) {}

TEST(WebLibraries, PngRoundTrip) {
    const PngCase cases[] = {
        {"grey 8", PNG_COLOR_TYPE_GRAY, 8, 1, PNG_INTERLACE_NONE},
        {"RGB 8", PNG_COLOR_TYPE_RGB, 8, 3, PNG_INTERLACE_NONE},
        {"RGBA 8 interlaced", PNG_COLOR_TYPE_RGBA, 8, 4, PNG_INTERLACE_ADAM7},
        {"RGBA 16", PNG_COLOR_TYPE_RGBA, 16, 4, PNG_INTERLACE_NONE},
        {"grey 1", PNG_COLOR_TYPE_GRAY, 1, 1, PNG_INTERLACE_NONE},
    };
    const int width = 67, height = 45;
    for (const PngCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t row_bytes =
            (std::size_t(width) * std::size_t(c.channels) * std::size_t(c.bit_depth) + 7u) / 8u;
        std::vector<std::uint8_t> pixels = noise(row_bytes * height, 7u + unsigned(c.bit_depth));
        clear_padding(pixels, row_bytes, std::size_t(width) * std::size_t(c.channels) * std::size_t(c.bit_depth));

        PngBytes file;
        png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
        png_infop info = png_create_info_struct(png);
        ASSERT_EQ(setjmp(png_jmpbuf(png)), 0) << "libpng failed while writing";
        png_set_write_fn(png, &file, png_append, png_flush_nothing);
        png_set_IHDR(png, info, width, height, c.bit_depth, c.colour_type, c.interlace,
                     PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        png_write_info(png, info);
        std::vector<png_bytep> rows(height);
        for (int y = 0; y < height; ++y)
            rows[std::size_t(y)] = const_cast<png_bytep>(pixels.data() + row_bytes * std::size_t(y));
        png_write_image(png, rows.data());
        png_write_end(png, info);
        png_destroy_write_struct(&png, &info);
        ASSERT_GT(file.data.size(), 8u);
        EXPECT_EQ(png_sig_cmp(file.data.data(), 0, 8), 0);

        png_structp reader = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
        png_infop read_info = png_create_info_struct(reader);
        std::vector<std::uint8_t> back(pixels.size());
        ASSERT_EQ(setjmp(png_jmpbuf(reader)), 0) << "libpng failed while reading";
        png_set_read_fn(reader, &file, png_take);
        png_read_info(reader, read_info);
        EXPECT_EQ(png_get_image_width(reader, read_info), png_uint_32(width));
        EXPECT_EQ(png_get_image_height(reader, read_info), png_uint_32(height));
        EXPECT_EQ(png_get_bit_depth(reader, read_info), c.bit_depth);
        EXPECT_EQ(png_get_color_type(reader, read_info), c.colour_type);
        EXPECT_EQ(png_get_interlace_type(reader, read_info), c.interlace);
        png_set_interlace_handling(reader);
        png_read_update_info(reader, read_info);
        ASSERT_EQ(png_get_rowbytes(reader, read_info), row_bytes);
        std::vector<png_bytep> back_rows(height);
        for (int y = 0; y < height; ++y)
            back_rows[std::size_t(y)] = back.data() + row_bytes * std::size_t(y);
        png_read_image(reader, back_rows.data());
        png_read_end(reader, nullptr);
        png_destroy_read_struct(&reader, &read_info, nullptr);
        EXPECT_TRUE(back == pixels) << "the samples read back differ from those written";
    }
}

// ---- libjpeg: the native decoder's bytes, and the native encoder's files.

TEST(WebLibraries, JpegDecodesAsTheNativeLibjpegTurbo) {
    // The same API (Debian's libjpeg62-turbo: 6.2), whose structures the tool's code is built for.
    EXPECT_EQ(JPEG_LIB_VERSION, DOTW_NATIVE_JPEG_LIB_VERSION);
    ASSERT_EQ(sizeof dotw_native_jpegs / sizeof dotw_native_jpegs[0], dotw_jpeg_case_count);
    for (std::size_t i = 0; i < dotw_jpeg_case_count; ++i) {
        const dotw_jpeg_case& c = dotw_jpeg_cases[i];
        SCOPED_TRACE(c.name);
        const dotw_native_jpeg& native = dotw_native_jpegs[i];
        unsigned long long hash = 0;
        int width = 0, height = 0;
        ASSERT_TRUE(dotw_jpeg_decode_hash(native.data, native.size, &hash, &width, &height));
        EXPECT_EQ(width, c.width);
        EXPECT_EQ(height, c.height);
        EXPECT_EQ(hash, native.decoded) << "the native file decodes to other pixels here";

        unsigned char* ours = nullptr;
        unsigned long size = 0;
        ASSERT_TRUE(dotw_jpeg_compress(&c, &ours, &size));
        const bool same_file = size == native.size && std::memcmp(ours, native.data, size) == 0;
        std::free(ours);
        EXPECT_TRUE(same_file) << "the same picture compresses to another file here (" << size
                               << " bytes, natively " << native.size << ")";
    }
}

// ---- libtiff: written and read back through client procedures over memory.

struct TiffMemory {
    std::vector<std::uint8_t> data;
    std::size_t at = 0;
};

tmsize_t tiff_read(thandle_t h, void* buffer, tmsize_t size) {
    auto* m = static_cast<TiffMemory*>(h);
    const std::size_t n = std::min(std::size_t(size), m->data.size() - std::min(m->at, m->data.size()));
    if (n) std::memcpy(buffer, m->data.data() + m->at, n);
    m->at += n;
    return tmsize_t(n);
}

tmsize_t tiff_write(thandle_t h, void* buffer, tmsize_t size) {
    auto* m = static_cast<TiffMemory*>(h);
    const std::size_t n = std::size_t(size);
    if (m->at + n > m->data.size()) m->data.resize(m->at + n);
    std::memcpy(m->data.data() + m->at, buffer, n);
    m->at += n;
    return size;
}

toff_t tiff_seek(thandle_t h, toff_t offset, int whence) {
    auto* m = static_cast<TiffMemory*>(h);
    std::uint64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? m->at : m->data.size();
    m->at = std::size_t(base + offset);
    return m->at;
}

int tiff_close(thandle_t) { return 0; }
toff_t tiff_size(thandle_t h) { return static_cast<TiffMemory*>(h)->data.size(); }
int tiff_map(thandle_t, void**, toff_t*) { return 0; }
void tiff_unmap(thandle_t, void*, toff_t) {}

TIFF* tiff_open(TiffMemory& m, const char* mode) {
    m.at = 0;
    return TIFFClientOpen("memory", mode, &m, tiff_read, tiff_write, tiff_seek, tiff_close,
                          tiff_size, tiff_map, tiff_unmap);
}

struct TiffCase {
    const char* name;
    std::uint16_t compression;
    std::uint16_t photometric;
    std::uint16_t bits;
    std::uint16_t samples;
    std::uint16_t predictor;  // 0: none written
    int tolerance;            // 0: lossless, the samples read back are the samples written
};

// A smooth picture for the lossy case (JPEG), noise for the lossless ones.
std::vector<std::uint8_t> tiff_pixels(const TiffCase& c, int width, int height, std::size_t row_bytes) {
    if (c.tolerance == 0) {
        std::vector<std::uint8_t> pixels = noise(row_bytes * std::size_t(height), c.compression);
        clear_padding(pixels, row_bytes, std::size_t(width) * c.samples * c.bits);
        return pixels;
    }
    std::vector<std::uint8_t> pixels(row_bytes * std::size_t(height));
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (int s = 0; s < c.samples; ++s)
                pixels[row_bytes * std::size_t(y) + std::size_t(x * c.samples + s)] =
                    std::uint8_t((x * 3 + y * (s + 1) * 2) % 256 / 2 + 40);
    return pixels;
}

TEST(WebLibraries, TiffRoundTrip) {
    TIFFSetErrorHandler(nullptr);
    TIFFSetWarningHandler(nullptr);
    const TiffCase cases[] = {
        {"LZW RGB 8, predictor", COMPRESSION_LZW, PHOTOMETRIC_RGB, 8, 3, PREDICTOR_HORIZONTAL, 0},
        {"LZW grey 8", COMPRESSION_LZW, PHOTOMETRIC_MINISBLACK, 8, 1, 0, 0},
        {"Deflate RGBA 8", COMPRESSION_ADOBE_DEFLATE, PHOTOMETRIC_RGB, 8, 4, 0, 0},
        {"Deflate grey 16, predictor", COMPRESSION_ADOBE_DEFLATE, PHOTOMETRIC_MINISBLACK, 16, 1,
         PREDICTOR_HORIZONTAL, 0},
        {"PackBits RGB 8", COMPRESSION_PACKBITS, PHOTOMETRIC_RGB, 8, 3, 0, 0},
        {"Group 4 bilevel", COMPRESSION_CCITTFAX4, PHOTOMETRIC_MINISWHITE, 1, 1, 0, 0},
        {"Group 3 bilevel", COMPRESSION_CCITTFAX3, PHOTOMETRIC_MINISWHITE, 1, 1, 0, 0},
        {"JPEG RGB 8", COMPRESSION_JPEG, PHOTOMETRIC_RGB, 8, 3, 0, 10},
        {"JPEG grey 8", COMPRESSION_JPEG, PHOTOMETRIC_MINISBLACK, 8, 1, 0, 10},
        // The codecs of the outside libraries Debian's libtiff is built with.
        {"LZMA RGB 8, predictor", COMPRESSION_LZMA, PHOTOMETRIC_RGB, 8, 3, PREDICTOR_HORIZONTAL, 0},
        {"ZSTD grey 16, predictor", COMPRESSION_ZSTD, PHOTOMETRIC_MINISBLACK, 16, 1,
         PREDICTOR_HORIZONTAL, 0},
        {"WebP lossless RGB 8", COMPRESSION_WEBP, PHOTOMETRIC_RGB, 8, 3, 0, 0},
        {"LERC grey 8", COMPRESSION_LERC, PHOTOMETRIC_MINISBLACK, 8, 1, 0, 0},
        {"JBIG bilevel", COMPRESSION_JBIG, PHOTOMETRIC_MINISWHITE, 1, 1, 0, 0},
    };
    const int width = 83, height = 61;
    for (const TiffCase& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(TIFFIsCODECConfigured(c.compression));
        const std::size_t row_bytes = (std::size_t(width) * c.samples * c.bits + 7u) / 8u;
        const std::vector<std::uint8_t> pixels = tiff_pixels(c, width, height, row_bytes);

        TiffMemory file;
        TIFF* out = tiff_open(file, "w");
        ASSERT_NE(out, nullptr);
        TIFFSetField(out, TIFFTAG_IMAGEWIDTH, std::uint32_t(width));
        TIFFSetField(out, TIFFTAG_IMAGELENGTH, std::uint32_t(height));
        TIFFSetField(out, TIFFTAG_BITSPERSAMPLE, c.bits);
        TIFFSetField(out, TIFFTAG_SAMPLESPERPIXEL, c.samples);
        TIFFSetField(out, TIFFTAG_PHOTOMETRIC, c.photometric);
        TIFFSetField(out, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        TIFFSetField(out, TIFFTAG_COMPRESSION, c.compression);
        // Several strips, the last one short; JPEG's strips a multiple of its 8-row blocks. JBIG
        // codes the picture as one image: one strip, written and read whole.
        const bool whole = c.compression == COMPRESSION_JBIG;
        const int strip_rows = whole ? height : 16;
        TIFFSetField(out, TIFFTAG_ROWSPERSTRIP, std::uint32_t(strip_rows));
        if (c.samples == 4) {
            const std::uint16_t extra[] = {EXTRASAMPLE_UNASSALPHA};
            TIFFSetField(out, TIFFTAG_EXTRASAMPLES, 1, extra);
        }
        if (c.predictor) TIFFSetField(out, TIFFTAG_PREDICTOR, c.predictor);
        if (c.compression == COMPRESSION_JPEG) {
            TIFFSetField(out, TIFFTAG_JPEGQUALITY, 95);
            TIFFSetField(out, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
        }
        if (c.compression == COMPRESSION_WEBP) TIFFSetField(out, TIFFTAG_WEBP_LOSSLESS, 1);
        if (c.compression == COMPRESSION_CCITTFAX3)
            TIFFSetField(out, TIFFTAG_GROUP3OPTIONS, std::uint32_t(GROUP3OPT_2DENCODING));
        std::vector<std::uint8_t> row(row_bytes);
        for (int y = 0; y < height && !whole; ++y) {
            std::memcpy(row.data(), pixels.data() + row_bytes * std::size_t(y), row_bytes);
            ASSERT_EQ(TIFFWriteScanline(out, row.data(), std::uint32_t(y), 0), 1);
        }
        if (whole) {
            std::vector<std::uint8_t> strip = pixels;
            ASSERT_EQ(TIFFWriteEncodedStrip(out, 0, strip.data(), tmsize_t(strip.size())),
                      tmsize_t(strip.size()));
        }
        TIFFClose(out);
        ASSERT_GT(file.data.size(), 8u);

        TIFF* in = tiff_open(file, "r");
        ASSERT_NE(in, nullptr);
        std::uint32_t w = 0, h = 0;
        std::uint16_t bits = 0, samples = 0, compression = 0;
        TIFFGetField(in, TIFFTAG_IMAGEWIDTH, &w);
        TIFFGetField(in, TIFFTAG_IMAGELENGTH, &h);
        TIFFGetField(in, TIFFTAG_BITSPERSAMPLE, &bits);
        TIFFGetField(in, TIFFTAG_SAMPLESPERPIXEL, &samples);
        TIFFGetField(in, TIFFTAG_COMPRESSION, &compression);
        EXPECT_EQ(w, std::uint32_t(width));
        EXPECT_EQ(h, std::uint32_t(height));
        EXPECT_EQ(bits, c.bits);
        EXPECT_EQ(samples, c.samples);
        EXPECT_EQ(compression, c.compression);
        EXPECT_EQ(TIFFNumberOfStrips(in), std::uint32_t((height + strip_rows - 1) / strip_rows));
        if (c.compression == COMPRESSION_JPEG)
            TIFFSetField(in, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
        std::vector<std::uint8_t> back(pixels.size());
        for (int y = 0; y < height && !whole; ++y)
            ASSERT_EQ(TIFFReadScanline(in, back.data() + row_bytes * std::size_t(y), std::uint32_t(y), 0), 1);
        if (whole)
            ASSERT_EQ(TIFFReadEncodedStrip(in, 0, back.data(), tmsize_t(back.size())), tmsize_t(back.size()));
        TIFFClose(in);

        if (c.tolerance == 0) {
            EXPECT_TRUE(back == pixels) << "the samples read back differ from those written";
        } else {
            int worst = 0;
            for (std::size_t i = 0; i < pixels.size(); ++i)
                worst = std::max(worst, std::abs(int(back[i]) - int(pixels[i])));
            EXPECT_LE(worst, c.tolerance) << "JPEG strips read back far from what was written";
        }
    }
}

// JPEG strips in a TIFF are where libtiff and libjpeg meet: the file written and the samples read
// back are the native ones, byte for byte.
TEST(WebLibraries, TiffJpegStripsAsTheNativeLibtiff) {
    ASSERT_EQ(sizeof dotw_native_tiff_jpegs / sizeof dotw_native_tiff_jpegs[0],
              dotw_tiff_jpeg_case_count);
    for (std::size_t i = 0; i < dotw_tiff_jpeg_case_count; ++i) {
        SCOPED_TRACE(dotw_tiff_jpeg_cases[i].name);
        unsigned long long file = 0, pixels = 0;
        ASSERT_TRUE(dotw_tiff_jpeg_hash(&dotw_tiff_jpeg_cases[i], &file, &pixels));
        EXPECT_EQ(file, dotw_native_tiff_jpegs[i].file) << "another file written";
        EXPECT_EQ(pixels, dotw_native_tiff_jpegs[i].pixels) << "other samples read back";
    }
}

// ---- zlib: the page's deflate is dotw-preview's, byte for byte.

TEST(WebLibraries, ZlibDeflatesAsTheNativeZlib) {
    EXPECT_STREQ(zlibVersion(), DOTW_NATIVE_ZLIB_VERSION);
    ASSERT_EQ(sizeof dotw_native_deflates / sizeof dotw_native_deflates[0], dotw_deflate_case_count);
    for (std::size_t i = 0; i < dotw_deflate_case_count; ++i) {
        SCOPED_TRACE(dotw_deflate_cases[i].name);
        unsigned long long hash = 0;
        unsigned long size = 0;
        ASSERT_TRUE(dotw_deflate_hash(&dotw_deflate_cases[i], &hash, &size));
        EXPECT_EQ(size, dotw_native_deflates[i].size);
        EXPECT_EQ(hash, dotw_native_deflates[i].hash);
    }
}

// ---- libqpdf: a one-page PDF written to memory, read back.

std::string write_pdf() {
    QPDF pdf;
    pdf.emptyPDF();
    const std::string content = "0.5 g 72 72 144 144 re f\n";
    QPDFObjectHandle stream = QPDFObjectHandle::newStream(&pdf, content);
    QPDFObjectHandle page = pdf.makeIndirectObject(QPDFObjectHandle::parse(
        "<< /Type /Page /MediaBox [0 0 288 360] /Resources << >> >>"));
    page.replaceKey("/Contents", stream);
    QPDFPageDocumentHelper(pdf).addPage(QPDFPageObjectHelper(page), false);
    QPDFWriter writer(pdf);
    writer.setOutputMemory();
    writer.setDeterministicID(true);
    writer.setCompressStreams(true);
    writer.write();
    std::shared_ptr<Buffer> buffer = writer.getBufferSharedPointer();
    return std::string(reinterpret_cast<const char*>(buffer->getBuffer()), buffer->getSize());
}

TEST(WebLibraries, QpdfWritesAndReadsAPage) {
    std::string bytes;
    try {
        bytes = write_pdf();
    } catch (const std::exception& e) {
        FAIL() << "qpdf threw: " << e.what();
    }
    ASSERT_GT(bytes.size(), 5u);
    EXPECT_EQ(bytes.compare(0, 5, "%PDF-"), 0);
    EXPECT_EQ(write_pdf(), bytes) << "the same document written twice differs";
    // The content stream went through zlib: stored as Flate, decoded to what was written.
    EXPECT_NE(bytes.find("/FlateDecode"), std::string::npos);

    QPDF back;
    back.processMemoryFile("written", bytes.data(), bytes.size());
    std::vector<QPDFPageObjectHelper> pages = QPDFPageDocumentHelper(back).getAllPages();
    ASSERT_EQ(pages.size(), 1u);
    QPDFObjectHandle box = pages[0].getObjectHandle().getKey("/MediaBox");
    ASSERT_TRUE(box.isArray());
    EXPECT_EQ(box.getArrayItem(3).getNumericValue(), 360.0);
    std::shared_ptr<Buffer> data = pages[0].getObjectHandle().getKey("/Contents").getStreamData();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(data->getBuffer()), data->getSize()),
              "0.5 g 72 72 144 144 re f\n");
    // A fault is an exception that reaches the caller, not an abort.
    QPDF broken;
    broken.setSuppressWarnings(true);
    EXPECT_THROW(broken.processMemoryFile("broken", "not a PDF", 9), std::exception);
}

}  // namespace
