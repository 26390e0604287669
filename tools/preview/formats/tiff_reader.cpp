#include "formats/tiff_reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <zlib.h>

#include "files/memory_budget.hpp"
#include "formats/tiff_client.hpp"

namespace preview {

namespace {

std::uint8_t unpremultiply(std::uint32_t c, std::uint32_t a) {
    if (a == 0) return 0;
    const std::uint32_t v = (c * 255u + a / 2u) / a;
    return std::uint8_t(v > 255u ? 255u : v);
}

class TiffReader final : public PictureReader {
   public:
    ~TiffReader() override {
        if (z_ready_) inflateEnd(&z_);
        if (image_ready_) TIFFRGBAImageEnd(&image_);
        if (tif_) TIFFClose(tif_);
        if (io_.fd >= 0) ::close(io_.fd);
    }

    bool open(int fd, const std::string& name, int page, std::size_t memory_budget,
              std::string& error) {
        io_.fd = fd;
        budget_ = memory_budget;
        tif_ = open_tiff_client(&io_, name, "rm", budget_);
        if (!tif_) {
            error = "damaged TIFF (" + take_tiff_message("cannot read its header") + ")";
            return false;
        }
        if (!choose_page(page, error)) return false;
        std::uint32_t w = 0, h = 0;
        TIFFGetField(tif_, TIFFTAG_IMAGEWIDTH, &w);
        TIFFGetField(tif_, TIFFTAG_IMAGELENGTH, &h);
        if (w == 0 || h == 0 || w > kMaxSide || h > kMaxSide) {
            error = "is " + std::to_string(w) + "x" + std::to_string(h) +
                    " pixels; this tool takes 1 to " + std::to_string(kMaxSide) + " on a side";
            return false;
        }
        width_ = int(w);
        height_ = int(h);
        read_resolution();

        std::uint16_t bits = 0, samples = 0, photometric = 0, planar = 0;
        TIFFGetFieldDefaulted(tif_, TIFFTAG_BITSPERSAMPLE, &bits);
        TIFFGetFieldDefaulted(tif_, TIFFTAG_SAMPLESPERPIXEL, &samples);
        TIFFGetFieldDefaulted(tif_, TIFFTAG_PLANARCONFIG, &planar);
        if (!TIFFGetField(tif_, TIFFTAG_PHOTOMETRIC, &photometric)) photometric = 0xFFFF;
        if (!read_orientation(error)) return false;
        std::uint16_t extra_count = 0;
        std::uint16_t* extra = nullptr;
        TIFFGetFieldDefaulted(tif_, TIFFTAG_EXTRASAMPLES, &extra_count, &extra);
        const int colours = photometric == PHOTOMETRIC_RGB ? 3 : 1;
        // The common layouts are read a scanline at a time, exactly, in whatever strips they
        // come (one strip of the whole page included: libtiff decodes it row by row); everything
        // else goes through libtiff's RGBA reader. 16-bit samples become 8 bits as that reader
        // makes them: grey by its high byte, colour and alpha rounded.
        const bool sixteen_ok =
            bits == 16 && (samples == colours || (colours == 3 && samples == 4 && extra_count == 1 &&
                                                  extra[0] != EXTRASAMPLE_ASSOCALPHA));
        if (!TIFFIsTiled(tif_) && (bits == 8 || sixteen_ok) && planar == PLANARCONFIG_CONTIG &&
            (photometric == PHOTOMETRIC_MINISBLACK || photometric == PHOTOMETRIC_RGB) &&
            (samples == colours || (samples == colours + 1 && extra_count == 1))) {
            scanline_ = true;
            bits_ = bits;
            samples_ = samples;
            colours_ = colours;
            associated_ = samples == colours + 1 && extra[0] == EXTRASAMPLE_ASSOCALPHA;
            line_.resize(std::size_t(TIFFScanlineSize(tif_)));
            if (line_.size() < std::size_t(w) * samples * (bits / 8u)) {
                error = "damaged TIFF (scanline size)";
                return false;
            }
            if (!flip_y_) set_up_inflating();
            if (flip_y_) {
                // Bottom-up rows come a strip at a time, the strips from the last to the first:
                // each is decoded once, and only one is held.
                std::uint32_t rows = 0;
                TIFFGetFieldDefaulted(tif_, TIFFTAG_ROWSPERSTRIP, &rows);
                if (rows == 0 || rows > h) rows = h;
                strip_rows_ = int(rows);
                const std::size_t bytes = line_.size() * std::size_t(rows);
                if (bytes > kMaxHeldBytes) {
                    error = "is stored bottom-up (orientation " + std::to_string(orientation_) +
                            ") in strips of " + std::to_string(rows) + " rows, " +
                            std::to_string(bytes >> 20) + " MB each; this tool holds at most " +
                            std::to_string(kMaxHeldBytes >> 20) +
                            " MB of it at once: save it top-down or in smaller strips";
                    return false;
                }
                strip_.resize(bytes);
            }
            return true;
        }
        char message[1024] = {};
        if (!TIFFRGBAImageOK(tif_, message) || !TIFFRGBAImageBegin(&image_, tif_, 0, message)) {
            error = std::string("unsupported TIFF layout (") + message + ")";
            return false;
        }
        image_ready_ = true;
        // Bands come in the file's own order, turned here: libtiff flips only within a band.
        image_.req_orientation = image_.orientation;
        // Bands as tall as the file's strips or tiles, so that each is decoded once.
        std::uint32_t unit = 0;
        if (TIFFIsTiled(tif_))
            TIFFGetField(tif_, TIFFTAG_TILELENGTH, &unit);
        else
            TIFFGetFieldDefaulted(tif_, TIFFTAG_ROWSPERSTRIP, &unit);
        if (unit == 0 || unit > h) unit = h;
        band_rows_ = int(unit < 64 ? ((64 + unit - 1) / unit) * unit : unit);
        // Strips taller than a few bands are read 64 rows at a time instead: slower (libtiff
        // decodes such a strip again for each band) but the memory stays bounded.
        if (std::size_t(w) * std::size_t(band_rows_) * 4u > kMaxHeldBytes) band_rows_ = 64;
        if (band_rows_ > height_) band_rows_ = height_;
        return true;
    }

