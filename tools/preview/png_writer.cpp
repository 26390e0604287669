// PNG output: the file assembled from bands deflated on several threads and joined into one
// zlib stream. Every band's first row is filtered on its own, so that bands deflate
// independently.
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "band_writer.hpp"
#include "output_file.hpp"

namespace preview {

namespace {

void put_u32(std::uint8_t* p, std::uint32_t v) {
    p[0] = std::uint8_t(v >> 24);
    p[1] = std::uint8_t(v >> 16);
    p[2] = std::uint8_t(v >> 8);
    p[3] = std::uint8_t(v);
}

// zlib settings for the pieces: level 1 deflates the halftone's long runs nearly as well as
// the default level at a fraction of the time.
constexpr int kLevel = 1;

void encode_rgba_band(Deflater& deflater, const std::uint8_t* bgra, int width, int rows,
                      EncodedBand& out) {
    const std::size_t row_bytes = std::size_t(width) * 4u;
    std::vector<std::uint8_t> line(row_bytes + 1);
    deflater.begin(out, Deflater::Form::piece, kLevel, Z_DEFAULT_STRATEGY);
    for (int y = 0; y < rows; ++y) {
        const std::uint8_t* p = bgra + std::size_t(y) * row_bytes;
        const std::uint8_t* up = y > 0 ? p - row_bytes : nullptr;
        // "Up" against the row above within the band, "Sub" for a band's first row: the band
        // then deflates on its own. The swap to R, G, B, A happens on the way.
        line[0] = up ? 2 : 1;
        std::uint8_t* o = line.data() + 1;
        if (up) {
            for (std::size_t i = 0; i < row_bytes; i += 4) {
                o[i + 0] = std::uint8_t(p[i + 2] - up[i + 2]);
                o[i + 1] = std::uint8_t(p[i + 1] - up[i + 1]);
                o[i + 2] = std::uint8_t(p[i + 0] - up[i + 0]);
                o[i + 3] = std::uint8_t(p[i + 3] - up[i + 3]);
            }
        } else {
            rgba_difference_from_left(p, std::size_t(width), o);
        }
        deflater.add(line.data(), line.size());
    }
    deflater.end();
}

void encode_bilevel_band(Deflater& deflater, const std::uint8_t* packed, int width, int rows,
                         EncodedBand& out) {
    const std::size_t row_bytes = packed_row_bytes(width);
    std::vector<std::uint8_t> line(row_bytes + 1);
    deflater.begin(out, Deflater::Form::piece, kLevel, Z_DEFAULT_STRATEGY);
    line[0] = 0;
    for (int y = 0; y < rows; ++y) {
        std::memcpy(line.data() + 1, packed + std::size_t(y) * row_bytes, row_bytes);
        deflater.add(line.data(), line.size());
    }
    deflater.end();
}

class PngBandWriter final : public BandWriter {
   public:
    PngBandWriter(OutputFile& out, const PageLayout& page) : out_(out), page_(page) {}

    void encode(Deflater& deflater, PixelForm form, const Band& band,
                EncodedBand& out) const override {
        if (form == PixelForm::bilevel)
            encode_bilevel_band(deflater, band.packed, page_.width, band.rows, out);
        else
            encode_rgba_band(deflater, band.bgra, page_.width, band.rows, out);
    }

    bool begin(PixelForm form, std::string& error) override {
        static const std::uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
        const bool bilevel = form == PixelForm::bilevel;
        std::uint8_t ihdr[13];
        put_u32(ihdr, static_cast<std::uint32_t>(page_.width));
        put_u32(ihdr + 4, static_cast<std::uint32_t>(page_.height));
        ihdr[8] = bilevel ? 1 : 8;
        ihdr[9] = bilevel ? 0 : 6;  // grey, or RGB with alpha
        ihdr[10] = ihdr[11] = ihdr[12] = 0;
        std::uint8_t phys[9];
        put_u32(phys, static_cast<std::uint32_t>(std::lround(page_.resolution.x_dpi / 0.0254)));
        put_u32(phys + 4,
                static_cast<std::uint32_t>(std::lround(page_.resolution.y_dpi / 0.0254)));
        phys[8] = 1;  // per metre
        static const std::uint8_t zlib_header[2] = {0x78, 0x01};
        return out_.write(signature, 8, error) && chunk("IHDR", ihdr, 13, error) &&
               chunk("pHYs", phys, 9, error) && chunk("IDAT", zlib_header, 2, error);
    }

    bool add(const Band&, const EncodedBand& band, std::string& error) override {
        adler_ = adler32_combine(adler_, band.adler, static_cast<z_off_t>(band.raw_size));
        // Chunks stay well below the format's 2^31 limit.
        constexpr std::size_t kMaxChunk = std::size_t(1) << 30;
        for (std::size_t at = 0; at < band.bytes.size(); at += kMaxChunk) {
            const std::size_t n = std::min(kMaxChunk, band.bytes.size() - at);
            if (!chunk("IDAT", band.bytes.data() + at, n, error)) return false;
        }
        return true;
    }

    bool finish(std::string& error) override {
        // An empty final block closes the deflate stream; the checksum follows.
        std::uint8_t last[6] = {0x03, 0x00};
        put_u32(last + 2, static_cast<std::uint32_t>(adler_));
        return chunk("IDAT", last, 6, error) && chunk("IEND", nullptr, 0, error);
    }

   private:
    bool chunk(const char* type, const std::uint8_t* data, std::size_t size, std::string& error) {
        std::uint8_t head[8];
        put_u32(head, static_cast<std::uint32_t>(size));
        std::memcpy(head + 4, type, 4);
        uLong crc = crc32(0, head + 4, 4);
        if (size) crc = crc32_z(crc, data, size);
        std::uint8_t tail[4];
        put_u32(tail, static_cast<std::uint32_t>(crc));
        return out_.write(head, 8, error) && (size == 0 || out_.write(data, size, error)) &&
               out_.write(tail, 4, error);
    }

    OutputFile& out_;
    PageLayout page_;
    uLong adler_ = 1;
};

}  // namespace

std::unique_ptr<BandWriter> make_png_writer(OutputFile& out, const PageLayout& page) {
    return std::make_unique<PngBandWriter>(out, page);
}

}  // namespace preview
