#include "formats/tiff_reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "files/memory_budget.hpp"
#include "formats/tiff_client.hpp"

namespace preview {

namespace {

std::uint8_t unpremultiply(std::uint32_t c, std::uint32_t a) {
    if (a == 0) return 0;
    const std::uint32_t v = (c * 255u + a / 2u) / a;
    return std::uint8_t(v > 255u ? 255u : v);
}

// libjpeg's words for damaged data, which fail a JPEG file too (see jpeg_reader.cpp): corrupt
// data, its end before the rows, a scan of another process. What it says of anything else (an
// unknown marker, a colour transform) leaves the page be.
bool is_jpeg_damage(const std::string& warning) {
    for (const char* words : {"Corrupt JPEG data", "Premature end of JPEG file",
                              "Invalid SOS parameters", "Inconsistent progression sequence"})
        if (warning.rfind(words, 0) == 0) return true;
    return false;
}

// Grey and alpha, 8 or 16 bits, into the RGBA reader's raster as straight colour: libtiff's own
// routines drop 16-bit alpha, and hand out 8-bit grey as it is stored (premultiplied or not)
// where its other layouts are premultiplied. Tiles are put whole here, `fromskew` counting
// pixels (see band_stride).
void put_grey_alpha(TIFFRGBAImage* img, std::uint32_t* cp, std::uint32_t, std::uint32_t,
                    std::uint32_t w, std::uint32_t h, std::int32_t fromskew, std::int32_t toskew,
                    unsigned char* pp) {
    const std::size_t n = std::size_t(img->samplesperpixel);
    const bool wide = img->bitspersample == 16, white = img->photometric == PHOTOMETRIC_MINISWHITE;
    const bool associated = img->alpha == EXTRASAMPLE_ASSOCALPHA;
    const std::size_t bytes = wide ? 2 : 1;
    auto sample = [&](const unsigned char* at) -> unsigned {
        if (!wide) return *at;
        std::uint16_t v;
        std::memcpy(&v, at, 2);
        return v;
    };
    for (; h > 0; --h) {
        for (std::uint32_t x = 0; x < w; ++x, pp += n * bytes) {
            // 16-bit grey by its high byte, as libtiff's reader makes it; alpha rounded.
            unsigned g = wide ? sample(pp) >> 8 : sample(pp);
            const unsigned a = wide ? (sample(pp + bytes) + 128u) / 257u : sample(pp + bytes);
            if (associated) g = unpremultiply(g, a);
            if (white) g = 255u - g;
            *cp++ = g | g << 8 | g << 16 | a << 24;
        }
        cp += toskew;
        pp += std::ptrdiff_t(fromskew) * std::ptrdiff_t(n * bytes);
    }
}

// The CCITT codecs call a fill routine once for each row they decode, and report success even
// when a strip's data ends halfway down it (libtiff keeps going on badly terminated strips).
// The rows decoded are counted here, on the decoding thread, through libtiff's own routine.
using FaxFill = void (*)(unsigned char*, std::uint32_t*, std::uint32_t*, std::uint32_t);
thread_local FaxFill t_fax_fill = nullptr;
thread_local std::uint32_t t_fax_rows = 0;

void counting_fax_fill(unsigned char* buf, std::uint32_t* runs, std::uint32_t* erun,
                       std::uint32_t lastx) {
    ++t_fax_rows;
    t_fax_fill(buf, runs, erun, lastx);
}

bool is_fax(std::uint16_t compression) {
    return compression == COMPRESSION_CCITTRLE || compression == COMPRESSION_CCITTRLEW ||
           compression == COMPRESSION_CCITTFAX3 || compression == COMPRESSION_CCITTFAX4;
}

// Samples this tool reads: unsigned integers of the depths libtiff's readers take. Signed ones
// would need a choice of where zero lies on the page, which the file does not say. Floating
// point is refused at every width rather than read as values in [0, 1]: a TIFF does not say
// whether such samples are linear light or already gamma-coded, nor that they stay within 0
// and 1, so any reading would be a guess that prints a page lighter or darker than its maker
// saw, with nothing said; libtiff's own RGBA reader (tiff2rgba) refuses them too.
bool samples_readable(std::uint16_t bits, std::uint16_t format, std::string& error) {
    const std::string depth = std::to_string(bits) + "-bit";
    switch (format) {
        case SAMPLEFORMAT_INT:
            error = "has signed " + depth +
                    " samples; this tool reads unsigned ones: save it with unsigned samples";
            return false;
        case SAMPLEFORMAT_IEEEFP:
            error = "has " + depth +
                    " floating-point samples; this tool reads unsigned integer ones of 1, 2, 4, 8 "
                    "and 16 bits: save it with integer samples";
            return false;
        case SAMPLEFORMAT_COMPLEXINT:
        case SAMPLEFORMAT_COMPLEXIEEEFP:
            error = "has complex " + depth + " samples; this tool reads unsigned integer ones";
            return false;
        default:  // unsigned, or "untyped", which readers take as unsigned
            break;
    }
    if (bits != 1 && bits != 2 && bits != 4 && bits != 8 && bits != 16) {
        error = "has " + depth + " samples; this tool reads 1-, 2-, 4-, 8- and 16-bit TIFFs";
        return false;
    }
    return true;
}

// Why libtiff's RGBA reader turns a layout down, in this tool's words where the depth is the
// reason.
std::string layout_refusal(std::uint16_t bits, std::uint16_t photometric, const char* libtiff) {
    const std::string depth = "has " + std::to_string(bits) + "-bit ";
    switch (photometric) {
        case PHOTOMETRIC_RGB:
        case PHOTOMETRIC_YCBCR:
            if (bits != 8 && bits != 16)
                return depth + "colour samples; this tool reads colour TIFFs of 8 and 16 bits";
            break;
        case PHOTOMETRIC_SEPARATED:
            if (bits != 8) return depth + "CMYK samples; this tool reads CMYK TIFFs of 8 bits";
            break;
        case PHOTOMETRIC_PALETTE:
            if (bits > 8)
                return depth + "palette indexes; this tool reads palettes of 1, 2, 4 and 8 bits";
            break;
        default:
            break;
    }
    std::string m = libtiff;
    const std::string sorry = "Sorry, can not handle ";
    if (m.compare(0, sorry.size(), sorry) == 0) m = "cannot read " + m.substr(sorry.size());
    return "unsupported TIFF layout (" + m + ")";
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
            error = side_refusal(w, h);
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
        std::uint16_t format = SAMPLEFORMAT_UINT;
        TIFFGetFieldDefaulted(tif_, TIFFTAG_SAMPLEFORMAT, &format);
        TIFFGetFieldDefaulted(tif_, TIFFTAG_COMPRESSION, &compression_);
        // LogLuv and LogL data are signed by their nature; their codec makes the colour.
        const bool log_luv =
            compression_ == COMPRESSION_SGILOG || compression_ == COMPRESSION_SGILOG24;
        if (!log_luv && !samples_readable(bits, format, error)) return false;
        if (!read_orientation(error)) return false;
        std::uint16_t extra_count = 0;
        std::uint16_t* extra = nullptr;
        TIFFGetFieldDefaulted(tif_, TIFFTAG_EXTRASAMPLES, &extra_count, &extra);
        const int colours = photometric == PHOTOMETRIC_RGB ? 3 : 1;
        // The common layouts are read a scanline at a time, exactly, in whatever strips they
        // come (one strip of the whole page included: libtiff decodes it row by row); everything
        // else goes through libtiff's RGBA reader. 16-bit samples become 8 bits as that reader
        // makes them: grey by its high byte, colour and alpha rounded.
        const bool sixteen_ok = bits == 16 && (samples == colours ||
                                               (colours == 3 && samples == 4 && extra_count == 1 &&
                                                extra[0] == EXTRASAMPLE_UNASSALPHA));
        if (!TIFFIsTiled(tif_) && (bits == 8 || sixteen_ok) && planar == PLANARCONFIG_CONTIG &&
            (photometric == PHOTOMETRIC_MINISBLACK || photometric == PHOTOMETRIC_RGB) &&
            (samples == colours || (samples == colours + 1 && extra_count == 1))) {
            scanline_ = true;
            bits_ = bits;
            samples_ = samples;
            colours_ = colours;
            // An extra sample of no stated meaning is no alpha, except after colour, where
            // libtiff's reader (and so tiff2rgba) takes it for associated alpha.
            alpha_ =
                samples == colours + 1 && (extra[0] != EXTRASAMPLE_UNSPECIFIED || colours == 3);
            associated_ = alpha_ && extra[0] != EXTRASAMPLE_UNASSALPHA;
            line_.resize(std::size_t(TIFFScanlineSize(tif_)));
            if (line_.size() < std::size_t(w) * samples * (bits / 8u)) {
                error = "damaged TIFF (scanline size)";
                return false;
            }
            std::uint32_t rows = 0;
            TIFFGetFieldDefaulted(tif_, TIFFTAG_ROWSPERSTRIP, &rows);
            if (rows == 0 || rows > h) rows = h;
            strip_rows_ = int(rows);
            if (!flip_y_) set_up_inflating();
            if (flip_y_) {
                // Bottom-up rows come a strip at a time, the strips from the last to the first:
                // each is decoded once, and only one is held.
                const std::size_t bytes = line_.size() * std::size_t(rows);
                if (bytes > budget_) {
                    error = "is stored bottom-up (orientation " + std::to_string(orientation_) +
                            ") in strips of " + std::to_string(rows) +
                            " rows: " + over_budget(bytes, "one strip of it at once", budget_) +
                            "; save it top-down or in smaller strips";
                    return false;
                }
                strip_.resize(bytes);
            }
            return true;
        }
        char message[1024] = {};
        if (!TIFFRGBAImageOK(tif_, message)) {
            error = layout_refusal(bits, photometric, message);
            return false;
        }
        // Stopping on the first error: a strip or tile that fails to decode ends the page.
        if (!TIFFRGBAImageBegin(&image_, tif_, 1, message)) {
            error = layout_refusal(bits, photometric, message);
            return false;
        }
        image_ready_ = true;
        if (image_.isContig && samples == 2 && image_.alpha != 0 && (bits == 8 || bits == 16) &&
            (photometric == PHOTOMETRIC_MINISBLACK || photometric == PHOTOMETRIC_MINISWHITE)) {
            image_.put.contig = put_grey_alpha;
            straight_ = true;
        }
        if (compression_ == COMPRESSION_OJPEG && !ojpeg_stream_whole(error)) return false;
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
        // Strips taller than a few bands are read 64 rows at a time instead, and so is a band
        // that would take more than a quarter of the memory budget.
        const std::size_t band_cap = std::min(kBandBytes, budget_ / 4);
        if (std::size_t(w) * std::size_t(band_rows_) * 4u > band_cap) band_rows_ = 64;
        if (band_rows_ > height_) band_rows_ = height_;
        if (is_fax(compression_)) {
            FaxFill fill = nullptr;
            if (TIFFGetField(tif_, TIFFTAG_FAXFILLFUNC, &fill) && fill) {
                fax_fill_ = fill;
                TIFFSetField(tif_, TIFFTAG_FAXFILLFUNC, counting_fax_fill);
            }
        }
        return set_up_direct(unit, error);
    }

