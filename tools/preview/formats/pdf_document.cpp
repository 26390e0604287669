// The book's PDF document, put together with libqpdf, in a module of its own that dotw-preview
// opens only when it writes a book (formats/pdf_document.hpp). qpdf writes the objects and
// cross references; the pages' image data are handed to it already encoded (its decode level
// "none" passes them through untouched) and read back from the scratch file only as each is
// written.
#include "formats/pdf_document.hpp"

#include <sys/types.h>
#include <unistd.h>

#include <qpdf/Pipeline.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "files/io.hpp"

using preview::page_points;

namespace {

// A number as PDF writes it: up to four decimals, no trailing zeros.
std::string pdf_number(double v) {
    char text[64];
    std::snprintf(text, sizeof text, "%.4f", v);
    // Four decimals put a point in the text, so stripping zeros stops there at the latest:
    // 612.0000 becomes 612. and then 612, 595.2000 becomes 595.2, and 0.0000 ends as 0, not as an
    // empty string.
    std::string s = text;
    while (!s.empty() && s.back() == '0') s.pop_back();
    if (!s.empty() && s.back() == '.') s.pop_back();
    return s;
}

// qpdf's output, handed to the caller.
class ToCaller final : public Pipeline {
   public:
    // No next pipeline is given: this is the end of qpdf's chain.
    ToCaller(DotwPdfOutput output, void* context)
        : Pipeline("dotw-preview output", nullptr), output_(output), context_(context) {}
    // A failure leaves as an exception, since a pipeline's write returns nothing. It passes up
    // through the QPDFWriter to the catch in dotw_pdf_write_document, which turns it into a 0.
    void write(unsigned char const* data, size_t len) override {
        if (len && output_(context_, data, len) != 0) throw std::runtime_error("cannot write");
    }
    // Nothing is held back in write, so there is nothing to flush; the output stays the caller's
    // to close.
    void finish() override {}

   private:
    DotwPdfOutput output_;
    void* context_;
};

// Each image's bytes, from the scratch file, when qpdf writes that image.
class ScratchImages final : public QPDFObjectHandle::StreamDataProvider {
   public:
    explicit ScratchImages(int fd) : fd_(fd) {}
    // Keeps the pointer, not a copy, so the caller's page array has to stay in place until the
    // writer has finished.
    void add(QPDFObjGen og, const DotwPdfPage* image) { images_[og] = image; }

    void provideStreamData(QPDFObjGen const& og, Pipeline* pipeline) override {
        const DotwPdfPage* image = images_.at(og);
        std::vector<unsigned char> buffer(std::size_t(1) << 20);
        for (std::size_t piece = 0; piece < image->pieces; ++piece) {
            const off_t offset = off_t(image->offsets[piece]);
            const std::size_t size = image->sizes[piece];
            for (std::size_t done = 0; done < size;) {
                const std::size_t want = std::min(buffer.size(), size - done);
                const ssize_t n = preview::pread_all(fd_, buffer.data(), want, offset + off_t(done));
                if (n != ssize_t(want))
                    throw std::runtime_error(std::string("cannot read back a scratch file: ") +
                                             (n < 0 ? std::strerror(errno) : "it is shorter"));
                pipeline->write(buffer.data(), want);
                done += want;
            }
        }
        pipeline->finish();
    }