    bool read_rows(std::uint8_t* bgra, int rows, std::size_t row_bytes,
                   std::string& error) override {
        t_tiff_cut.clear();
        for (int y = 0; y < rows; ++y) {
            const int row = row_;
            if (!next_row(bgra + std::size_t(y) * row_bytes, error)) return false;
            if (!t_tiff_cut.empty()) {
                // Where: libtiff's line within a strip, or the row when it is read row by row.
                error = "truncated or damaged TIFF: its picture data breaks off" +
                        (scanline_ ? " at row " + std::to_string(row + 1) + " of " +
                                         std::to_string(height_)
                                   : std::string()) +
                        " (" + t_tiff_cut + ")";
                t_tiff_cut.clear();
                return false;
            }
        }
        return true;
    }

    bool finish(std::string&, std::string&) override { return true; }

   private:
    // What a reader holds of the file at once, at most.
    static constexpr std::size_t kMaxHeldBytes = std::size_t(64) << 20;

    // `page` 0: the first, with a word when there are more.
    bool choose_page(int page, std::string& error) {
        const tdir_t pages = TIFFNumberOfDirectories(tif_);
        if (page == 0) {
            if (pages > 1)
                warning_ = "has " + std::to_string(pages) +
                           " pages; page 1 is used (--page N chooses another)";
            return true;
        }
        if (pages <= 1) {
            if (page > 1) warning_ = one_page(page);
            return true;
        }
        if (tdir_t(page) > pages) {
            error = "has " + std::to_string(pages) + (pages == 1 ? " page" : " pages") +
                    "; there is no page " + std::to_string(page);
            return false;
        }
        if (!TIFFSetDirectory(tif_, tdir_t(page - 1))) {
            error = "damaged TIFF (" + take_tiff_message("cannot read the page's header") + ")";
            return false;
        }
        return true;
    }

    // Rows may be stored from the bottom up and from right to left (orientations 2 to 4);
    // those are turned while reading. A picture stored on its side (5 to 8) is read as stored
    // and stood upright by the orientation pass.
    bool read_orientation(std::string&) {
        std::uint16_t orientation = ORIENTATION_TOPLEFT;
        TIFFGetFieldDefaulted(tif_, TIFFTAG_ORIENTATION, &orientation);
        if (orientation < ORIENTATION_TOPLEFT || orientation > ORIENTATION_LEFTBOT)
            orientation = ORIENTATION_TOPLEFT;
        if (orientation > ORIENTATION_BOTLEFT) {
            stored_as_ = orientation;
            return true;
        }
        orientation_ = orientation;
        flip_x_ = orientation == ORIENTATION_TOPRIGHT || orientation == ORIENTATION_BOTRIGHT;
        flip_y_ = orientation == ORIENTATION_BOTRIGHT || orientation == ORIENTATION_BOTLEFT;
        return true;
    }

