// TIFF output: strips of one band each, encoded on several threads (Deflate with the horizontal
// predictor, or the bare samples for no compression and for LZW, which libtiff codes on the
// writing thread); a 1-bit page goes to libtiff as rows, for Group 4 by default.
#include <fcntl.h>
#include <tiffio.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "formats/band_codec.hpp"
#include "files/io.hpp"
#include "files/memory_budget.hpp"
#include "files/output_file.hpp"
#include "files/spool_file.hpp"
#include "formats/tiff_client.hpp"

namespace preview {

namespace {

// Rows per strip of the RGBA form: one band of tiles.
constexpr int kTiffStripRows = 64;
// The most bits a 1-bit (Group 4) strip holds: whole bands of rows up to this size.
constexpr std::size_t kMaxBilevelStripBytes = std::size_t(1) << 20;

class TiffWriter {
   public:
    // `memory_budget`: what libtiff may allocate (--max-memory).
    TiffWriter(OutputFile& out, int width, int height, Resolution resolution,
               std::size_t memory_budget)
        : out_(out),
          width_(width),
          height_(height),
          resolution_(resolution),
          memory_budget_(memory_budget) {}
    TiffWriter(const TiffWriter&) = delete;
    TiffWriter& operator=(const TiffWriter&) = delete;
    ~TiffWriter();

    bool begin(PixelForm form, TiffCompression compression, std::string& error);
    // A strip compressed already, or one for libtiff to compress (LZW).
    bool add_strip(const EncodedBand& strip, std::string& error);
    bool add_encoded_strip(const std::uint8_t* samples, std::size_t size, std::string& error);
    // Packed 1-bit rows, 1 = white (as the tool keeps them).
    bool add_bilevel_rows(const std::uint8_t* packed, int rows, std::string& error);
    bool finish(std::string& error);