    bool read_rows(std::uint8_t* bgra, int rows, std::size_t row_bytes,
                   std::string& error) override {
        for (int y = 0; y < rows; ++y)
            if (!next_row(bgra + std::size_t(y) * row_bytes, error)) return false;
        return true;
    }

    bool finish(std::string&, std::string&) override { return true; }

   private:
    // The raster of a band of libtiff's RGBA reader, at most (a size of band, not a limit:
    // bands shrink to 64 rows past it).
    static constexpr std::size_t kBandBytes = std::size_t(64) << 20;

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
    // those are turned here while reading, and the reader says it stands upright (1), so the
    // orientation pass and its scratch file are never used for them. A TIFF, unlike a JPEG,
    // can be read from its last strip to its first: mirrored rows are turned one by one, and
    // bottom-up rows come a strip at a time from the last, one strip held (within the memory
    // budget), which costs less than writing the whole picture to scratch and reading it
    // back. A picture stored on its side (5 to 8) is read as stored and stood upright by the
    // orientation pass.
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

    std::string failure(const char* fallback) { return failure(fallback, row_); }
    std::string failure(const char* fallback, int row) {
        // libtiff's refusal of an allocation over the budget: the file is too big, not bad.
        const std::string m = t_tiff_message;
        const auto at = m.find("Memory allocation of ");
        if (at != std::string::npos && m.find("beyond the") != std::string::npos) {
            t_tiff_message.clear();
            const unsigned long long bytes = std::strtoull(m.c_str() + at + 21, nullptr, 10);
            return "is " + std::to_string(width_) + "x" + std::to_string(height_) + ": " +
                   over_budget(bytes, "one strip or tile of it at once", budget_);
        }
        return cut_at(row, take_tiff_message(fallback));
    }

