// The PDF document, put together with libqpdf: qpdf writes objects and cross references, the
// pages' image data are handed to it already encoded (its decode level "none" passes them
// through untouched) and read back from the scratch file only as each is written.
#include "formats/pdf_writer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <qpdf/Pipeline.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>

#include "files/output_file.hpp"

namespace preview {

double page_points(int pixels, double dpi) { return double(pixels) / dpi * 72.0; }

namespace {

// A number as PDF writes it: up to four decimals, no trailing zeros.
std::string pdf_number(double v) {
    char text[64];
    std::snprintf(text, sizeof text, "%.4f", v);
    std::string s = text;
    while (!s.empty() && s.back() == '0') s.pop_back();
    if (!s.empty() && s.back() == '.') s.pop_back();
    return s;
}

// qpdf's output, into the output file.
class ToOutputFile final : public Pipeline {
   public:
    explicit ToOutputFile(OutputFile& out) : Pipeline("dotw-preview output", nullptr), out_(out) {}
    void write(unsigned char const* data, size_t len) override {
        std::string error;
        if (len && !out_.write(data, len, error)) throw std::runtime_error("cannot write: " + error);
    }
    void finish() override {}

   private:
    OutputFile& out_;
};

// Each image's bytes, from the scratch file, when qpdf writes that image.
class ScratchImages final : public QPDFObjectHandle::StreamDataProvider {
   public:
    explicit ScratchImages(int fd) : fd_(fd) {}
    void add(QPDFObjGen og, const PdfImage* image) { images_[og] = image; }

    void provideStreamData(QPDFObjGen const& og, Pipeline* pipeline) override {
        const PdfImage* image = images_.at(og);
        std::vector<unsigned char> buffer(std::size_t(1) << 20);
        for (const auto& [offset, size] : image->pieces) {
            std::size_t done = 0;
            while (done < size) {
                const std::size_t want = std::min(buffer.size(), size - done);
                const ssize_t n = ::pread(fd_, buffer.data(), want, offset + off_t(done));
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0)
                    throw std::runtime_error(std::string("cannot read back a scratch file: ") +
                                             (n < 0 ? std::strerror(errno) : "it is shorter"));
                pipeline->write(buffer.data(), std::size_t(n));
                done += std::size_t(n);
            }
        }
        pipeline->finish();
    }

   private:
    int fd_;
    std::map<QPDFObjGen, const PdfImage*> images_;
};

QPDFObjectHandle box(double width, double height) {
    auto a = QPDFObjectHandle::newArray();
    a.appendItem(QPDFObjectHandle::newInteger(0));
    a.appendItem(QPDFObjectHandle::newInteger(0));
    a.appendItem(QPDFObjectHandle::newReal(pdf_number(width)));
    a.appendItem(QPDFObjectHandle::newReal(pdf_number(height)));
    return a;
}

}  // namespace

PdfBook::PdfBook(std::size_t pages) : pages_(pages) {}

PdfBook::~PdfBook() {
    if (fd_ >= 0) ::close(fd_);
}

bool PdfBook::start(const std::string& folder, std::string& error) {
    std::vector<std::string> folders;
    if (!folder.empty()) folders.push_back(folder);
    const char* tmp = std::getenv("TMPDIR");
    folders.push_back(tmp && *tmp ? tmp : "/tmp");
    for (const std::string& f : folders) {
        fd_ = ::open(f.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (fd_ >= 0) return true;
        error = "cannot make a scratch file in " + f + ": " + std::strerror(errno);
    }
    return false;
}

bool PdfBook::append(PdfImage& image, const void* data, std::size_t size, std::string& error) {
    if (size == 0) return true;
    off_t at;
    {
        // Each piece has its place reserved at once; the bytes go in outside the lock.
        std::lock_guard<std::mutex> lock(m_);
        at = end_;
        end_ += off_t(size);
    }
    const auto* p = static_cast<const unsigned char*>(data);
    std::size_t put = 0;
    while (put < size) {
        const ssize_t n = ::pwrite(fd_, p + put, size - put, at + off_t(put));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = "cannot write a scratch file: " + write_error_text(errno);
            return false;
        }
        put += std::size_t(n);
    }
    if (!image.pieces.empty() &&
        image.pieces.back().first + off_t(image.pieces.back().second) == at)
        image.pieces.back().second += size;
    else
        image.pieces.emplace_back(at, size);
    return true;
}