   private:
    bool failed(std::string& error);
    OutputFile& out_;
    int width_, height_;
    Resolution resolution_;
    std::size_t memory_budget_;
    TiffIo io_;
    bool spooled_ = false;
    TIFF* tif_ = nullptr;
    std::uint32_t next_strip_ = 0;
    int next_row_ = 0;
    std::vector<std::uint8_t> scratch_;
};

// Also covers a page dropped before finish. The handle goes first, since TIFFClose may still write
// through io_.fd.
TiffWriter::~TiffWriter() {
    if (tif_) TIFFClose(tif_);
    if (spooled_ && io_.fd >= 0) ::close(io_.fd);
}

// An I/O error recorded in io_ wins over libtiff's message, as it names the cause. The result is
// false in every case, so callers can return the call directly.
bool TiffWriter::failed(std::string& error) {
    error = io_.error ? write_error_text(io_.error) : take_tiff_message("cannot write TIFF");
    return false;
}

bool TiffWriter::begin(PixelForm form, TiffCompression compression, std::string& error) {
    if (out_.seekable()) {
        io_.fd = out_.fd();
    } else {
        // TIFF places its directory by seeking; a pipe gets the finished file from a spool.
        io_.fd = make_scratch_file("", error).fd;
        if (io_.fd < 0) return false;
        spooled_ = true;
    }
    tif_ = open_tiff_client(&io_, "output", "w", memory_budget_);
    if (!tif_) return failed(error);
    TIFFSetField(tif_, TIFFTAG_IMAGEWIDTH, std::uint32_t(width_));
    TIFFSetField(tif_, TIFFTAG_IMAGELENGTH, std::uint32_t(height_));
    TIFFSetField(tif_, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif_, TIFFTAG_XRESOLUTION, float(resolution_.x_dpi));
    TIFFSetField(tif_, TIFFTAG_YRESOLUTION, float(resolution_.y_dpi));
    TIFFSetField(tif_, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    TIFFSetField(tif_, TIFFTAG_SOFTWARE, "dotw-preview");
    const std::uint16_t photometric = form == PixelForm::bilevel ? PHOTOMETRIC_MINISWHITE
                                      : form == PixelForm::grey  ? PHOTOMETRIC_MINISBLACK
                                                                 : PHOTOMETRIC_RGB;
    const std::uint16_t scheme = compression == TiffCompression::group4 ? COMPRESSION_CCITTFAX4
                                 : compression == TiffCompression::lzw  ? COMPRESSION_LZW
                                 : compression == TiffCompression::none ? COMPRESSION_NONE
                                                                        : COMPRESSION_ADOBE_DEFLATE;
    TIFFSetField(tif_, TIFFTAG_BITSPERSAMPLE, form == PixelForm::bilevel ? 1 : 8);
    TIFFSetField(tif_, TIFFTAG_SAMPLESPERPIXEL, samples_of(form));
    if (form == PixelForm::rgba) {
        const std::uint16_t alpha = EXTRASAMPLE_UNASSALPHA;
        TIFFSetField(tif_, TIFFTAG_EXTRASAMPLES, 1, &alpha);
    }
    TIFFSetField(tif_, TIFFTAG_PHOTOMETRIC, photometric);
    TIFFSetField(tif_, TIFFTAG_COMPRESSION, scheme);
    if (form != PixelForm::bilevel && scheme != COMPRESSION_NONE)
        TIFFSetField(tif_, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
    // Strips of one band; a Group 4 page in strips of whole bands up to 1 MiB of bits each
    // (libtiff holds a strip whole while coding it, so one strip of a 65536 x 65536 page
    // would need 512 MiB).
    std::uint32_t strip_rows = kTiffStripRows;
    if (scheme == COMPRESSION_CCITTFAX4) {
        const std::size_t row_bytes = (std::size_t(width_) + 7u) / 8u;
        const std::size_t bands = std::max<std::size_t>(1, kMaxBilevelStripBytes / row_bytes / kTiffStripRows);
        strip_rows = std::uint32_t(std::min<std::size_t>(bands * kTiffStripRows, std::size_t(height_)));
    }
    TIFFSetField(tif_, TIFFTAG_ROWSPERSTRIP, strip_rows);
    return true;
}

// The bytes go into the file untouched, so they must already be what the tags from begin promise:
// a zlib stream of differenced rows for Deflate, bare samples for no compression. The const_cast
// is there because libtiff takes a non-const pointer.
bool TiffWriter::add_strip(const EncodedBand& strip, std::string& error) {
    if (TIFFWriteRawStrip(tif_, next_strip_++, const_cast<std::uint8_t*>(strip.bytes.data()),
                          tmsize_t(strip.bytes.size())) < 0)
        return failed(error);
    return true;
}

// Here libtiff applies both the predictor and the compression, so the samples must arrive
// undifferenced.
bool TiffWriter::add_encoded_strip(const std::uint8_t* samples, std::size_t size,
                                   std::string& error) {
    // libtiff may predict in place: it gets a copy.
    scratch_.assign(samples, samples + size);
    if (TIFFWriteEncodedStrip(tif_, next_strip_++, scratch_.data(), tmsize_t(size)) < 0)
        return failed(error);
    return true;
}

bool TiffWriter::add_bilevel_rows(const std::uint8_t* packed, int rows, std::string& error) {
    const std::size_t row_bytes = (std::size_t(width_) + 7u) / 8u;
    std::vector<std::uint8_t> line(row_bytes);
    for (int y = 0; y < rows; ++y) {
        const std::uint8_t* p = packed + std::size_t(y) * row_bytes;
        // For example 0xF0, four white pixels then four black, becomes 0x0F. Padding bits after
        // the last pixel flip too, but they lie outside the image width.
        for (std::size_t i = 0; i < row_bytes; ++i) line[i] = std::uint8_t(~p[i]);  // 1 = black
        // libtiff starts a new strip by itself whenever the row number passes a multiple of the
        // rows per strip, so bands need not line up with strips.
        if (TIFFWriteScanline(tif_, line.data(), std::uint32_t(next_row_++), 0) < 0)
            return failed(error);
    }
    return true;
}

bool TiffWriter::finish(std::string& error) {
    if (!TIFFFlush(tif_)) return failed(error);
    TIFFClose(tif_);
    tif_ = nullptr;
    if (io_.error) return failed(error);
    if (!spooled_) return true;
    if (::lseek(io_.fd, 0, SEEK_SET) != 0) {
        error = std::strerror(errno);
        return false;
    }
    std::vector<std::uint8_t> buffer(1 << 20);
    for (;;) {
        const ssize_t n = read_all(io_.fd, buffer.data(), buffer.size());
        if (n < 0) {
            error = std::strerror(errno);
            return false;
        }
        if (n == 0) return true;
        if (!out_.write(buffer.data(), std::size_t(n), error)) return false;
    }
}

class TiffCodec final : public BandCodec {
   public:
    explicit TiffCodec(const PageLayout& page) : page_(page) {}

    void encode(Deflater& deflater, PixelForm form, const Band& band,
                EncodedBand& out) const override {
        if (form == PixelForm::bilevel) {
            // libtiff codes a 1-bit page from its rows.
            keep_packed_rows(band, page_.width, out);
            return;
        }
        const int bpp = samples_of(form);
        const std::size_t n = std::size_t(page_.width) * std::size_t(bpp);
        // LZW and uncompressed pages both leave here as bare samples; add later sends them down
        // different paths.
        if (tiff_compression_for(page_.compression, form) != TiffCompression::deflate) {
            out.bytes.resize(n * std::size_t(band.rows));
            for (int y = 0; y < band.rows; ++y)
                row_to_samples(form, band.bgra + std::size_t(y) * std::size_t(page_.width) * 4u,
                               page_.width, out.bytes.data() + std::size_t(y) * n);
            out.raw_size = out.bytes.size();
            return;
        }
        std::vector<std::uint8_t> samples(n), line(n);
        // Each band becomes a complete stream of its own, because a TIFF strip has to be decodable
        // without its neighbours.
        deflater.begin(out, Deflater::Form::stream);
        for (int y = 0; y < band.rows; ++y) {
            row_to_samples(form, band.bgra + std::size_t(y) * std::size_t(page_.width) * 4u,
                           page_.width, samples.data());
            // Differences run within one row and between samples bpp bytes apart, so red is taken
            // from red and alpha from alpha. Each row starts afresh.
            difference_from_left(samples.data(), n, bpp, line.data());
            deflater.add(line.data(), line.size());
        }
        deflater.end();
    }

    bool decode(PixelForm form, const EncodedBand& band, int rows,
                std::uint8_t* bgra) const override {
        if (form == PixelForm::bilevel) return unpack_kept_rows(band, page_.width, rows, bgra);
        const int bpp = samples_of(form);
        const std::size_t n = std::size_t(page_.width) * std::size_t(bpp);
        std::vector<std::uint8_t> raw;
        const bool deflated = tiff_compression_for(page_.compression, form) == TiffCompression::deflate;
        if (deflated) {
            if (band.raw_size != n * std::size_t(rows) ||
                !inflate_band(band, Deflater::Form::stream, raw))
                return false;
        } else {
            if (band.bytes.size() != n * std::size_t(rows)) return false;
            raw = band.bytes;
        }
        for (int y = 0; y < rows; ++y) {
            std::uint8_t* row = raw.data() + std::size_t(y) * n;
            if (deflated) undo_difference_from_left(row, n, bpp);
            row_from_samples(form, row, page_.width, bgra + std::size_t(y) * std::size_t(page_.width) * 4u);
        }
        return true;
    }

    std::string encoding(PixelForm form) const override {
        if (form == PixelForm::bilevel) return kPackedRows;
        return std::string("TIFF strips, ") + describe(tiff_compression_for(page_.compression, form)) +
               ", " + describe(form);
    }

   private:
    PageLayout page_;
};

class TiffAssembler final : public FileAssembler {
   public:
    TiffAssembler(OutputFile& out, const PageLayout& page)
        : tiff_(out, page.width, page.height, page.resolution, page.memory_budget),
          compression_asked_(page.compression) {}

    bool begin(PixelForm form, std::string& error) override {
        form_ = form;
        note_.clear();
        compression_ = tiff_compression_for(compression_asked_, form, &note_);
        return tiff_.begin(form, compression_, error);
    }

    bool add(const EncodedBand& band, int rows, std::string& error) override {
        if (form_ == PixelForm::bilevel) return tiff_.add_bilevel_rows(band.bytes.data(), rows, error);
        if (compression_ == TiffCompression::lzw)
            return tiff_.add_encoded_strip(band.bytes.data(), band.bytes.size(), error);
        // Serves Deflate and uncompressed bands alike: both are already in their final form.
        return tiff_.add_strip(band, error);
    }

    bool finish(std::string& error) override { return tiff_.finish(error); }
    std::string note() const override { return note_; }

   private:
    TiffWriter tiff_;
    TiffCompression compression_asked_;
    PixelForm form_ = PixelForm::rgba;
    TiffCompression compression_ = TiffCompression::deflate;
    std::string note_;
};

}  // namespace

std::unique_ptr<BandCodec> make_tiff_codec(const PageLayout& page) {
    return std::make_unique<TiffCodec>(page);
}

std::unique_ptr<FileAssembler> make_tiff_assembler(OutputFile& out, const PageLayout& page) {
    return std::make_unique<TiffAssembler>(out, page);
}

}  // namespace preview
