// The TIFF reader: the page chosen, its tags read and refused in the tool's words where they ask
// for what the tool does not read, and the decode path its layout takes (tiff_layout.hpp).
#include "formats/tiff_reader.hpp"

#include <tiffio.h>
#include <unistd.h>

#include <cstring>
#include <utility>

#include "files/memory_budget.hpp"
#include "formats/tiff_client.hpp"
#include "formats/tiff_layout.hpp"

namespace preview {

namespace {

// Samples this tool reads: unsigned integers of the depths libtiff's readers take. Signed ones
// would need a choice of where zero lies on the page, which the file does not say. Floating
// point is refused at every width rather than read as values in [0, 1]: a TIFF does not say
// whether such samples are linear light or already gamma-coded, nor that they stay within 0
// and 1, so any reading would be a guess that prints a page lighter or darker than its maker
// saw, with nothing said; libtiff's own RGBA reader (tiff2rgba) refuses them too.
bool samples_readable(std::uint16_t bits, std::uint16_t format, std::string& error) {
    switch (format) {
        case SAMPLEFORMAT_INT:
            error = reason_text(Reason::tiffSignedSamples, {{"bits", bits}});
            return false;
        case SAMPLEFORMAT_IEEEFP:
            error = reason_text(Reason::tiffFloatSamples, {{"bits", bits}});
            return false;
        case SAMPLEFORMAT_COMPLEXINT:
        case SAMPLEFORMAT_COMPLEXIEEEFP:
            error = reason_text(Reason::tiffComplexSamples, {{"bits", bits}});
            return false;
        default:  // unsigned, or "untyped", which readers take as unsigned
            break;
    }
    if (bits != 1 && bits != 2 && bits != 4 && bits != 8 && bits != 16) {
        error = reason_text(Reason::tiffSampleBits, {{"bits", bits}});
        return false;
    }
    return true;
}

class TiffReader final : public PictureReader {
   public:
    ~TiffReader() override {
        rows_.reset();  // before the file it reads
        if (page_.tif) TIFFClose(page_.tif);
    }

