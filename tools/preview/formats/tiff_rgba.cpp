// Every layout the scanline paths do not take (tiles, separate planes, palettes, CMYK, YCbCr,
// 1 to 4 bits, LogLuv, old-style JPEG ...) goes through libtiff's RGBA reader, a band at a
// time. Contiguous strips and tiles are decoded here one at a time, each checked, and turned
// into colour by the routine that reader picked for the layout; separate planes, and tiles too
// tall for one band, go through the reader whole. Cut or damaged data is what the codec
// refuses, CCITT rows that do not all come (tiff_fax.cpp), JPEG data without its end marker,
// or libjpeg's word of damage.
#include <tiffio.h>

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "files/memory_budget.hpp"
#include "formats/tiff_client.hpp"
#include "formats/tiff_fax.hpp"
#include "formats/tiff_layout.hpp"

namespace preview {

namespace {

// The raster of a band, at most (a size of band, not a limit: bands shrink to 64 rows past it,
// and past a quarter of the memory budget).
constexpr std::size_t kBandBytes = std::size_t(64) << 20;

// Why libtiff's RGBA reader turns a layout down, in this tool's words where the depth is the
// reason.
std::string layout_refusal(std::uint16_t bits, std::uint16_t photometric, const char* libtiff) {
    switch (photometric) {
        case PHOTOMETRIC_RGB:
        case PHOTOMETRIC_YCBCR:
            if (bits != 8 && bits != 16)
                return reason_text(Reason::tiffColourBits, {{"bits", bits}});
            break;
        case PHOTOMETRIC_SEPARATED:
            if (bits != 8) return reason_text(Reason::tiffCmykBits, {{"bits", bits}});
            break;
        case PHOTOMETRIC_PALETTE:
            if (bits > 8) return reason_text(Reason::tiffPaletteBits, {{"bits", bits}});
            break;
        default:
            break;
    }
    const std::string m = libtiff;
    const std::string sorry = "Sorry, can not handle ";
    if (m.compare(0, sorry.size(), sorry) == 0)
        return reason_text(Reason::tiffLayoutCannot, {{"detail", m.substr(sorry.size())}});
    return reason_text(Reason::tiffLayout, {{"detail", m}});
}

// Grey or RGB and alpha, 8 or 16 bits, into the RGBA reader's raster as straight colour, as the
// scanline paths read the same samples in strips. libtiff's own routines drop 16-bit grey's
// alpha, hand out 8-bit grey as it is stored (premultiplied or not) where its other layouts are
// premultiplied, and premultiply unassociated colour, which loses it where alpha is low.
// `fromskew` counts pixels, as in libtiff's other routines (this one is also handed clipped
// tiles when the reader decodes them itself).
void put_straight(TIFFRGBAImage* img, std::uint32_t* cp, std::uint32_t, std::uint32_t,
                  std::uint32_t w, std::uint32_t h, std::int32_t fromskew, std::int32_t toskew,
                  unsigned char* pp) {
    const std::size_t n = std::size_t(img->samplesperpixel), colours = n - 1;
    const bool wide = img->bitspersample == 16, white = img->photometric == PHOTOMETRIC_MINISWHITE;
    const bool associated = img->alpha == EXTRASAMPLE_ASSOCALPHA;
    const std::size_t bytes = wide ? 2 : 1;
    auto sample = [&](std::size_t c) -> unsigned {
        if (!wide) return pp[c];
        std::uint16_t v;
        std::memcpy(&v, pp + 2 * c, 2);
        // 16-bit grey by its high byte, as libtiff's reader makes it; colour and alpha rounded.
        return colours == 1 && c == 0 ? v >> 8u : (v + 128u) / 257u;
    };
    for (; h > 0; --h) {
        for (std::uint32_t x = 0; x < w; ++x, pp += n * bytes) {
            const unsigned a = sample(colours);
            unsigned rgb[3];
            for (std::size_t c = 0; c < 3; ++c) {
                unsigned v = sample(colours == 1 ? 0 : c);
                if (associated) v = unpremultiply(v, a);
                rgb[c] = white ? 255u - v : v;
            }
            *cp++ = rgb[0] | rgb[1] << 8 | rgb[2] << 16 | a << 24;
        }
        cp += toskew;
        pp += std::ptrdiff_t(fromskew) * std::ptrdiff_t(n * bytes);
    }
}

class RgbaRows final : public TiffRows {
   public:
    explicit RgbaRows(const TiffPage& page) : page_(page) {}
    ~RgbaRows() override {
        if (image_ready_) TIFFRGBAImageEnd(&image_);
    }