    void read_resolution() {
        float x = 0, y = 0;
        std::uint16_t unit = RESUNIT_INCH;
        TIFFGetFieldDefaulted(tif_, TIFFTAG_RESOLUTIONUNIT, &unit);
        if (!TIFFGetField(tif_, TIFFTAG_XRESOLUTION, &x) ||
            !TIFFGetField(tif_, TIFFTAG_YRESOLUTION, &y))
            return;
        if (!(x > 0) || !(y > 0) || unit == RESUNIT_NONE) return;
        const double scale = unit == RESUNIT_CENTIMETER ? 2.54 : 1.0;
        resolution_.x_dpi = x * scale;
        resolution_.y_dpi = y * scale;
    }

    std::string failure(const char* fallback) {
        // libtiff's refusal of an allocation over the budget: the file is too big, not bad.
        const std::string m = t_tiff_message;
        const auto at = m.find("Memory allocation of ");
        if (at != std::string::npos && m.find("beyond the") != std::string::npos) {
            t_tiff_message.clear();
            const unsigned long long bytes = std::strtoull(m.c_str() + at + 21, nullptr, 10);
            return "is " + std::to_string(width_) + "x" + std::to_string(height_) + ": " +
                   over_budget(bytes, "one strip or tile of it at once", budget_);
        }
        return "damaged or truncated TIFF at row " + std::to_string(row_) + " of " +
               std::to_string(height_) + " (" + take_tiff_message(fallback) + ")";
    }

    // A Deflate strip bigger than this is inflated here, a piece of the file at a time: libtiff
    // would hold all of its compressed bytes at once (a noisy A3 page in 16 bits: 400 MB).
    static constexpr std::uint64_t kStreamedStrip = std::uint64_t(8) << 20;
    static constexpr std::size_t kInflateInput = std::size_t(1) << 20;

    void set_up_inflating() {
        std::uint16_t compression = 0, predictor = PREDICTOR_NONE;
        TIFFGetFieldDefaulted(tif_, TIFFTAG_COMPRESSION, &compression);
        TIFFGetFieldDefaulted(tif_, TIFFTAG_PREDICTOR, &predictor);
        if (compression != COMPRESSION_ADOBE_DEFLATE && compression != COMPRESSION_DEFLATE) return;
        if (predictor != PREDICTOR_NONE && predictor != PREDICTOR_HORIZONTAL) return;
        std::uint64_t* offsets = nullptr;
        std::uint64_t* counts = nullptr;
        std::uint32_t rows = 0;
        TIFFGetFieldDefaulted(tif_, TIFFTAG_ROWSPERSTRIP, &rows);
        if (!TIFFGetField(tif_, TIFFTAG_STRIPOFFSETS, &offsets) ||
            !TIFFGetField(tif_, TIFFTAG_STRIPBYTECOUNTS, &counts) || !offsets || !counts)
            return;
        const std::uint32_t strips = TIFFNumberOfStrips(tif_);
        if (rows == 0 || rows > std::uint32_t(height_)) rows = std::uint32_t(height_);
        if (strips != (std::uint32_t(height_) + rows - 1) / rows) return;
        bool big = false;
        for (std::uint32_t i = 0; i < strips; ++i) big = big || counts[i] > kStreamedStrip;
        if (!big) return;
        strip_offsets_.assign(offsets, offsets + strips);
        strip_counts_.assign(counts, counts + strips);
        strip_rows_ = int(rows);
        predictor_ = predictor;
        swapped_ = TIFFIsByteSwapped(tif_) != 0;
        inflate_in_.resize(kInflateInput);
        inflating_ = true;
    }

