// Top-down Deflate strips too big for libtiff to hold whole: libtiff would hold all of a strip's
// compressed bytes at once (a noisy A3 page in 16 bits: 400 MB), so they are inflated here, a
// piece of the file at a time, a row at a time. Cut or damaged data is zlib's error, or a
// stream or a strip that ends before the rows do.
#include <tiffio.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "formats/tiff_layout.hpp"

namespace preview {

namespace {

// A Deflate strip bigger than this is inflated here.
constexpr std::uint64_t kStreamedStrip = std::uint64_t(8) << 20;
constexpr std::size_t kInflateInput = std::size_t(1) << 20;

class InflatedRows final : public TiffRows {
   public:
    InflatedRows(const TiffPage& page, const SampleForm& form, std::size_t line_bytes)
        : page_(page), form_(form), line_(line_bytes), in_(kInflateInput) {}
    ~InflatedRows() override {
        if (z_ready_) inflateEnd(&z_);
    }

    // Whether the page's strips are such; false leaves them to libtiff.
    bool set_up() {
        TIFF* tif = page_.tif;
        std::uint16_t predictor = PREDICTOR_NONE;
        TIFFGetFieldDefaulted(tif, TIFFTAG_PREDICTOR, &predictor);
        if (page_.compression != COMPRESSION_ADOBE_DEFLATE &&
            page_.compression != COMPRESSION_DEFLATE)
            return false;
        if (predictor != PREDICTOR_NONE && predictor != PREDICTOR_HORIZONTAL) return false;
        std::uint64_t* offsets = nullptr;
        std::uint64_t* counts = nullptr;
        std::uint32_t rows = 0;
        TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rows);
        if (!TIFFGetField(tif, TIFFTAG_STRIPOFFSETS, &offsets) ||
            !TIFFGetField(tif, TIFFTAG_STRIPBYTECOUNTS, &counts) || !offsets || !counts)
            return false;
        const std::uint32_t strips = TIFFNumberOfStrips(tif);
        const std::uint32_t height = std::uint32_t(page_.height);
        if (rows == 0 || rows > height) rows = height;
        if (strips != (height + rows - 1) / rows) return false;
        bool big = false;
        for (std::uint32_t i = 0; i < strips; ++i) big = big || counts[i] > kStreamedStrip;
        if (!big) return false;
        offsets_.assign(offsets, offsets + strips);
        counts_.assign(counts, counts + strips);
        strip_rows_ = int(rows);
        predictor_ = predictor;
        swapped_ = TIFFIsByteSwapped(tif) != 0;
        return true;
    }

    bool next_row(std::uint8_t* out, std::string& error) override {
        if (!inflate_row(error)) return false;
        samples_to_bgra(form_, line_.data(), page_.width, page_.flip_x, out);
        ++row_;
        return true;
    }

   private:
    // The next row of a streamed strip into `line_`, the predictor undone, in machine order.
    bool inflate_row(std::string& error) {
        const int strip = row_ / strip_rows_;
        auto cut = [&](Reason reason, const std::string& what = std::string()) {
            error = reason_text(reason,
                                {{"row", row_ + 1}, {"height", page_.height}, {"detail", what}});
            return false;
        };
        if (strip != strip_) {
            if (z_ready_) inflateEnd(&z_);
            z_ = z_stream{};
            if (inflateInit(&z_) != Z_OK) return cut(Reason::tiffBreaksOffStart);
            z_ready_ = true;
            strip_ = strip;
            next_in_file_ = offsets_[std::size_t(strip)];
            left_in_strip_ = counts_[std::size_t(strip)];
        }
        z_.next_out = line_.data();
        z_.avail_out = uInt(line_.size());
        while (z_.avail_out > 0) {
            if (z_.avail_in == 0) {
                const std::size_t want =
                    std::size_t(std::min<std::uint64_t>(left_in_strip_, kInflateInput));
                const long got = want > 0 ? page_.read_at(in_.data(), want, next_in_file_) : 0;
                if (got <= 0)
                    return got < 0 ? cut(Reason::tiffBreaksOff, std::strerror(errno))
                                   : cut(Reason::tiffBreaksOffBytes);
                next_in_file_ += std::uint64_t(got);
                left_in_strip_ -= std::uint64_t(got);
                z_.next_in = in_.data();
                z_.avail_in = uInt(got);
            }
            const uInt in_before = z_.avail_in, out_before = z_.avail_out;
            const int r = inflate(&z_, Z_NO_FLUSH);
            if (r != Z_OK && r != Z_STREAM_END && r != Z_BUF_ERROR)
                return cut(Reason::tiffBreaksOffDeflate, z_.msg ? z_.msg : "damaged data");
            // The stream ended before the row did, or inflate got no further with input in
            // hand: either way the row's data is not there.
            const bool stuck = z_.avail_in == in_before && z_.avail_out == out_before;
            if (z_.avail_out > 0 && (r == Z_STREAM_END || stuck))
                return cut(Reason::tiffBreaksOffData);
        }
        const std::size_t s = std::size_t(form_.samples), n = s * std::size_t(page_.width);
        if (form_.bits == 16) {
            std::uint16_t* v = reinterpret_cast<std::uint16_t*>(line_.data());
            if (swapped_)
                for (std::size_t i = 0; i < n; ++i) v[i] = std::uint16_t(v[i] << 8 | v[i] >> 8);
            if (predictor_ == PREDICTOR_HORIZONTAL)
                for (std::size_t i = s; i < n; ++i) v[i] = std::uint16_t(v[i] + v[i - s]);
        } else if (predictor_ == PREDICTOR_HORIZONTAL) {
            for (std::size_t i = s; i < n; ++i) line_[i] = std::uint8_t(line_[i] + line_[i - s]);
        }
        return true;
    }

    const TiffPage& page_;
    SampleForm form_;
    std::vector<std::uint8_t> line_, in_;
    std::vector<std::uint64_t> offsets_, counts_;
    std::uint16_t predictor_ = PREDICTOR_NONE;
    bool swapped_ = false, z_ready_ = false;
    z_stream z_{};
    int strip_rows_ = 1, strip_ = -1, row_ = 0;
    std::uint64_t next_in_file_ = 0, left_in_strip_ = 0;
};

}  // namespace

std::unique_ptr<TiffRows> inflated_rows(const TiffPage& page, const SampleForm& form,
                                        std::size_t line_bytes) {
    auto rows = std::make_unique<InflatedRows>(page, form, line_bytes);
    if (!rows->set_up()) return nullptr;
    return rows;
}

}  // namespace preview