    bool open(std::unique_ptr<Source> source, int page, std::size_t memory_budget,
              std::string& error) {
        io_.take(std::move(source));
        page_.io = &io_;
        page_.budget = memory_budget;
        page_.tif = open_tiff_client(&io_, io_.source->name(), "rm", memory_budget);
        if (!page_.tif) {
            error = t_tiff_message.empty()
                        ? reason_text(Reason::tiffHeaderUnread)
                        : reason_text(Reason::tiffDamaged, {{"detail", take_tiff_message("")}});
            return false;
        }
        TIFF* tif = page_.tif;
        if (!choose_page(page, error)) return false;
        std::uint32_t w = 0, h = 0;
        TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
        TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
        if (w == 0 || h == 0 || w > kMaxSide || h > kMaxSide) {
            error = side_refusal(w, h);
            return false;
        }
        width_ = page_.width = int(w);
        height_ = page_.height = int(h);
        read_resolution();

        std::uint16_t bits = 0, samples = 0, photometric = 0, planar = 0;
        TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
        TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
        TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
        if (!TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric)) photometric = 0xFFFF;
        std::uint16_t format = SAMPLEFORMAT_UINT;
        TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &format);
        TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &page_.compression);
        // LogLuv and LogL data are signed by their nature; their codec makes the colour.
        const bool log_luv =
            page_.compression == COMPRESSION_SGILOG || page_.compression == COMPRESSION_SGILOG24;
        if (!log_luv && !samples_readable(bits, format, error)) return false;
        read_orientation();
        std::uint16_t extra_count = 0;
        std::uint16_t* extra = nullptr;
        TIFFGetFieldDefaulted(tif, TIFFTAG_EXTRASAMPLES, &extra_count, &extra);
        const int colours = photometric == PHOTOMETRIC_RGB ? 3 : 1;
        // The layout decides the decode path. The common layouts are read a scanline at a
        // time, exactly, in whatever strips they come; everything else goes through libtiff's
        // RGBA reader.
        const bool sixteen_ok = bits == 16 && (samples == colours ||
                                               (colours == 3 && samples == 4 && extra_count == 1 &&
                                                extra[0] == EXTRASAMPLE_UNASSALPHA));
        if (TIFFIsTiled(tif) || !(bits == 8 || sixteen_ok) || planar != PLANARCONFIG_CONTIG ||
            (photometric != PHOTOMETRIC_MINISBLACK && photometric != PHOTOMETRIC_RGB) ||
            !(samples == colours || (samples == colours + 1 && extra_count == 1))) {
            rows_ = rgba_rows(page_, bits, photometric, samples, error);
            return rows_ != nullptr;
        }
        SampleForm form;
        form.bits = bits;
        form.samples = samples;
        form.colours = colours;
        // An extra sample of no stated meaning is no alpha, except after colour, where
        // libtiff's reader (and so tiff2rgba) takes it for associated alpha.
        form.alpha =
            samples == colours + 1 && (extra[0] != EXTRASAMPLE_UNSPECIFIED || colours == 3);
        form.associated = form.alpha && extra[0] != EXTRASAMPLE_UNASSALPHA;
        const std::size_t line = std::size_t(TIFFScanlineSize(tif));
        if (line < std::size_t(w) * samples * (bits / 8u)) {
            error = reason_text(Reason::tiffScanlineSize);
            return false;
        }
        if (page_.flip_y) {
            rows_ = bottom_up_rows(page_, form, line, error);
            return rows_ != nullptr;
        }
        rows_ = inflated_rows(page_, form, line);
        if (!rows_) rows_ = scanline_rows(page_, form, line);
        return true;
    }

    bool read_rows(std::uint8_t* bgra, int rows, std::size_t row_bytes,
                   std::string& error) override {
        for (int y = 0; y < rows; ++y)
            if (!rows_->next_row(bgra + std::size_t(y) * row_bytes, error)) return false;
        return true;
    }

    bool finish(std::string&, std::string&) override { return true; }

   private:
    // `page` 0: the first, with a word when there are more.
    bool choose_page(int page, std::string& error) {
        const tdir_t pages = TIFFNumberOfDirectories(page_.tif);
        if (page == 0) {
            if (pages > 1) warning_ = reason_text(Reason::tiffPages, {{"pages", pages}});
            return true;
        }
        if (pages <= 1) {
            if (page > 1) warning_ = one_page(page);
            return true;
        }
        if (tdir_t(page) > pages) {  // two pages or more, here
            error = reason_text(Reason::tiffNoSuchPage, {{"pages", pages}, {"page", page}});
            return false;
        }
        if (!TIFFSetDirectory(page_.tif, tdir_t(page - 1))) {
            error = t_tiff_message.empty()
                        ? reason_text(Reason::tiffPageHeaderUnread)
                        : reason_text(Reason::tiffDamaged, {{"detail", take_tiff_message("")}});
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
    void read_orientation() {
        std::uint16_t orientation = ORIENTATION_TOPLEFT;
        TIFFGetFieldDefaulted(page_.tif, TIFFTAG_ORIENTATION, &orientation);
        if (orientation < ORIENTATION_TOPLEFT || orientation > ORIENTATION_LEFTBOT)
            orientation = ORIENTATION_TOPLEFT;
        if (orientation > ORIENTATION_BOTLEFT) {
            stored_as_ = orientation;
            return;
        }
        page_.orientation = orientation;
        page_.flip_x = orientation == ORIENTATION_TOPRIGHT || orientation == ORIENTATION_BOTRIGHT;
        page_.flip_y = orientation == ORIENTATION_BOTRIGHT || orientation == ORIENTATION_BOTLEFT;
    }

    void read_resolution() {
        float x = 0, y = 0;
        std::uint16_t unit = RESUNIT_INCH;
        TIFFGetFieldDefaulted(page_.tif, TIFFTAG_RESOLUTIONUNIT, &unit);
        if (!TIFFGetField(page_.tif, TIFFTAG_XRESOLUTION, &x) ||
            !TIFFGetField(page_.tif, TIFFTAG_YRESOLUTION, &y))
            return;
        if (!(x > 0) || !(y > 0) || unit == RESUNIT_NONE) return;
        const double scale = unit == RESUNIT_CENTIMETER ? 2.54 : 1.0;
        resolution_.x_dpi = x * scale;
        resolution_.y_dpi = y * scale;
    }

    TiffIo io_;
    TiffPage page_;
    std::unique_ptr<TiffRows> rows_;
};

}  // namespace

bool is_tiff(const unsigned char* head, std::size_t size) {
    auto starts = [&](const char* magic) { return size >= 4 && std::memcmp(head, magic, 4) == 0; };
    return starts("II*\0") || starts("MM\0*") || starts("II+\0") || starts("MM\0+");
}

std::unique_ptr<PictureReader> open_tiff(std::unique_ptr<Source> source, const ReadOptions& options,
                                         std::string& error) {
    // TIFF is read by seeking: standard input or a pipe is first copied to an unnamed file.
    if (!source->make_seekable(error)) return nullptr;
    auto reader = std::make_unique<TiffReader>();
    if (!reader->open(std::move(source), options.page, options.memory_budget, error))
        return nullptr;
    return reader;
}

}  // namespace preview