    // The next row of a streamed strip into `line_`, the predictor undone, in machine order.
    bool inflate_row(std::string& error) {
        const int strip = row_ / strip_rows_;
        auto cut = [&](const std::string& what) {
            error = "truncated or damaged TIFF: its picture data breaks off at row " +
                    std::to_string(row_ + 1) + " of " + std::to_string(height_) + " (" + what + ")";
            return false;
        };
        if (strip != streamed_strip_) {
            if (z_ready_) inflateEnd(&z_);
            z_ = z_stream{};
            if (inflateInit(&z_) != Z_OK) return cut("cannot start inflating");
            z_ready_ = true;
            streamed_strip_ = strip;
            next_in_file_ = strip_offsets_[std::size_t(strip)];
            left_in_strip_ = strip_counts_[std::size_t(strip)];
        }
        z_.next_out = line_.data();
        z_.avail_out = uInt(line_.size());
        while (z_.avail_out > 0) {
            if (z_.avail_in == 0) {
                const std::size_t want = std::size_t(std::min<std::uint64_t>(left_in_strip_, kInflateInput));
                ssize_t got = 0;
                if (want > 0) {
                    do got = ::pread(io_.fd, inflate_in_.data(), want, off_t(next_in_file_));
                    while (got < 0 && errno == EINTR);
                }
                if (got <= 0) return cut(got < 0 ? std::strerror(errno) : "the strip's bytes end early");
                next_in_file_ += std::uint64_t(got);
                left_in_strip_ -= std::uint64_t(got);
                z_.next_in = inflate_in_.data();
                z_.avail_in = uInt(got);
            }
            const int r = inflate(&z_, Z_NO_FLUSH);
            if (r == Z_STREAM_END && z_.avail_out > 0) return cut("the strip's data ends early");
            if (r != Z_OK && r != Z_STREAM_END && r != Z_BUF_ERROR)
                return cut(std::string("Deflate: ") + (z_.msg ? z_.msg : "damaged data"));
        }
        const std::size_t n = std::size_t(samples_) * std::size_t(width_);
        if (bits_ == 16) {
            std::uint16_t* v = reinterpret_cast<std::uint16_t*>(line_.data());
            if (swapped_)
                for (std::size_t i = 0; i < n; ++i) v[i] = std::uint16_t(v[i] << 8 | v[i] >> 8);
            if (predictor_ == PREDICTOR_HORIZONTAL)
                for (std::size_t i = std::size_t(samples_); i < n; ++i)
                    v[i] = std::uint16_t(v[i] + v[i - std::size_t(samples_)]);
        } else if (predictor_ == PREDICTOR_HORIZONTAL) {
            for (std::size_t i = std::size_t(samples_); i < n; ++i)
                line_[i] = std::uint8_t(line_[i] + line_[i - std::size_t(samples_)]);
        }
        return true;
    }

    // One row of 16-bit samples (the machine's byte order) as B, G, R, A.
    void sixteen_to_bgra(const std::uint8_t* line, std::uint8_t* out) const {
        const std::size_t w = std::size_t(width_), n = std::size_t(samples_);
        auto sample = [&](std::size_t x, std::size_t c) {
            std::uint16_t v;
            std::memcpy(&v, line + ((flip_x_ ? w - 1 - x : x) * n + c) * 2u, 2);
            return unsigned(v);
        };
        auto rounded = [](unsigned v) { return std::uint8_t((v + 128u) / 257u); };
        for (std::size_t x = 0; x < w; ++x, out += 4) {
            if (colours_ == 1) {
                out[0] = out[1] = out[2] = std::uint8_t(sample(x, 0) >> 8);
                out[3] = 255;
            } else {
                out[0] = rounded(sample(x, 2));
                out[1] = rounded(sample(x, 1));
                out[2] = rounded(sample(x, 0));
                out[3] = n == 4 ? rounded(sample(x, 3)) : 255;
            }
        }
    }