   private:
    int fd_;
    std::map<QPDFObjGen, const DotwPdfPage*> images_;
};

QPDFObjectHandle coordinate(double v) {
    const std::string text = pdf_number(v);
    if (text.find('.') == std::string::npos) return QPDFObjectHandle::newInteger(std::stoll(text));
    return QPDFObjectHandle::newReal(text);
}

// The rectangle `inset` points inside `width` x `height` on every side.
QPDFObjectHandle box(double width, double height, double inset = 0) {
    auto a = QPDFObjectHandle::newArray();
    a.appendItem(coordinate(inset));
    a.appendItem(coordinate(inset));
    a.appendItem(coordinate(width - inset));
    a.appendItem(coordinate(height - inset));
    return a;
}

QPDFObjectHandle text(const char* s) { return QPDFObjectHandle::newUnicodeString(s ? s : ""); }

// The document information dictionary and, for PDF/X-1a:2001, the identification and the
// output intent: a characterised printing condition named from the ICC's registry, which
// PDF/X-1a lets stand without an embedded profile.
void describe(QPDF& pdf, const DotwPdfDocument& d) {
    auto info = QPDFObjectHandle::newDictionary();
    info.replaceKey("/Title", text(d.title));
    info.replaceKey("/Producer", text(d.producer));
    info.replaceKey("/CreationDate", QPDFObjectHandle::newString(d.date));
    info.replaceKey("/ModDate", QPDFObjectHandle::newString(d.date));
    if (d.pdf_x) {
        info.replaceKey("/GTS_PDFXVersion", QPDFObjectHandle::newString("PDF/X-1:2001"));
        info.replaceKey("/GTS_PDFXConformance", QPDFObjectHandle::newString("PDF/X-1a:2001"));
        info.replaceKey("/Trapped", QPDFObjectHandle::newName("/False"));
        auto intent = QPDFObjectHandle::newDictionary();
        intent.replaceKey("/Type", QPDFObjectHandle::newName("/OutputIntent"));
        intent.replaceKey("/S", QPDFObjectHandle::newName("/GTS_PDFX"));
        intent.replaceKey("/OutputConditionIdentifier", text(d.output_condition));
        intent.replaceKey("/OutputCondition", text(d.output_condition_text));
        intent.replaceKey("/Info", text(d.output_condition_text));
        intent.replaceKey("/RegistryName", QPDFObjectHandle::newString("http://www.color.org"));
        auto intents = QPDFObjectHandle::newArray();
        intents.appendItem(pdf.makeIndirectObject(intent));
        pdf.getRoot().replaceKey("/OutputIntents", intents);
    }
    pdf.getTrailer().replaceKey("/Info", pdf.makeIndirectObject(info));
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int dotw_pdf_write_book(
    const DotwPdfDocument* document, const DotwPdfPage* pages, std::size_t count, int scratch_fd,
    DotwPdfOutput output, void* context, char* error, std::size_t error_size) {
    if (error_size) error[0] = '\0';
    try {
        QPDF pdf;
        pdf.emptyPDF();
        QPDFPageDocumentHelper page_tree(pdf);
        auto images = std::make_shared<ScratchImages>(scratch_fd);
        for (std::size_t i = 0; i < count; ++i) {
            const DotwPdfPage& im = pages[i];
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

            const double w = page_points(im.width, im.x_dpi);
            const double h = page_points(im.height, im.y_dpi);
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
            // The trim inside the bleed; the bleed is the whole picture.
            page.replaceKey("/TrimBox", box(w, h, document->bleed_points));
            if (document->bleed_points > 0 || document->pdf_x)
                page.replaceKey("/BleedBox", box(w, h));
            page.replaceKey("/Resources", resources);
            page.replaceKey("/Contents", contents);
            page_tree.addPage(QPDFPageObjectHelper(pdf.makeIndirectObject(page)), false);
        }
        describe(pdf, *document);
        ToCaller sink(output, context);
        QPDFWriter writer(pdf);
        writer.setOutputPipeline(&sink);
        writer.setDecodeLevel(qpdf_dl_none);  // the images as they are
        writer.setCompressStreams(true);      // the little drawing streams
        // The trailer's /ID a digest of the document's bytes, both halves alike for a new
        // file: the same book, the same bytes.
        writer.setDeterministicID(true);
        if (document->pdf_x) writer.forcePDFVersion("1.3");
        writer.write();
    } catch (const std::exception& e) {
        std::snprintf(error, error_size, "%s", e.what());
        return 0;
    }
    return 1;
}