    std::string cut_at(int row, const std::string& why) const {
        return "damaged or truncated TIFF at row " + std::to_string(row) + " of " +
               std::to_string(height_) + " (" + why + ")";
    }

    // Contiguous strips and tiles are decoded here one at a time, each checked, and turned
    // into colour by the routine libtiff's RGBA reader picked for the layout. Separate planes,
    // and tiles too tall for one band, go through that reader whole.
    bool set_up_direct(std::uint32_t unit, std::string& error) {
        std::uint64_t bytes = 0;
        const bool tiled = TIFFIsTiled(tif_) != 0;
        std::uint32_t tw = 0, th = 0;
        if (tiled) {
            TIFFGetField(tif_, TIFFTAG_TILEWIDTH, &tw);
            TIFFGetField(tif_, TIFFTAG_TILELENGTH, &th);
            bytes = std::uint64_t(TIFFTileSize64(tif_));
        } else {
            bytes = std::uint64_t(TIFFStripSize64(tif_));
        }
        // One strip or tile is held decoded at a time, whichever reader decodes it.
        if (bytes > budget_) {
            error = "is " + std::to_string(width_) + "x" + std::to_string(height_) + ": " +
                    over_budget(bytes, tiled ? "one tile of it at once" : "one strip of it at once",
                                budget_);
            return false;
        }
        if (!image_.isContig || !image_.put.contig || bytes == 0) return true;
        if (tiled) {
            if (tw == 0 || th == 0 || (band_rows_ % int(th) != 0 && band_rows_ != height_))
                return true;
            tile_w_ = tw;
            tile_h_ = th;
            piece_row_bytes_ = std::uint64_t(TIFFTileRowSize64(tif_));
        } else {
            rows_per_strip_ = unit;
            piece_row_bytes_ = std::uint64_t(TIFFScanlineSize64(tif_));
        }
        piece_.resize(std::size_t(bytes));
        direct_ = true;
        return true;
    }

