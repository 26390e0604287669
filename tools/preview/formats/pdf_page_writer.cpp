// One page of the book's PDF, as a codec and an assembler: 8-bit pages are the PNG codec's
// deflated lines (Up and Sub filters, which PDF reads as PNG predictors) joined into one zlib
// stream; 1-bit pages are coded in Group 4 by libtiff into a spool file, and the code is then
// moved into the book. Everything goes into the book's scratch file as it comes.
#include <tiffio.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "files/io.hpp"
#include "files/output_file.hpp"
#include "files/spool_file.hpp"
#include "formats/pdf_writer.hpp"
#include "formats/tiff_client.hpp"

namespace preview {

namespace {

// libtiff's buffer for the coded page, flushed to the spool file as it fills.
constexpr tmsize_t kFaxBuffer = tmsize_t(1) << 20;

class PdfPageCodec final : public BandCodec {
   public:
    explicit PdfPageCodec(int width) : width_(width), png_(make_png_codec(width)) {}

    void encode(Deflater& deflater, PixelForm form, const Band& band,
                EncodedBand& out) const override {
        if (form == PixelForm::bilevel) {
            keep_packed_rows(band, width_, out);
            return;
        }
        if (form != PixelForm::rgba) {
            png_->encode(deflater, form, band, out);
            return;
        }
        // Paper has no transparency: the page over white, as RGB.
        const std::size_t n = std::size_t(width_) * 4u * std::size_t(band.rows);
        std::vector<std::uint8_t> flat(band.bgra, band.bgra + n);
        for (std::size_t i = 0; i < n; i += 4) {
            const int a = flat[i + 3];
            for (int c = 0; c < 3; ++c) flat[i + std::size_t(c)] = over_white(flat[i + std::size_t(c)], a);
            flat[i + 3] = 255;
        }
        png_->encode(deflater, PixelForm::rgb, Band{flat.data(), nullptr, band.rows}, out);
    }

    bool decode(PixelForm form, const EncodedBand& band, int rows,
                std::uint8_t* bgra) const override {
        if (form == PixelForm::bilevel) return unpack_kept_rows(band, width_, rows, bgra);
        return png_->decode(form == PixelForm::rgba ? PixelForm::rgb : form, band, rows, bgra);
    }

    std::string encoding(PixelForm form) const override {
        if (form == PixelForm::bilevel) return kPackedRows;
        // A page with alpha is the PNG lines of its RGB over white, which no file shares.
        if (form == PixelForm::rgba) return "PDF page, RGB over white";
        return png_->encoding(form);
    }

   private:
    int width_;
    std::unique_ptr<BandCodec> png_;
};

class PdfPageAssembler final : public FileAssembler {
   public:
    PdfPageAssembler(PdfBook& book, std::size_t index, const PageLayout& page)
        : book_(book), index_(index), page_(page) {
        image_.width = page.width;
        image_.height = page.height;
        image_.resolution = page.resolution;
    }
    ~PdfPageAssembler() override {
        if (tif_) TIFFClose(tif_);
        if (io_.fd >= 0) ::close(io_.fd);
    }