void PdfBook::set_page(std::size_t index, PdfImage image) {
    std::lock_guard<std::mutex> lock(m_);
    pages_.at(index).image = std::move(image);
    pages_.at(index).done = true;
}

void PdfBook::set_failed(std::size_t index) {
    std::lock_guard<std::mutex> lock(m_);
    pages_.at(index).done = false;
}

std::size_t PdfBook::missing() const {
    std::lock_guard<std::mutex> lock(m_);
    std::size_t n = 0;
    for (const Entry& e : pages_) n += e.done ? 0 : 1;
    return n;
}

bool PdfBook::write(OutputFile& out, std::string& error) {
    if (const std::size_t n = missing(); n > 0) {
        error = "not written: " + std::to_string(n) + " of its " + std::to_string(pages_.size()) +
                " page" + (pages_.size() == 1 ? "" : "s") + " failed";
        return false;
    }
    try {
        QPDF pdf;
        pdf.emptyPDF();
        QPDFPageDocumentHelper document(pdf);
        auto images = std::make_shared<ScratchImages>(fd_);
        for (const Entry& e : pages_) {
            const PdfImage& im = e.image;
            auto image = QPDFObjectHandle::newStream(&pdf);
            auto dict = image.getDict();
            dict.replaceKey("/Type", QPDFObjectHandle::newName("/XObject"));
            dict.replaceKey("/Subtype", QPDFObjectHandle::newName("/Image"));
            dict.replaceKey("/Width", QPDFObjectHandle::newInteger(im.width));
            dict.replaceKey("/Height", QPDFObjectHandle::newInteger(im.height));
            dict.replaceKey("/ColorSpace", QPDFObjectHandle::newName(
                                               im.colours == 3 ? "/DeviceRGB" : "/DeviceGray"));
            dict.replaceKey("/BitsPerComponent", QPDFObjectHandle::newInteger(im.ccitt ? 1 : 8));
            auto parms = QPDFObjectHandle::newDictionary();
            if (im.ccitt) {
                // Group 4 (K < 0); the coded runs say which pixels are black, decoded as
                // DeviceGray's 0 = black.
                parms.replaceKey("/K", QPDFObjectHandle::newInteger(-1));
                parms.replaceKey("/Columns", QPDFObjectHandle::newInteger(im.width));
                parms.replaceKey("/Rows", QPDFObjectHandle::newInteger(im.height));
                parms.replaceKey("/BlackIs1", QPDFObjectHandle::newBool(false));
            } else {
                parms.replaceKey("/Predictor", QPDFObjectHandle::newInteger(15));
                parms.replaceKey("/Colors", QPDFObjectHandle::newInteger(im.colours));
                parms.replaceKey("/BitsPerComponent", QPDFObjectHandle::newInteger(8));
                parms.replaceKey("/Columns", QPDFObjectHandle::newInteger(im.width));
            }
            image.replaceStreamData(
                images,
                QPDFObjectHandle::newName(im.ccitt ? "/CCITTFaxDecode" : "/FlateDecode"), parms);
            images->add(image.getObjGen(), &im);

            const double w = page_points(im.width, im.resolution.x_dpi);
            const double h = page_points(im.height, im.resolution.y_dpi);
            const std::string draw =
                "q " + pdf_number(w) + " 0 0 " + pdf_number(h) + " 0 0 cm /Im0 Do Q\n";
            auto contents = QPDFObjectHandle::newStream(&pdf, draw);
            auto xobjects = QPDFObjectHandle::newDictionary();
            xobjects.replaceKey("/Im0", image);
            auto resources = QPDFObjectHandle::newDictionary();
            resources.replaceKey("/XObject", xobjects);
            auto page = QPDFObjectHandle::newDictionary();
            page.replaceKey("/Type", QPDFObjectHandle::newName("/Page"));
            page.replaceKey("/MediaBox", box(w, h));
            page.replaceKey("/TrimBox", box(w, h));
            page.replaceKey("/Resources", resources);
            page.replaceKey("/Contents", contents);
            document.addPage(QPDFPageObjectHelper(pdf.makeIndirectObject(page)), false);
        }
        ToOutputFile sink(out);
        QPDFWriter writer(pdf);
        writer.setOutputPipeline(&sink);
        writer.setDecodeLevel(qpdf_dl_none);  // the images as they are
        writer.setCompressStreams(true);      // the little drawing streams
        writer.setDeterministicID(true);      // the same book, the same bytes
        writer.write();
    } catch (const std::exception& e) {
        error = e.what();
        return false;
    }
    return true;
}

}  // namespace preview
