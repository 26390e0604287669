// TIFF output: strips of one band each, deflated on several threads with the horizontal
// predictor and handed to libtiff raw; a 1-bit page goes to libtiff as rows for CCITT Group 4.
#include <zlib.h>

#include <vector>

#include "band_writer.hpp"
#include "tiff_io.hpp"

namespace preview {

namespace {

void encode_rgba_strip(Deflater& deflater, const std::uint8_t* bgra, int width, int rows,
                       EncodedBand& out) {
    const std::size_t row_bytes = std::size_t(width) * 4u;
    std::vector<std::uint8_t> line(row_bytes);
    deflater.begin(out, Deflater::Form::stream, 1, Z_DEFAULT_STRATEGY);
    for (int y = 0; y < rows; ++y) {
        const std::uint8_t* p = bgra + std::size_t(y) * row_bytes;
        rgba_difference_from_left(p, std::size_t(width), line.data());
        deflater.add(line.data(), line.size());
    }
    deflater.end();
}

class TiffBandWriter final : public BandWriter {
   public:
    TiffBandWriter(OutputFile& out, const PageLayout& page)
        : page_(page), tiff_(out, page.width, page.height, page.resolution) {}

    void encode(Deflater& deflater, PixelForm form, const Band& band,
                EncodedBand& out) const override {
        // Group 4 codes the whole page as one strip, in the writer.
        if (form == PixelForm::bilevel) return;
        encode_rgba_strip(deflater, band.bgra, page_.width, band.rows, out);
    }

    bool begin(PixelForm form, std::string& error) override {
        form_ = form;
        return tiff_.begin(form == PixelForm::bilevel, error);
    }

    bool add(const Band& band, const EncodedBand& encoded, std::string& error) override {
        if (form_ == PixelForm::bilevel) return tiff_.add_bilevel_rows(band.packed, band.rows, error);
        return tiff_.add_strip(encoded, error);
    }

    bool finish(std::string& error) override { return tiff_.finish(error); }

   private:
    PageLayout page_;
    TiffWriter tiff_;
    PixelForm form_ = PixelForm::rgba;
};

}  // namespace

std::unique_ptr<BandWriter> make_tiff_writer(OutputFile& out, const PageLayout& page) {
    return std::make_unique<TiffBandWriter>(out, page);
}

}  // namespace preview