    bool open(std::uint16_t bits, std::uint16_t photometric, std::uint16_t samples,
              std::string& error) {
        TIFF* tif = page_.tif;
        char message[1024] = {};
        if (!TIFFRGBAImageOK(tif, message)) {
            error = layout_refusal(bits, photometric, message);
            return false;
        }
        // Stopping on the first error: a strip or tile that fails to decode ends the page.
        if (!TIFFRGBAImageBegin(&image_, tif, 1, message)) {
            error = layout_refusal(bits, photometric, message);
            return false;
        }
        image_ready_ = true;
        const bool grey =
            photometric == PHOTOMETRIC_MINISBLACK || photometric == PHOTOMETRIC_MINISWHITE;
        if (image_.isContig && image_.alpha != 0 && (bits == 8 || bits == 16) &&
            ((samples == 2 && grey) || (samples == 4 && photometric == PHOTOMETRIC_RGB))) {
            image_.put.contig = put_straight;
            straight_ = true;
        }
        if (page_.compression == COMPRESSION_OJPEG && !ojpeg_stream_whole(page_, error))
            return false;
        // Bands come in the file's own order, turned here: libtiff flips only within a band.
        image_.req_orientation = image_.orientation;
        // Bands as tall as the file's strips or tiles, so that each is decoded once.
        const std::uint32_t h = std::uint32_t(page_.height);
        std::uint32_t unit = 0;
        if (page_.tiled())
            TIFFGetField(tif, TIFFTAG_TILELENGTH, &unit);
        else
            TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &unit);
        if (unit == 0 || unit > h) unit = h;
        band_rows_ = int(unit < 64 ? ((64 + unit - 1) / unit) * unit : unit);
        // Strips taller than a few bands are read 64 rows at a time instead, and so is a band
        // that would take more than a quarter of the memory budget.
        const std::size_t band_cap = std::min(kBandBytes, page_.budget / 4);
        if (std::size_t(page_.width) * std::size_t(band_rows_) * 4u > band_cap) band_rows_ = 64;
        if (band_rows_ > page_.height) band_rows_ = page_.height;
        fax_.start(page_);
        return set_up_direct(unit, error);
    }

    bool next_row(std::uint8_t* out, std::string& error) override {
        const std::size_t w = std::size_t(page_.width);
        const int height = page_.height;
        if (row_ >= band_start_ + band_height_) {
            // Bands cover the file's strips from the top; a bottom-up file has them read
            // from the last band to the first.
            const int first = page_.flip_y ? (height - 1 - row_) / band_rows_ * band_rows_ : row_;
            band_start_ = row_;
            band_file_row_ = first;
            band_height_ = std::min(band_rows_, height - first);
            band_.resize(band_stride() * std::size_t(band_height_));
            image_.row_offset = first;
            image_.col_offset = 0;
            if (direct_) {
                if (!decode_band(first, band_height_, error)) return false;
            } else {
                if (page_.compression == COMPRESSION_JPEG &&
                    !jpeg_rows_whole(first, band_height_, error))
                    return false;
                TiffPage::listen_to_jpeg();
                if (!TIFFRGBAImageGet(&image_, band_.data(), std::uint32_t(w),
                                      std::uint32_t(band_height_))) {
                    error = page_.failure(first);
                    return false;
                }
                if (!page_.jpeg_said_nothing(first, {0, first + 1, first + band_height_}, error))
                    return false;
            }
        }
        const int band_row = page_.flip_y ? height - 1 - row_ - band_file_row_ : row_ - band_start_;
        const std::uint32_t* p = band_.data() + std::size_t(band_row) * band_stride();
        // The RGBA reader hands out premultiplied colour wherever there is alpha (but for the
        // layouts that put_straight puts).
        const bool alpha = image_.alpha != 0, premultiplied = alpha && !straight_;
        for (std::size_t x = 0; x < w; ++x, out += 4) {
            const std::uint32_t v = p[page_.flip_x ? w - 1 - x : x];
            const std::uint32_t a = TIFFGetA(v);
            out[0] = premultiplied ? unpremultiply(TIFFGetB(v), a) : std::uint8_t(TIFFGetB(v));
            out[1] = premultiplied ? unpremultiply(TIFFGetG(v), a) : std::uint8_t(TIFFGetG(v));
            out[2] = premultiplied ? unpremultiply(TIFFGetR(v), a) : std::uint8_t(TIFFGetR(v));
            out[3] = alpha ? std::uint8_t(a) : 255;
        }
        ++row_;
        return true;
    }