    // A JPEG strip or tile ends with its end-of-image marker (and perhaps zeros after it);
    // data that stops short of it broke off, whatever libjpeg makes of the missing rows.
    bool jpeg_data_whole(std::uint32_t index, int first_row, std::string& error) {
        const std::uint64_t offset = TIFFGetStrileOffset(tif_, index);
        const std::uint64_t count = TIFFGetStrileByteCount(tif_, index);
        if (count == 0) return true;  // libtiff's own read says what is wrong
        if (ends_with_eoi(offset, count)) return true;
        error = cut_at(first_row, std::string("the JPEG data of its ") +
                                      (TIFFIsTiled(tif_) ? "tile " : "strip ") +
                                      std::to_string(index + 1) + " ends before its rows do");
        return false;
    }

    bool is_jpeg() const {
        return compression_ == COMPRESSION_JPEG || compression_ == COMPRESSION_OJPEG;
    }

    // After JPEG data was decoded: libjpeg's word of damage (see is_jpeg_damage) fails the page,
    // in the words the JPEG reader has for the same fault. `where` names the strip or tile.
    bool jpeg_said_nothing(int row, const std::string& where, std::string& error) {
        std::string said;
        said.swap(t_tiff_jpeg_warning);
        if (!is_jpeg() || said.empty() || !is_jpeg_damage(said)) return true;
        error = cut_at(
            row, said.rfind("Premature end", 0) == 0
                     ? "the JPEG data of its " + where + " ends before its rows do (" + said + ")"
                     : "damaged JPEG data in its " + where + " (" + said + ")");
        return false;
    }
    std::string piece_name(std::uint32_t index) const {
        return (TIFFIsTiled(tif_) ? "tile " : "strip ") + std::to_string(index + 1);
    }

    // Whether the JPEG data from `offset` for `count` bytes ends with the end-of-image marker,
    // zeros after it allowed.
    bool ends_with_eoi(std::uint64_t offset, std::uint64_t count) const {
        unsigned char tail[16];
        const std::size_t n = std::size_t(std::min<std::uint64_t>(count, sizeof tail));
        ssize_t got = 0;
        do got = ::pread(io_.fd, tail, n, off_t(offset + count - n));
        while (got < 0 && errno == EINTR);
        std::size_t end = got == ssize_t(n) ? n : 0;
        while (end > 0 && tail[end - 1] == 0) --end;
        return end >= 2 && tail[end - 2] == 0xFF && tail[end - 1] == 0xD9;
    }

