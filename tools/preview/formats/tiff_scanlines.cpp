// Top-down strips of 8- or 16-bit grey or RGB, read a scanline at a time, exactly, in whatever
// strips they come (one strip of the whole page included: libtiff decodes it row by row).
// Cut or damaged data is what libtiff's codec refuses, a JPEG strip without its end marker,
// or libjpeg's word of damage.
#include <tiffio.h>

#include <vector>

#include "formats/tiff_layout.hpp"

namespace preview {

namespace {

class ScanlineRows final : public TiffRows {
   public:
    ScanlineRows(const TiffPage& page, const SampleForm& form, std::size_t line_bytes)
        : page_(page), form_(form), line_(line_bytes) {
        std::uint32_t rows = 0;
        TIFFGetFieldDefaulted(page.tif, TIFFTAG_ROWSPERSTRIP, &rows);
        if (rows == 0 || rows > std::uint32_t(page.height)) rows = std::uint32_t(page.height);
        strip_rows_ = int(rows);
    }

    bool next_row(std::uint8_t* out, std::string& error) override {
        const std::uint32_t strip = std::uint32_t(row_ / strip_rows_);
        if (page_.compression == COMPRESSION_JPEG && row_ % strip_rows_ == 0 &&
            !page_.jpeg_data_whole(strip, row_, error))
            return false;
        TiffPage::listen_to_jpeg();
        if (TIFFReadScanline(page_.tif, line_.data(), std::uint32_t(row_), 0) < 0) {
            error = page_.failure(row_);
            return false;
        }
        if (!page_.jpeg_said_nothing(row_, {strip}, error)) return false;
        samples_to_bgra(form_, line_.data(), page_.width, page_.flip_x, out);
        ++row_;
        return true;
    }

   private:
    const TiffPage& page_;
    SampleForm form_;
    std::vector<std::uint8_t> line_;
    int strip_rows_ = 1, row_ = 0;
};

}  // namespace

std::unique_ptr<TiffRows> scanline_rows(const TiffPage& page, const SampleForm& form,
                                        std::size_t line_bytes) {
    return std::make_unique<ScanlineRows>(page, form, line_bytes);
}

}  // namespace preview