   private:
    bool set_up_direct(std::uint32_t unit, std::string& error) {
        TIFF* tif = page_.tif;
        std::uint64_t bytes = 0;
        const bool tiled = page_.tiled();
        std::uint32_t tw = 0, th = 0;
        if (tiled) {
            TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tw);
            TIFFGetField(tif, TIFFTAG_TILELENGTH, &th);
            bytes = std::uint64_t(TIFFTileSize64(tif));
        } else {
            bytes = std::uint64_t(TIFFStripSize64(tif));
        }
        // One strip or tile is held decoded at a time, whichever reader decodes it.
        if (bytes > page_.budget) {
            error = reason_text(tiled ? Reason::tiffTileOverBudget : Reason::tiffStripOverBudget,
                                {{"width", page_.width},
                                 {"height", page_.height},
                                 {"need", size_text(bytes)},
                                 {"budget", size_text(page_.budget)}});
            return false;
        }
        if (!image_.isContig || !image_.put.contig || bytes == 0) return true;
        if (tiled) {
            if (tw == 0 || th == 0 || (band_rows_ % int(th) != 0 && band_rows_ != page_.height))
                return true;
            tile_w_ = tw;
            tile_h_ = th;
            piece_row_bytes_ = std::uint64_t(TIFFTileRowSize64(tif));
        } else {
            rows_per_strip_ = unit;
            piece_row_bytes_ = std::uint64_t(TIFFScanlineSize64(tif));
        }
        piece_.resize(std::size_t(bytes));
        direct_ = true;
        return true;
    }

