/*
 * Writes one picture to two outputs, an image file and a PDF, behind the interface of a single
 * writer. encode() packs both results into one band, and add() splits that band again and passes
 * each writer its own part. Because the split relies only on the trailer at the band's end, a band
 * must arrive at add() and decode() whole, exactly as encode() left it. The file's writer goes
 * first at every step, and its failure keeps the PDF's from being called.
 */
#include "formats/paired_writer.hpp"

#include <cstring>
#include <vector>

namespace preview {

namespace {

// Both encodings travel as one: the file's bytes, then the PDF's, then a trailer with where
// they part and the PDF's checksum and size (the file's are the band's own). A band the two
// share has no second part.
struct Trailer {
    // All four fields are 64 bits wide, so the struct has no padding and its bytes can be copied
    // as they are.
    std::uint64_t first_size;
    std::uint64_t second_adler;
    std::uint64_t second_raw_size;
    std::uint64_t shared;
};

class PairedWriter final : public BandWriter {
   public:
    PairedWriter(std::unique_ptr<BandWriter> file, std::unique_ptr<BandWriter> pdf, bool png)
        : file_(std::move(file)), pdf_(std::move(pdf)), png_(png) {}

    void encode(Deflater& deflater, PixelForm form, const Band& band,
                EncodedBand& out) const override {
        file_->encode(deflater, form, band, out);
        // Taken before anything is appended, so first_size is the length of the file's part alone.
        // File 1000 bytes, PDF 700: the band ends up 1000 + 700 + 32 = 1732 bytes long.
        Trailer t{out.bytes.size(), 0, 0, shares(form) ? 1u : 0u};
        if (!t.shared) {
            EncodedBand second;
            pdf_->encode(deflater, form, band, second);
            out.bytes.insert(out.bytes.end(), second.bytes.begin(), second.bytes.end());
            t.second_adler = second.adler;
            t.second_raw_size = second.raw_size;
        }
        const auto* p = reinterpret_cast<const std::uint8_t*>(&t);
        out.bytes.insert(out.bytes.end(), p, p + sizeof t);
    }

    bool decode(PixelForm form, const EncodedBand& band, int rows,
                std::uint8_t* bgra) const override {
        EncodedBand first, second;
        // Pixels come back from the file's part only; the PDF's is split off but not decoded.
        return split(band, first, second) && file_->decode(form, first, rows, bgra);
    }

    bool begin(PixelForm form, std::string& error) override {
        return file_->begin(form, error) && pdf_->begin(form, error);
    }

    bool add(const EncodedBand& band, int rows, std::string& error) override {
        EncodedBand first, second;
        if (!split(band, first, second)) {
            error = "a band does not hold its two parts";
            return false;
        }
        return file_->add(first, rows, error) && pdf_->add(second, rows, error);
    }

    bool finish(std::string& error) override {
        return file_->finish(error) && pdf_->finish(error);
    }

    std::string note() const override {
        const std::string a = file_->note(), b = pdf_->note();
        return a.empty() ? b : b.empty() ? a : a + "; " + b;
    }

   private:
    bool shares(PixelForm form) const {
        // For these forms the PDF's writer is given the very bytes the file's writer made, so a
        // form belongs here only if both accept the same encoding.
        return png_ && (form == PixelForm::grey || form == PixelForm::rgb);
    }

    static bool split(const EncodedBand& band, EncodedBand& first, EncodedBand& second) {
        Trailer t;
        if (band.bytes.size() < sizeof t) return false;
        // The trailer is found from the end and copied out, since it may lie at an unaligned
        // address. For 1732 bytes, body is 1700: the file has 0 to 999, the PDF 1000 to 1699.
        const std::size_t body = band.bytes.size() - sizeof t;
        std::memcpy(&t, band.bytes.data() + body, sizeof t);
        if (t.first_size > body) return false;
        first.bytes.assign(band.bytes.begin(), band.bytes.begin() + std::ptrdiff_t(t.first_size));
        first.adler = band.adler;
        first.raw_size = band.raw_size;
        if (t.shared) {
            // Checksum and raw size come along too, as the trailer's own are left zero for a
            // shared band.
            second = first;
        } else {
            second.bytes.assign(band.bytes.begin() + std::ptrdiff_t(t.first_size),
                                band.bytes.begin() + std::ptrdiff_t(body));
            second.adler = std::uint32_t(t.second_adler);
            second.raw_size = std::size_t(t.second_raw_size);
        }
        return true;
    }

    std::unique_ptr<BandWriter> file_, pdf_;
    bool png_;
};

}  // namespace

std::unique_ptr<BandWriter> make_paired_writer(std::unique_ptr<BandWriter> file,
                                               std::unique_ptr<BandWriter> pdf, bool file_is_png) {
    return std::make_unique<PairedWriter>(std::move(file), std::move(pdf), file_is_png);
}

}  // namespace preview
