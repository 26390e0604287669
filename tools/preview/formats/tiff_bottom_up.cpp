// Strips stored bottom-up (orientations 3 and 4) come a strip at a time, the strips from the
// last to the first: each is decoded once, whole, and only one is held, within the memory
// budget. Cut or damaged data is what libtiff's codec refuses, a JPEG strip without its end
// marker, or libjpeg's word of damage.
#include <tiffio.h>

#include <vector>

#include "files/memory_budget.hpp"
#include "formats/tiff_layout.hpp"

namespace preview {

namespace {

class BottomUpRows final : public TiffRows {
   public:
    BottomUpRows(const TiffPage& page, const SampleForm& form, std::size_t line_bytes,
                 int strip_rows)
        : page_(page),
          form_(form),
          line_bytes_(line_bytes),
          strip_rows_(strip_rows),
          strip_(line_bytes * std::size_t(strip_rows)) {}

    bool next_row(std::uint8_t* out, std::string& error) override {
        const int file_row = page_.height - 1 - row_;
        const int strip = file_row / strip_rows_;
        if (strip != held_) {
            const int first = strip * strip_rows_;
            if (page_.compression == COMPRESSION_JPEG &&
                !page_.jpeg_data_whole(std::uint32_t(strip), first, error))
                return false;
            TiffPage::listen_to_jpeg();
            if (TIFFReadEncodedStrip(page_.tif, std::uint32_t(strip), strip_.data(), tmsize_t(-1)) <
                0) {
                error = page_.failure(row_);
                return false;
            }
            if (!page_.jpeg_said_nothing(first, {std::uint32_t(strip)}, error)) return false;
            held_ = strip;
        }
        samples_to_bgra(form_,
                        strip_.data() + std::size_t(file_row - strip * strip_rows_) * line_bytes_,
                        page_.width, page_.flip_x, out);
        ++row_;
        return true;
    }

   private:
    const TiffPage& page_;
    SampleForm form_;
    std::size_t line_bytes_;
    int strip_rows_, held_ = -1, row_ = 0;
    std::vector<std::uint8_t> strip_;
};

}  // namespace

std::unique_ptr<TiffRows> bottom_up_rows(const TiffPage& page, const SampleForm& form,
                                         std::size_t line_bytes, std::string& error) {
    std::uint32_t rows = 0;
    TIFFGetFieldDefaulted(page.tif, TIFFTAG_ROWSPERSTRIP, &rows);
    if (rows == 0 || rows > std::uint32_t(page.height)) rows = std::uint32_t(page.height);
    const std::size_t bytes = line_bytes * std::size_t(rows);
    if (bytes > page.budget) {
        error = reason_text(Reason::tiffBottomUpOverBudget, {{"orientation", page.orientation},
                                                             {"rows", rows},
                                                             {"need", size_text(bytes)},
                                                             {"budget", size_text(page.budget)}});
        return nullptr;
    }
    return std::make_unique<BottomUpRows>(page, form, line_bytes, int(rows));
}

}  // namespace preview
