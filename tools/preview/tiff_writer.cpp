// TIFF output: strips of one band each, encoded on several threads (Deflate with the horizontal
// predictor, or the bare samples for no compression and for LZW, which libtiff codes on the
// writing thread); a 1-bit page goes to libtiff as rows, for Group 4 by default.
#include <zlib.h>

#include <cstring>
#include <vector>

#include "band_writer.hpp"
#include "tiff_io.hpp"

namespace preview {

namespace {

// Turns bands of B, G, R, A pixels or packed 1-bit rows into strip contents, and back again, and
// hands the encoded strips to a TiffWriter that lays out the file. Encoding and decoding are const
// and take the form as an argument, so they read only the page layout and can run beside the
// writing thread. Writing keeps state: begin must come first, because add picks its route by the
// form and compression stored there, then add takes the bands, and finish closes the sequence.
class TiffBandWriter final : public BandWriter {
   public:
    TiffBandWriter(OutputFile& out, const PageLayout& page)
        : page_(page), tiff_(out, page.width, page.height, page.resolution) {}

    void encode(Deflater& deflater, PixelForm form, const Band& band,
                EncodedBand& out) const override {
        if (form == PixelForm::bilevel) {
            // libtiff codes a 1-bit page from its rows.
            const std::size_t size = packed_row_bytes(page_.width) * std::size_t(band.rows);
            out.bytes.assign(band.packed, band.packed + size);
            out.raw_size = size;
            return;
        }
        const int bpp = samples_of(form);
        const std::size_t n = std::size_t(page_.width) * std::size_t(bpp);
        // Asks for the compression afresh instead of reading compression_, so encoding needs
        // nothing that begin sets; decode asks the same way and so agrees on the layout.
        if (tiff_compression_for(page_.compression, form) != TiffCompression::deflate) {
            out.bytes.resize(n * std::size_t(band.rows));
            for (int y = 0; y < band.rows; ++y)
                row_to_samples(form, band.bgra + std::size_t(y) * std::size_t(page_.width) * 4u,
                               page_.width, out.bytes.data() + std::size_t(y) * n);
            out.raw_size = out.bytes.size();
            return;
        }
        // Both row buffers belong to this call, so bands encoded at the same time share none.
        std::vector<std::uint8_t> samples(n), line(n);
        deflater.begin(out, Deflater::Form::stream, 1, Z_DEFAULT_STRATEGY);
        for (int y = 0; y < band.rows; ++y) {
            row_to_samples(form, band.bgra + std::size_t(y) * std::size_t(page_.width) * 4u,
                           page_.width, samples.data());
            // The difference starts anew on each row and reaches back bpp bytes, to the same
            // channel of the pixel on the left: a grey row 10, 12, 15 becomes 10, 2, 3.
            difference_from_left(samples.data(), n, bpp, line.data());
            deflater.add(line.data(), line.size());
        }
        deflater.end();
    }

    bool decode(PixelForm form, const EncodedBand& band, int rows,
                std::uint8_t* bgra) const override {
        if (form == PixelForm::bilevel) {
            if (band.bytes.size() != packed_row_bytes(page_.width) * std::size_t(rows)) return false;
            unpack_bilevel(band.bytes.data(), page_.width, rows, bgra);
            return true;
        }
        const int bpp = samples_of(form);
        const std::size_t n = std::size_t(page_.width) * std::size_t(bpp);
        std::vector<std::uint8_t> raw;
        const bool deflated = tiff_compression_for(page_.compression, form) == TiffCompression::deflate;
        if (deflated) {
            // At width 100 with three samples a pixel, n is 300 and a band of 64 rows must record
            // 19200 bytes; any other size is refused before inflating.
            if (band.raw_size != n * std::size_t(rows) ||
                !inflate_band(band, Deflater::Form::stream, raw))
                return false;
        } else {
            if (band.bytes.size() != n * std::size_t(rows)) return false;
            raw = band.bytes;
        }
        for (int y = 0; y < rows; ++y) {
            std::uint8_t* row = raw.data() + std::size_t(y) * n;
            // Undone in place in the local copy, before the samples become pixels again.
            if (deflated) undo_difference_from_left(row, n, bpp);
            row_from_samples(form, row, page_.width, bgra + std::size_t(y) * std::size_t(page_.width) * 4u);
        }
        return true;
    }

    bool begin(PixelForm form, std::string& error) override {
        form_ = form;
        note_.clear();
        compression_ = tiff_compression_for(page_.compression, form, &note_);
        return tiff_.begin(form, compression_, error);
    }

    bool add(const EncodedBand& band, int rows, std::string& error) override {
        // Tested before the compression, since a 1-bit band holds packed rows whichever
        // compression was chosen.
        if (form_ == PixelForm::bilevel) return tiff_.add_bilevel_rows(band.bytes.data(), rows, error);
        if (compression_ == TiffCompression::lzw)
            return tiff_.add_encoded_strip(band.bytes.data(), band.bytes.size(), error);
        return tiff_.add_strip(band, error);
    }

    bool finish(std::string& error) override { return tiff_.finish(error); }
    std::string note() const override { return note_; }

   private:
    PageLayout page_;
    TiffWriter tiff_;
    PixelForm form_ = PixelForm::rgba;
    TiffCompression compression_ = TiffCompression::deflate;
    std::string note_;
};

}  // namespace

// The writer keeps a reference to `out`, which must outlive it; the page layout is copied.
std::unique_ptr<BandWriter> make_tiff_writer(OutputFile& out, const PageLayout& page) {
    return std::make_unique<TiffBandWriter>(out, page);
}

}  // namespace preview
