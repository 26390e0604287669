// PNG output: bands filtered and deflated on several threads (the codec), joined into one zlib
// stream in the file (the assembler); 1-bit grey, 8-bit grey, RGB or RGB with alpha as the page's form says.
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "formats/band_codec.hpp"
#include "files/byte_sink.hpp"
#include "formats/checksum.hpp"
#include "formats/png_filters.hpp"

namespace preview {

namespace {

// Builds a PNG from separately compressed bands of rows. encode() filters and deflates one band,
// and decode() turns such a band back into pixels; both only read the page layout. begin(), add()
// and finish() write to the sink and must be called in that order, with the bands added from the
// top of the page down. The payloads of all IDAT chunks together form one zlib stream: the header
// from begin(), the bands, then the closing block and the checksum that add() has been
// accumulating.
void put_u32(std::uint8_t* p, std::uint32_t v) {
    // Most significant byte first, as PNG and zlib store their integers: 300 becomes 00 00 01 2C.
    p[0] = std::uint8_t(v >> 24);
    p[1] = std::uint8_t(v >> 16);
    p[2] = std::uint8_t(v >> 8);
    p[3] = std::uint8_t(v);
}

// The 8-bit forms: each row filtered as the deflater's effort says (png_filters.hpp), a
// band's first row without the row above, so that the band deflates on its own.
void encode_band(Deflater& deflater, PixelForm form, const std::uint8_t* bgra, int width,
                 int rows, EncodedBand& out) {
    const int bpp = samples_of(form);
    const std::size_t n = std::size_t(width) * std::size_t(bpp);
    std::vector<std::uint8_t> line(n + 1), cur(n), up(n);
    const FilterChoice choice = deflater.effort() == Effort::fast       ? FilterChoice::up
                                : deflater.effort() == Effort::standard ? FilterChoice::paeth
                                                                        : FilterChoice::per_row;
    deflater.begin(out, Deflater::Form::piece);
    for (int y = 0; y < rows; ++y) {
        row_to_samples(form, bgra + std::size_t(y) * std::size_t(width) * 4u, width, cur.data());
        filter_line(choice, cur.data(), y > 0 ? up.data() : nullptr, n, bpp, line.data());
        deflater.add(line.data(), line.size());
        cur.swap(up);
    }
    deflater.end();
}

void encode_bilevel_band(Deflater& deflater, const std::uint8_t* packed, int width, int rows,
                         EncodedBand& out) {
    const std::size_t row_bytes = packed_row_bytes(width);
    std::vector<std::uint8_t> line(row_bytes + 1);
    deflater.begin(out, Deflater::Form::piece);
    // Filter type 0 (none) for each row, set once because the copies start one byte further on. No
    // row refers to another, so the band stands alone here too.
    line[0] = 0;
    for (int y = 0; y < rows; ++y) {
        std::memcpy(line.data() + 1, packed + std::size_t(y) * row_bytes, row_bytes);
        deflater.add(line.data(), line.size());
    }
    deflater.end();
}

// The colour type of each form, and its bit depth.
std::uint8_t colour_type(PixelForm form) {
    // Bilevel and grey share colour type 0; the bit depth in begin() tells them apart.
    switch (form) {
        case PixelForm::rgb:
            return 2;
        case PixelForm::rgba:
            return 6;
        default:
            return 0;  // grey
    }
}

class PngCodec final : public BandCodec {
   public:
    explicit PngCodec(int width) : width_(width) {}

    void encode(Deflater& deflater, PixelForm form, const Band& band,
                EncodedBand& out) const override {
        if (form == PixelForm::bilevel)
            encode_bilevel_band(deflater, band.packed, width_, band.rows, out);
        else
            encode_band(deflater, form, band.bgra, width_, band.rows, out);
    }

    bool decode(PixelForm form, const EncodedBand& band, int rows,
                std::uint8_t* bgra) const override {
        const bool bilevel = form == PixelForm::bilevel;
        const int bpp = samples_of(form);
        const std::size_t n = bilevel ? packed_row_bytes(width_)
                                      : std::size_t(width_) * std::size_t(bpp);
        std::vector<std::uint8_t> raw;
        if (band.raw_size != (n + 1) * std::size_t(rows) ||
            !inflate_band(band, Deflater::Form::piece, raw))
            return false;
        for (int y = 0; y < rows; ++y) {
            std::uint8_t* line = raw.data() + std::size_t(y) * (n + 1);
            std::uint8_t* row = line + 1;
            if (!unfilter_row(line[0], row, y > 0 ? row - (n + 1) : nullptr, n, bilevel ? 1 : bpp))
                return false;
            std::uint8_t* out = bgra + std::size_t(y) * std::size_t(width_) * 4u;
            if (bilevel)
                unpack_bilevel(row, width_, 1, out);
            else
                row_from_samples(form, row, width_, out);
        }
        return true;
    }