    // Old-style JPEG mostly comes as one JPEG stream (JPEGInterchangeFormat and its length)
    // that the strips point into. Such a stream ends with its end marker, as every strip of
    // new-style JPEG does; one that stops short of it broke off. Files whose stream holds only
    // the tables, or that keep the tables in tags, leave nothing to look at here.
    bool ojpeg_stream_whole(std::string& error) {
        std::uint64_t offset = 0, length = 0;
        if (!TIFFGetField(tif_, TIFFTAG_JPEGIFOFFSET, &offset) ||
            !TIFFGetField(tif_, TIFFTAG_JPEGIFBYTECOUNT, &length) || length == 0)
            return true;
        const std::uint32_t pieces =
            TIFFIsTiled(tif_) ? TIFFNumberOfTiles(tif_) : TIFFNumberOfStrips(tif_);
        std::uint64_t first = ~std::uint64_t(0), last = 0;
        for (std::uint32_t i = 0; i < pieces; ++i) {
            const std::uint64_t at = TIFFGetStrileOffset(tif_, i);
            first = std::min(first, at);
            last = std::max(last, at + TIFFGetStrileByteCount(tif_, i));
        }
        if (pieces == 0 || first < offset || last > offset + length) return true;
        if (ends_with_eoi(offset, length)) return true;
        error = cut_at(0, "its JPEG stream ends before its end marker");
        return false;
    }

    // The JPEG strips or tiles that rows [first, first + rows) take, in every plane, each
    // ending with its end marker (libtiff's RGBA reader decodes them itself).
    bool jpeg_rows_whole(int first, int rows, std::string& error) {
        std::uint16_t planar = PLANARCONFIG_CONTIG, samples = 1;
        TIFFGetFieldDefaulted(tif_, TIFFTAG_PLANARCONFIG, &planar);
        TIFFGetFieldDefaulted(tif_, TIFFTAG_SAMPLESPERPIXEL, &samples);
        const std::uint16_t planes = planar == PLANARCONFIG_SEPARATE ? samples : 1;
        std::uint32_t tw = 0, th = 0;
        if (TIFFIsTiled(tif_)) {
            TIFFGetField(tif_, TIFFTAG_TILEWIDTH, &tw);
            TIFFGetField(tif_, TIFFTAG_TILELENGTH, &th);
            if (tw == 0 || th == 0) return true;
        }
        for (std::uint16_t plane = 0; plane < planes; ++plane)
            for (int y = first; y < first + rows;) {
                if (th == 0) {
                    const std::uint32_t strip = TIFFComputeStrip(tif_, std::uint32_t(y), plane);
                    if (!jpeg_data_whole(strip, y, error)) return false;
                    std::uint32_t per = 0;
                    TIFFGetFieldDefaulted(tif_, TIFFTAG_ROWSPERSTRIP, &per);
                    if (per == 0 || per > std::uint32_t(height_)) per = std::uint32_t(height_);
                    y = (y / int(per) + 1) * int(per);
                    continue;
                }
                for (std::uint32_t x = 0; x < std::uint32_t(width_); x += tw)
                    if (!jpeg_data_whole(TIFFComputeTile(tif_, x, std::uint32_t(y), 0, plane),
                                         y / int(th) * int(th), error))
                        return false;
                y = (y / int(th) + 1) * int(th);
            }
        return true;
    }

    tmsize_t decode(std::uint32_t index) {
        const tmsize_t size = tmsize_t(piece_.size());
        if (tile_h_ && compression_ == COMPRESSION_NONE) {
            // Uncompressed tiles are read here as they are stored: libtiff (unless it maps the
            // file) refuses one whose byte count is larger than the tile, which other readers
            // take, the bytes after the tile unused.
            const std::uint64_t offset = TIFFGetStrileOffset(tif_, index);
            const std::uint64_t count = TIFFGetStrileByteCount(tif_, index);
            ssize_t got = -1;
            if (count >= std::uint64_t(size)) {
                do got = ::pread(io_.fd, piece_.data(), std::size_t(size), off_t(offset));
                while (got < 0 && errno == EINTR);
            }
            if (got != ssize_t(size)) {
                if (t_tiff_message.empty())
                    t_tiff_message = "the data of its tile " + std::to_string(index + 1) +
                                     " ends before its rows do";
                return -1;
            }
            std::uint16_t bits = 8, fill = FILLORDER_MSB2LSB;
            TIFFGetFieldDefaulted(tif_, TIFFTAG_BITSPERSAMPLE, &bits);
            TIFFGetFieldDefaulted(tif_, TIFFTAG_FILLORDER, &fill);
            if (bits == 16 && TIFFIsByteSwapped(tif_))
                TIFFSwabArrayOfShort(reinterpret_cast<std::uint16_t*>(piece_.data()),
                                     tmsize_t(piece_.size() / 2));
            if (fill == FILLORDER_LSB2MSB) TIFFReverseBits(piece_.data(), size);
            return got;
        }
        return tile_h_ ? TIFFReadEncodedTile(tif_, index, piece_.data(), size)
                       : TIFFReadEncodedStrip(tif_, index, piece_.data(), size);
    }