    bool begin(PixelForm form, std::string& error) override {
        form_ = form;
        image_.ccitt = form == PixelForm::bilevel;
        image_.colours = form == PixelForm::grey || form == PixelForm::bilevel ? 1 : 3;
        image_.flattened = form == PixelForm::rgba;
        if (form == PixelForm::rgba)
            note_ = "has transparency: flattened over white in the PDF, since paper has none";
        if (form != PixelForm::bilevel) {
            static const std::uint8_t zlib_header[2] = {0x78, 0x01};
            return book_.append(image_, zlib_header, 2, error);
        }
        io_.fd = make_scratch_file("", error).fd;
        if (io_.fd < 0) return false;
        tif_ = open_tiff_client(&io_, "PDF page", "w", page_.memory_budget);
        if (!tif_) return failed(error);
        TIFFSetField(tif_, TIFFTAG_IMAGEWIDTH, std::uint32_t(page_.width));
        TIFFSetField(tif_, TIFFTAG_IMAGELENGTH, std::uint32_t(page_.height));
        TIFFSetField(tif_, TIFFTAG_BITSPERSAMPLE, 1);
        TIFFSetField(tif_, TIFFTAG_SAMPLESPERPIXEL, 1);
        TIFFSetField(tif_, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        TIFFSetField(tif_, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
        TIFFSetField(tif_, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
        // The whole page one strip, one Group 4 code; coded a buffer at a time.
        TIFFSetField(tif_, TIFFTAG_ROWSPERSTRIP, std::uint32_t(page_.height));
        if (!TIFFWriteBufferSetup(tif_, nullptr, kFaxBuffer)) return failed(error);
        return true;
    }

    bool add(const EncodedBand& band, int rows, std::string& error) override {
        if (form_ != PixelForm::bilevel) {
            adler_ = static_cast<std::uint32_t>(
                adler32_combine(adler_, band.adler, static_cast<z_off_t>(band.raw_size)));
            return book_.append(image_, band.bytes.data(), band.bytes.size(), error);
        }
        const std::size_t row_bytes = packed_row_bytes(page_.width);
        std::vector<std::uint8_t> line(row_bytes);
        for (int y = 0; y < rows; ++y) {
            const std::uint8_t* p = band.bytes.data() + std::size_t(y) * row_bytes;
            for (std::size_t i = 0; i < row_bytes; ++i) line[i] = std::uint8_t(~p[i]);  // 1 = black
            if (TIFFWriteScanline(tif_, line.data(), std::uint32_t(next_row_++), 0) < 0)
                return failed(error);
        }
        return true;
    }

    bool finish(std::string& error) override {
        if (form_ != PixelForm::bilevel) {
            // An empty final block closes the deflate stream; the checksum follows.
            const std::uint8_t last[6] = {0x03, 0x00, std::uint8_t(adler_ >> 24),
                                          std::uint8_t(adler_ >> 16), std::uint8_t(adler_ >> 8),
                                          std::uint8_t(adler_)};
            if (!book_.append(image_, last, 6, error)) return false;
        } else if (!move_fax_code(error)) {
            return false;
        }
        book_.set_page(index_, std::move(image_));
        return true;
    }

    std::string note() const override { return note_; }

   private:
    bool failed(std::string& error) {
        error = io_.error ? write_error_text(io_.error) : take_tiff_message("cannot code Group 4");
        return false;
    }

    // The strip's bytes, from the spool file into the book.
    bool move_fax_code(std::string& error) {
        // The code ends (with its end-of-block) once the buffer is flushed; the strip's place is
        // read before the directory is written, which starts a new one.
        if (!TIFFFlushData(tif_)) return failed(error);
        std::uint64_t* offsets = nullptr;
        std::uint64_t* counts = nullptr;
        if (!TIFFGetField(tif_, TIFFTAG_STRIPOFFSETS, &offsets) ||
            !TIFFGetField(tif_, TIFFTAG_STRIPBYTECOUNTS, &counts) || !offsets || !counts)
            return failed(error);
        const off_t at = off_t(offsets[0]);
        const std::size_t size = std::size_t(counts[0]);
        TIFFClose(tif_);
        tif_ = nullptr;
        if (io_.error) return failed(error);
        std::vector<std::uint8_t> buffer(std::size_t(1) << 20);
        for (std::size_t done = 0; done < size;) {
            const std::size_t want = std::min(buffer.size(), size - done);
            const ssize_t n = pread_all(io_.fd, buffer.data(), want, at + off_t(done));
            if (n != ssize_t(want)) {
                error = std::string("cannot read back a spool file: ") +
                        (n < 0 ? std::strerror(errno) : "it is shorter");
                return false;
            }
            if (!book_.append(image_, buffer.data(), want, error)) return false;
            done += want;
        }
        ::close(io_.fd);
        io_.fd = -1;
        return true;
    }

    PdfBook& book_;
    std::size_t index_;
    PageLayout page_;
    PdfImage image_;
    PixelForm form_ = PixelForm::rgba;
    std::uint32_t adler_ = 1;
    std::string note_;
    TiffIo io_;
    TIFF* tif_ = nullptr;
    int next_row_ = 0;
};

}  // namespace

std::unique_ptr<BandCodec> make_pdf_page_codec(int width) {
    return std::make_unique<PdfPageCodec>(width);
}

std::unique_ptr<FileAssembler> make_pdf_page_assembler(PdfBook& book, std::size_t index,
                                                       const PageLayout& page) {
    return std::make_unique<PdfPageAssembler>(book, index, page);
}

}  // namespace preview