    std::string encoding(PixelForm form) const override {
        return std::string("PNG lines, ") + describe(form);
    }

   private:
    int width_;
};

class PngAssembler final : public FileAssembler {
   public:
    PngAssembler(ByteSink& out, const PageLayout& page) : out_(out), page_(page) {}

    bool begin(PixelForm form, std::string& error) override {
        static const std::uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
        std::uint8_t ihdr[13];
        put_u32(ihdr, static_cast<std::uint32_t>(page_.width));
        put_u32(ihdr + 4, static_cast<std::uint32_t>(page_.height));
        ihdr[8] = form == PixelForm::bilevel ? 1 : 8;
        ihdr[9] = colour_type(form);
        // Deflate compression, the standard filter set, no interlacing.
        ihdr[10] = ihdr[11] = ihdr[12] = 0;
        std::uint8_t phys[9];
        // Dots per inch to whole dots per metre: 300 / 0.0254 = 11811.02, stored as 11811.
        put_u32(phys, static_cast<std::uint32_t>(std::lround(page_.resolution.x_dpi / 0.0254)));
        put_u32(phys + 4,
                static_cast<std::uint32_t>(std::lround(page_.resolution.y_dpi / 0.0254)));
        phys[8] = 1;  // per metre
        static const std::uint8_t zlib_header[2] = {0x78, 0x01};
        // pHYs has to come before the first IDAT. The first failed write stops the chain.
        return out_.write(signature, 8, error) && chunk("IHDR", ihdr, 13, error) &&
               chunk("pHYs", phys, 9, error) && chunk("IDAT", zlib_header, 2, error);
    }

    bool add(const EncodedBand& band, int, std::string& error) override {
        // The combined checksum depends on the order of the bands and on the second one's
        // uncompressed length, filter bytes included.
        adler_ = static_cast<std::uint32_t>(
            adler32_combine(adler_, band.adler, static_cast<z_off_t>(band.raw_size)));
        // Chunks stay well below the format's 2^31 limit.
        constexpr std::size_t kMaxChunk = std::size_t(1) << 30;
        // A band of 2.5 GiB goes out as chunks of 1, 1 and 0.5 GiB; readers join IDAT payloads, so
        // a cut may fall anywhere. An empty band writes no chunk.
        for (std::size_t at = 0; at < band.bytes.size(); at += kMaxChunk) {
            const std::size_t n = std::min(kMaxChunk, band.bytes.size() - at);
            if (!chunk("IDAT", band.bytes.data() + at, n, error)) return false;
        }
        return true;
    }

    bool finish(std::string& error) override {
        // An empty final block closes the deflate stream; the checksum follows.
        std::uint8_t last[6] = {0x03, 0x00};
        // The block's two bytes are read properly only if the last band ended on a byte boundary.
        put_u32(last + 2, adler_);
        return chunk("IDAT", last, 6, error) && chunk("IEND", nullptr, 0, error);
    }

   private:
    bool chunk(const char* type, const std::uint8_t* data, std::size_t size, std::string& error) {
        std::uint8_t head[8];
        put_u32(head, static_cast<std::uint32_t>(size));
        std::memcpy(head + 4, type, 4);
        // The CRC covers the type and the data but not the length field.
        std::uint32_t crc = crc32_of(kCrc32Start, head + 4, 4);
        // IEND passes a null pointer with size 0, so `data` is left alone then.
        if (size) crc = crc32_of(crc, data, size);
        std::uint8_t tail[4];
        put_u32(tail, crc);
        return out_.write(head, 8, error) && (size == 0 || out_.write(data, size, error)) &&
               out_.write(tail, 4, error);
    }

    ByteSink& out_;
    PageLayout page_;
    // Checksum of the uncompressed rows added so far; one writer therefore serves one file.
    std::uint32_t adler_ = kAdler32Start;
};

}  // namespace

std::unique_ptr<BandCodec> make_png_codec(int width) { return std::make_unique<PngCodec>(width); }

std::unique_ptr<FileAssembler> make_png_assembler(ByteSink& out, const PageLayout& page) {
    return std::make_unique<PngAssembler>(out, page);
}

}  // namespace preview