    // Decodes strip or tile `index`, whose first row is `first_row`, into `piece_`.
    bool decode_piece(std::uint32_t index, int first_row, std::string& error) {
        if (std::int64_t(index) == held_piece_) return true;
        held_piece_ = -1;
        if (compression_ == COMPRESSION_JPEG && !jpeg_data_whole(index, first_row, error))
            return false;
        t_fax_fill = fax_fill_;
        t_fax_rows = 0;
        t_tiff_message.clear();  // what libtiff says from here on is about this strip or tile
        t_tiff_jpeg_warning.clear();
        const tmsize_t got = decode(index);
        if (fax_fill_) {
            // The CCITT codecs report success on data that ends early, and failure on some
            // sound files: the rows they decoded decide, and an error on the way (a bad code,
            // after which the Group 4 decoder goes on making rows).
            const std::uint32_t rows =
                tile_h_ ? tile_h_ : std::min(rows_per_strip_, std::uint32_t(height_ - first_row));
            bool whole = t_fax_rows >= rows && t_tiff_message.empty(), retried = false;
            if (!whole && t_fax_rows <= 1 && !decoded_any_ && retry_without_eols()) {
                retried = true;
                t_tiff_message.clear();
                t_fax_fill = fax_fill_;
                t_fax_rows = 0;
                // A guess at the coding holds only if the decoder gets through every row with
                // nothing to report: it goes on past bad codes, row after row, and pads data
                // that ends with zeros, which it takes for rows ending early.
                const unsigned reports = tiff_reports();
                whole = decode(index) >= 0 && t_fax_rows >= rows && tiff_reports() == reports;
            }
            if (whole) {
                t_tiff_message.clear();
            } else if (retried) {
                t_tiff_message.clear();
                error = cut_at(first_row,
                               "its Group 3 data decodes neither with EOL codes nor "
                               "without them");
                return false;
            } else {
                const std::string why =
                    t_tiff_message.empty()
                        ? "its CCITT data ends after " + std::to_string(t_fax_rows) + " of the " +
                              std::to_string(rows) + " rows of its " +
                              (tile_h_ ? "tile " : "strip ") + std::to_string(index + 1)
                        : take_tiff_message("");
                error = cut_at(first_row + int(t_fax_rows < rows ? t_fax_rows : 0), why);
                return false;
            }
        } else if (got < 0) {
            error = failure("cannot read", first_row);
            return false;
        } else if (!jpeg_said_nothing(first_row, piece_name(index), error)) {
            return false;
        }
        held_piece_ = std::int64_t(index);
        decoded_any_ = true;
        return true;
    }

    // Group 3 1-D data may come without EOL codes: rows of Modified Huffman codes one after
    // another. libtiff's Group 3 decoder looks for an EOL before each row, finds none, and
    // gives up after one white row (tiff2rgba then shows a blank page). When the file's first
    // strip or tile ends that way, the file is decoded as Modified Huffman rows without
    // alignment instead, and that decoder decides (see decode_piece). (Data with EOL codes
    // that merely breaks off gets through more than one row first, and is not retried.)
    bool retry_without_eols() {
        if (compression_ != COMPRESSION_CCITTFAX3 || without_eols_) return false;
        std::uint32_t options = 0;
        TIFFGetFieldDefaulted(tif_, TIFFTAG_GROUP3OPTIONS, &options);
        if (options & GROUP3OPT_2DENCODING) return false;
        without_eols_ = true;
        FaxFill fill = nullptr;
        if (!TIFFSetField(tif_, TIFFTAG_COMPRESSION, COMPRESSION_CCITTRLE) ||
            !TIFFSetField(tif_, TIFFTAG_FAXMODE, FAXMODE_CLASSIC) ||
            !TIFFGetField(tif_, TIFFTAG_FAXFILLFUNC, &fill) || !fill)
            return false;
        fax_fill_ = fill;
        TIFFSetField(tif_, TIFFTAG_FAXFILLFUNC, counting_fax_fill);
        return true;
    }