    bool next_row(std::uint8_t* out, std::string& error) {
        const std::size_t w = std::size_t(width_);
        if (scanline_) {
            const std::uint8_t* line = line_.data();
            if (inflating_) {
                if (!inflate_row(error)) return false;
            } else if (!flip_y_) {
                if (TIFFReadScanline(tif_, line_.data(), std::uint32_t(row_), 0) < 0) {
                    error = failure("cannot read");
                    return false;
                }
            } else {
                const int file_row = height_ - 1 - row_;
                const int strip = file_row / strip_rows_;
                if (strip != strip_index_) {
                    if (TIFFReadEncodedStrip(tif_, std::uint32_t(strip), strip_.data(),
                                             tmsize_t(-1)) < 0) {
                        error = failure("cannot read");
                        return false;
                    }
                    strip_index_ = strip;
                }
                line = strip_.data() + std::size_t(file_row - strip * strip_rows_) * line_.size();
            }
            if (bits_ == 16) {
                sixteen_to_bgra(line, out);
                ++row_;
                return true;
            }
            const std::ptrdiff_t step = flip_x_ ? -std::ptrdiff_t(samples_) : samples_;
            const std::uint8_t* p = flip_x_ ? line + (w - 1) * std::size_t(samples_) : line;
            for (std::size_t x = 0; x < w; ++x, p += step, out += 4) {
                const std::uint8_t a = samples_ > colours_ ? p[colours_] : 255;
                std::uint8_t r = p[0], g = colours_ == 3 ? p[1] : p[0],
                             b = colours_ == 3 ? p[2] : p[0];
                if (associated_) {
                    r = unpremultiply(r, a);
                    g = unpremultiply(g, a);
                    b = unpremultiply(b, a);
                }
                out[0] = b;
                out[1] = g;
                out[2] = r;
                out[3] = a;
            }
            ++row_;
            return true;
        }
        if (row_ >= band_start_ + band_height_) {
            // Bands cover the file's strips from the top; a bottom-up file has them read
            // from the last band to the first.
            const int first = flip_y_ ? (height_ - 1 - row_) / band_rows_ * band_rows_ : row_;
            band_start_ = row_;
            band_file_row_ = first;
            band_height_ = std::min(band_rows_, height_ - first);
            band_.resize(w * std::size_t(band_height_));
            image_.row_offset = first;
            image_.col_offset = 0;
            if (!TIFFRGBAImageGet(&image_, band_.data(), std::uint32_t(width_),
                                  std::uint32_t(band_height_))) {
                error = failure("cannot read");
                return false;
            }
        }
        // The RGBA reader hands out premultiplied colour wherever there is alpha.
        const int band_row = flip_y_ ? height_ - 1 - row_ - band_file_row_ : row_ - band_start_;
        const std::uint32_t* p = band_.data() + std::size_t(band_row) * w;
        const bool alpha = image_.alpha != 0;
        for (std::size_t x = 0; x < w; ++x, out += 4) {
            const std::uint32_t v = p[flip_x_ ? w - 1 - x : x];
            const std::uint32_t a = TIFFGetA(v);
            out[0] = alpha ? unpremultiply(TIFFGetB(v), a) : std::uint8_t(TIFFGetB(v));
            out[1] = alpha ? unpremultiply(TIFFGetG(v), a) : std::uint8_t(TIFFGetG(v));
            out[2] = alpha ? unpremultiply(TIFFGetR(v), a) : std::uint8_t(TIFFGetR(v));
            out[3] = alpha ? std::uint8_t(a) : 255;
        }
        ++row_;
        return true;
    }

    TiffIo io_;
    std::size_t budget_ = kDefaultMemoryBudget;
    TIFF* tif_ = nullptr;
    bool scanline_ = false;
    int bits_ = 8, samples_ = 0, colours_ = 0;
    // Streamed Deflate strips.
    bool inflating_ = false, z_ready_ = false, swapped_ = false;
    std::uint16_t predictor_ = PREDICTOR_NONE;
    std::vector<std::uint64_t> strip_offsets_, strip_counts_;
    std::vector<std::uint8_t> inflate_in_;
    z_stream z_{};
    int streamed_strip_ = -1;
    std::uint64_t next_in_file_ = 0, left_in_strip_ = 0;
    bool associated_ = false;
    std::vector<std::uint8_t> line_;
    TIFFRGBAImage image_{};
    bool image_ready_ = false;
    int band_rows_ = 64, band_start_ = 0, band_height_ = 0, band_file_row_ = 0;
    int orientation_ = ORIENTATION_TOPLEFT;
    bool flip_x_ = false, flip_y_ = false;
    int strip_rows_ = 0, strip_index_ = -1;
    std::vector<std::uint8_t> strip_;
    std::vector<std::uint32_t> band_;
    int row_ = 0;
};

}  // namespace

bool is_tiff(const unsigned char* head, std::size_t size) {
    auto starts = [&](const char* magic) { return size >= 4 && std::memcmp(head, magic, 4) == 0; };
    return starts("II*\0") || starts("MM\0*") || starts("II+\0") || starts("MM\0+");
}

std::unique_ptr<PictureReader> open_tiff(int fd, const std::string& name, int page,
                                         std::size_t memory_budget, std::string& error) {
    auto reader = std::make_unique<TiffReader>();
    if (!reader->open(fd, name, page, memory_budget, error)) return nullptr;
    return reader;
}

}  // namespace preview