    // The JPEG strips or tiles that rows [first, first + rows) take, in every plane, each
    // ending with its end marker (for the bands libtiff's RGBA reader decodes itself).
    bool jpeg_rows_whole(int first, int rows, std::string& error) const {
        TIFF* tif = page_.tif;
        std::uint16_t planar = PLANARCONFIG_CONTIG, samples = 1;
        TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
        TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
        const std::uint16_t planes = planar == PLANARCONFIG_SEPARATE ? samples : 1;
        std::uint32_t tw = 0, th = 0, per = 0;
        if (page_.tiled()) {
            TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tw);
            TIFFGetField(tif, TIFFTAG_TILELENGTH, &th);
            if (tw == 0 || th == 0) return true;
        } else {
            TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &per);
            if (per == 0 || per > std::uint32_t(page_.height)) per = std::uint32_t(page_.height);
        }
        const int unit = int(th ? th : per);
        for (std::uint16_t plane = 0; plane < planes; ++plane)
            for (int y = first / unit * unit; y < first + rows; y += unit) {
                if (th == 0) {
                    if (!page_.jpeg_data_whole(TIFFComputeStrip(tif, std::uint32_t(y), plane), y,
                                               error))
                        return false;
                    continue;
                }
                for (std::uint32_t x = 0; x < std::uint32_t(page_.width); x += tw)
                    if (!page_.jpeg_data_whole(TIFFComputeTile(tif, x, std::uint32_t(y), 0, plane),
                                               y, error))
                        return false;
            }
        return true;
    }

    tmsize_t decode(std::uint32_t index) {
        TIFF* tif = page_.tif;
        const tmsize_t size = tmsize_t(piece_.size());
        if (tile_h_ && page_.compression == COMPRESSION_NONE) {
            // Uncompressed tiles are read here as they are stored: libtiff (unless it maps the
            // file) refuses one whose byte count is larger than the tile, which other readers
            // take, the bytes after the tile unused.
            const std::uint64_t offset = TIFFGetStrileOffset(tif, index);
            const std::uint64_t count = TIFFGetStrileByteCount(tif, index);
            const long got = count >= std::uint64_t(size)
                                 ? page_.read_at(piece_.data(), std::size_t(size), offset)
                                 : -1;
            if (got != long(size)) {
                if (t_tiff_message.empty())
                    t_tiff_message = "the data of its tile " + std::to_string(index + 1) +
                                     " ends before its rows do";
                return -1;
            }
            std::uint16_t bits = 8, fill = FILLORDER_MSB2LSB;
            TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
            TIFFGetFieldDefaulted(tif, TIFFTAG_FILLORDER, &fill);
            if (bits == 16 && TIFFIsByteSwapped(tif))
                TIFFSwabArrayOfShort(reinterpret_cast<std::uint16_t*>(piece_.data()),
                                     tmsize_t(piece_.size() / 2));
            if (fill == FILLORDER_LSB2MSB) TIFFReverseBits(piece_.data(), size);
            return tmsize_t(got);
        }
        return tile_h_ ? TIFFReadEncodedTile(tif, index, piece_.data(), size)
                       : TIFFReadEncodedStrip(tif, index, piece_.data(), size);
    }

    // Decodes strip or tile `index`, whose first row is `first_row`, into `piece_`.
    bool decode_piece(std::uint32_t index, int first_row, std::string& error) {
        if (std::int64_t(index) == held_piece_) return true;
        held_piece_ = -1;
        if (page_.compression == COMPRESSION_JPEG &&
            !page_.jpeg_data_whole(index, first_row, error))
            return false;
        fax_.before_decode();
        t_tiff_message.clear();  // what libtiff says from here on is about this strip or tile
        TiffPage::listen_to_jpeg();
        const tmsize_t got = decode(index);
        if (fax_.active()) {
            const std::uint32_t rows =
                tile_h_ ? tile_h_
                        : std::min(rows_per_strip_, std::uint32_t(page_.height - first_row));
            if (!fax_.judge(
                    page_, index, first_row, rows, [&] { return decode(index); }, error))
                return false;
        } else if (got < 0) {
            error = page_.failure(first_row);
            return false;
        } else if (!page_.jpeg_said_nothing(first_row, {index}, error)) {
            return false;
        }
        held_piece_ = std::int64_t(index);
        return true;
    }

    // Pixels from one row of `band_` to the next: tiles are put whole, the last one of a row
    // reaching past the picture's right edge (libtiff's routines skip the rest of a clipped
    // tile wrongly for some layouts, 16-bit grey among them).
    std::size_t band_stride() const {
        const std::size_t w = std::size_t(page_.width);
        return tile_h_ ? (w + tile_w_ - 1) / tile_w_ * tile_w_ : w;
    }

    // Rows [first, first + rows) of the file, in its own order, into `band_`.
    bool decode_band(int first, int rows, std::string& error) {
        const std::uint32_t w = std::uint32_t(page_.width);
        std::uint32_t* raster = band_.data();
        if (tile_h_) {
            const std::size_t stride = band_stride();
            for (int ty = first; ty < first + rows; ty += int(tile_h_)) {
                const std::uint32_t nrow = std::min(tile_h_, std::uint32_t(first + rows - ty));
                for (std::uint32_t tx = 0; tx < w; tx += tile_w_) {
                    if (!decode_piece(TIFFComputeTile(page_.tif, tx, std::uint32_t(ty), 0, 0), ty,
                                      error))
                        return false;
                    image_.put.contig(&image_, raster + std::size_t(ty - first) * stride + tx, tx,
                                      std::uint32_t(ty), tile_w_, nrow, 0,
                                      std::int32_t(stride - tile_w_), piece_.data());
                }
            }
            return true;
        }
        // Runs of rows within one strip; bottom-up files take them from the last, so that the
        // strip held from the band before is the first one needed.
        runs_.clear();
        for (int y = first; y < first + rows;) {
            const int strip = y / int(rows_per_strip_);
            const int end =
                std::min({first + rows, (strip + 1) * int(rows_per_strip_), page_.height});
            runs_.push_back({y, end - y});
            y = end;
        }
        if (page_.flip_y) std::reverse(runs_.begin(), runs_.end());
        for (const auto& run : runs_) {
            const int strip = run.first / int(rows_per_strip_);
            const int start = strip * int(rows_per_strip_);
            if (!decode_piece(std::uint32_t(strip), start, error)) return false;
            image_.put.contig(&image_, raster + std::size_t(run.first - first) * w, 0,
                              std::uint32_t(run.first), w, std::uint32_t(run.second), 0, 0,
                              piece_.data() + std::size_t(run.first - start) * piece_row_bytes_);
        }
        return true;
    }

    const TiffPage& page_;
    TIFFRGBAImage image_{};
    bool image_ready_ = false;
    bool straight_ = false;  // the raster's colour is not premultiplied (put_straight)
    // Bands of the raster: their height, and the one held.
    int band_rows_ = 64, band_start_ = 0, band_height_ = 0, band_file_row_ = 0;
    std::vector<std::uint32_t> band_;
    int row_ = 0;
    // Strips and tiles decoded here (set_up_direct): the one held, its rows' size.
    bool direct_ = false;
    std::uint32_t rows_per_strip_ = 0, tile_w_ = 0, tile_h_ = 0;
    std::uint64_t piece_row_bytes_ = 0;
    std::vector<std::uint8_t> piece_;
    std::int64_t held_piece_ = -1;
    std::vector<std::pair<int, int>> runs_;  // first row, rows
    FaxRowCount fax_;
};

}  // namespace

std::unique_ptr<TiffRows> rgba_rows(const TiffPage& page, std::uint16_t bits,
                                    std::uint16_t photometric, std::uint16_t samples,
                                    std::string& error) {
    auto rows = std::make_unique<RgbaRows>(page);
    if (!rows->open(bits, photometric, samples, error)) return nullptr;
    return rows;
}

}  // namespace preview