    // Pixels from one row of `band_` to the next: tiles are put whole, the last one of a row
    // reaching past the picture's right edge (libtiff's routines skip the rest of a clipped
    // tile wrongly for some layouts, 16-bit grey among them).
    std::size_t band_stride() const {
        const std::size_t w = std::size_t(width_);
        return tile_h_ ? (w + tile_w_ - 1) / tile_w_ * tile_w_ : w;
    }

    // Rows [first, first + rows) of the file, in its own order, into `band_`.
    bool decode_band(int first, int rows, std::string& error) {
        const std::uint32_t w = std::uint32_t(width_);
        std::uint32_t* raster = band_.data();
        if (tile_h_) {
            const std::size_t stride = band_stride();
            for (int ty = first; ty < first + rows; ty += int(tile_h_)) {
                const std::uint32_t nrow = std::min(tile_h_, std::uint32_t(first + rows - ty));
                for (std::uint32_t tx = 0; tx < w; tx += tile_w_) {
                    if (!decode_piece(TIFFComputeTile(tif_, tx, std::uint32_t(ty), 0, 0), ty,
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
            const int end = std::min({first + rows, (strip + 1) * int(rows_per_strip_), height_});
            runs_.push_back({y, end - y});
            y = end;
        }
        if (flip_y_) std::reverse(runs_.begin(), runs_.end());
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
                const std::size_t want =
                    std::size_t(std::min<std::uint64_t>(left_in_strip_, kInflateInput));
                ssize_t got = 0;
                if (want > 0) {
                    do got = ::pread(io_.fd, inflate_in_.data(), want, off_t(next_in_file_));
                    while (got < 0 && errno == EINTR);
                }
                if (got <= 0)
                    return cut(got < 0 ? std::strerror(errno) : "the strip's bytes end early");
                next_in_file_ += std::uint64_t(got);
                left_in_strip_ -= std::uint64_t(got);
                z_.next_in = inflate_in_.data();
                z_.avail_in = uInt(got);
            }
            const uInt in_before = z_.avail_in, out_before = z_.avail_out;
            const int r = inflate(&z_, Z_NO_FLUSH);
            if (r != Z_OK && r != Z_STREAM_END && r != Z_BUF_ERROR)
                return cut(std::string("Deflate: ") + (z_.msg ? z_.msg : "damaged data"));
            // The stream ended before the row did, or inflate got no further with input in
            // hand: either way the row's data is not there.
            const bool stuck = z_.avail_in == in_before && z_.avail_out == out_before;
            if (z_.avail_out > 0 && (r == Z_STREAM_END || stuck))
                return cut("the strip's data ends early");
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
        if (!scanline_) return rgba_row(out, error);
        const std::uint8_t* line = line_.data();
        if (inflating_) {
            if (!inflate_row(error)) return false;
        } else if (!flip_y_) {
            if (!top_down_line(error)) return false;
        } else if (!(line = bottom_up_line(error))) {
            return false;
        }
        samples_to_bgra(line, out);
        ++row_;
        return true;
    }

    // The next row of top-down strips into `line_`, as libtiff decodes it.
    bool top_down_line(std::string& error) {
        if (compression_ == COMPRESSION_JPEG && row_ % strip_rows_ == 0 &&
            !jpeg_data_whole(std::uint32_t(row_ / strip_rows_), row_, error))
            return false;
        t_tiff_jpeg_warning.clear();
        if (TIFFReadScanline(tif_, line_.data(), std::uint32_t(row_), 0) < 0) {
            error = failure("cannot read");
            return false;
        }
        if (!jpeg_said_nothing(row_, piece_name(std::uint32_t(row_ / strip_rows_)), error))
            return false;
        return true;
    }

    // The next row of bottom-up strips: the strip that holds it decoded whole, once.
    const std::uint8_t* bottom_up_line(std::string& error) {
        const int file_row = height_ - 1 - row_;
        const int strip = file_row / strip_rows_;
        if (strip != strip_index_) {
            if (compression_ == COMPRESSION_JPEG &&
                !jpeg_data_whole(std::uint32_t(strip), strip * strip_rows_, error))
                return nullptr;
            t_tiff_jpeg_warning.clear();
            if (TIFFReadEncodedStrip(tif_, std::uint32_t(strip), strip_.data(), tmsize_t(-1)) < 0) {
                error = failure("cannot read");
                return nullptr;
            }
            if (!jpeg_said_nothing(strip * strip_rows_, piece_name(std::uint32_t(strip)), error))
                return nullptr;
            strip_index_ = strip;
        }
        return strip_.data() + std::size_t(file_row - strip * strip_rows_) * line_.size();
    }

    // One row of 8- or 16-bit samples, as stored, into B, G, R, A.
    void samples_to_bgra(const std::uint8_t* line, std::uint8_t* out) const {
        const std::size_t w = std::size_t(width_);
        if (bits_ == 16) {
            sixteen_to_bgra(line, out);
            return;
        }
        const std::ptrdiff_t step = flip_x_ ? -std::ptrdiff_t(samples_) : samples_;
        const std::uint8_t* p = flip_x_ ? line + (w - 1) * std::size_t(samples_) : line;
        for (std::size_t x = 0; x < w; ++x, p += step, out += 4) {
            const std::uint8_t a = alpha_ ? p[colours_] : 255;
            std::uint8_t r = p[0], g = colours_ == 3 ? p[1] : p[0], b = colours_ == 3 ? p[2] : p[0];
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
    }

    // The next row from the bands of libtiff's RGBA reader.
    bool rgba_row(std::uint8_t* out, std::string& error) {
        const std::size_t w = std::size_t(width_);
        if (row_ >= band_start_ + band_height_) {
            // Bands cover the file's strips from the top; a bottom-up file has them read
            // from the last band to the first.
            const int first = flip_y_ ? (height_ - 1 - row_) / band_rows_ * band_rows_ : row_;
            band_start_ = row_;
            band_file_row_ = first;
            band_height_ = std::min(band_rows_, height_ - first);
            band_.resize(band_stride() * std::size_t(band_height_));
            image_.row_offset = first;
            image_.col_offset = 0;
            if (direct_) {
                if (!decode_band(first, band_height_, error)) return false;
            } else {
                if (compression_ == COMPRESSION_JPEG &&
                    !jpeg_rows_whole(first, band_height_, error))
                    return false;
                t_tiff_jpeg_warning.clear();
                if (!TIFFRGBAImageGet(&image_, band_.data(), std::uint32_t(width_),
                                      std::uint32_t(band_height_))) {
                    error = failure("cannot read", first);
                    return false;
                }
                if (!jpeg_said_nothing(first,
                                       "strips or tiles of rows " + std::to_string(first + 1) +
                                           " to " + std::to_string(first + band_height_),
                                       error))
                    return false;
            }
        }
        // The RGBA reader hands out premultiplied colour wherever there is alpha.
        const int band_row = flip_y_ ? height_ - 1 - row_ - band_file_row_ : row_ - band_start_;
        const std::uint32_t* p = band_.data() + std::size_t(band_row) * band_stride();
        // (except grey and alpha, which put_grey_alpha leaves straight).
        const bool alpha = image_.alpha != 0, premultiplied = alpha && !straight_;
        for (std::size_t x = 0; x < w; ++x, out += 4) {
            const std::uint32_t v = p[flip_x_ ? w - 1 - x : x];
            const std::uint32_t a = TIFFGetA(v);
            out[0] = premultiplied ? unpremultiply(TIFFGetB(v), a) : std::uint8_t(TIFFGetB(v));
            out[1] = premultiplied ? unpremultiply(TIFFGetG(v), a) : std::uint8_t(TIFFGetG(v));
            out[2] = premultiplied ? unpremultiply(TIFFGetR(v), a) : std::uint8_t(TIFFGetR(v));
            out[3] = alpha ? std::uint8_t(a) : 255;
        }
        ++row_;
        return true;
    }

    TiffIo io_;
    std::size_t budget_ = kDefaultMemoryBudget;
    std::uint16_t compression_ = COMPRESSION_NONE;
    // Strips and tiles decoded here (set_up_direct): the one held, its rows' size.
    bool direct_ = false;
    std::uint32_t rows_per_strip_ = 0, tile_w_ = 0, tile_h_ = 0;
    std::uint64_t piece_row_bytes_ = 0;
    std::vector<std::uint8_t> piece_;
    std::int64_t held_piece_ = -1;
    std::vector<std::pair<int, int>> runs_;  // first row, rows
    FaxFill fax_fill_ = nullptr;
    bool without_eols_ = false;  // Group 3 1-D read as rows of codes without EOLs
    bool decoded_any_ = false;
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
    bool alpha_ = false, associated_ = false;
    std::vector<std::uint8_t> line_;
    TIFFRGBAImage image_{};
    bool image_ready_ = false;
    bool straight_ = false;  // the raster's colour is not premultiplied (put_grey_alpha)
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
