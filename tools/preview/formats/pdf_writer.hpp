// The book as one PDF: a page per picture, each page exactly its picture's size (pixels /
// resolution, in points) with the picture on it, 1-bit pictures as CCITT Group 4 images,
// 8-bit grey and RGB ones as Flate with PNG predictors (the PNG writer's own rows, deflated
// once). Pages are rendered several at a time and in any order; their image data wait in one
// scratch file, and the document is put together with libqpdf once every page is in, so that
// memory stays the same however long the book is.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "formats/band_codec.hpp"
#include "formats/pdf_document.hpp"
#include "formats/picture.hpp"

namespace preview {

class OutputFile;

// One page's picture, as it goes into the PDF.
struct PdfImage {
    int width = 0;
    int height = 0;
    Resolution resolution;
    bool ccitt = false;  // 1 bit, CCITT Group 4; else 8 bits, Flate with PNG predictors
    int colours = 1;     // 1: grey, 3: RGB
    bool flattened = false;  // had transparency, flattened over white (as RGB)
    // Where its encoded bytes wait: pieces of the book's scratch file, in order.
    std::vector<std::pair<off_t, std::size_t>> pieces;
};

// The document around the pages: its information dictionary, its boxes, PDF/X-1a.
struct PdfDocumentSettings {
    std::string title;
    std::string producer;  // the program and its version
    std::string date;  // CreationDate and ModDate, in PDF's form (pdf_date)
    double bleed_mm = 0;
    bool pdf_x = false;
    std::string output_condition = "JC200103";
    std::vector<std::string> page_names;  // for messages: page i's name ("" : "page i+1")
};

// `seconds` since 1970 in PDF's date form, in UTC: D:YYYYMMDDHHmmSSZ.
std::string pdf_date(long long seconds);
// The book's date: SOURCE_DATE_EPOCH when set (so that the same book is the same bytes), else
// now. False, with the reason, when SOURCE_DATE_EPOCH is not a number of seconds.
bool book_date(std::string& date, std::string& error);
// The words for a printing condition of the ICC's registry, or the name itself.
std::string output_condition_text(const std::string& name);

class PdfBook {
   public:
    // `module`: the PDF module's file (dotw-preview-pdf.so), opened by write(); or with
    // `linked` the writer linked into the program, and no module is opened.
    PdfBook(std::size_t pages, std::string module, PdfDocumentSettings document = {},
            DotwPdfWriteDocument linked = nullptr);
    ~PdfBook();
    PdfBook(const PdfBook&) = delete;
    PdfBook& operator=(const PdfBook&) = delete;

    // Makes the scratch file: in `folder` (beside the PDF, which has room for it) where it can
    // be, else in TMPDIR (files/spool_file's make_scratch_file).
    bool start(const std::string& folder, std::string& error);

    // From any thread: adds `size` bytes to `image`'s data.
    bool append(PdfImage& image, const void* data, std::size_t size, std::string& error);
    // From any thread: page `index` (from 0) is complete, or failed.
    void set_page(std::size_t index, PdfImage image);
    void set_failed(std::size_t index);
    // Pages that failed or never came.
    std::size_t missing() const;

    // A page rendered apart, in another process: its share of the book, taken out where it
    // was rendered and put into the book where it is written. True when page `index` is
    // complete, with its picture and its encoded bytes (read back from the scratch file);
    // false when it is not, or with `error` when its bytes cannot be read.
    bool page_bytes(std::size_t index, PdfImage& image, std::string& bytes,
                    std::string& error) const;
    // Page `index` complete, from its picture (its pieces ignored) and encoded bytes.
    bool adopt_page(std::size_t index, PdfImage image, const std::string& bytes,
                    std::string& error);

    // Why the complete book cannot be this document ("" when it can): a bleed that leaves a
    // page no trim; for PDF/X-1a, a page in colour.
    std::string refusal() const;

    // Writes the document to `out` through the PDF module, page by page in order, every page's
    // data read back from the scratch file as it is written. Refuses an incomplete book.
    bool write(OutputFile& out, std::string& error);

   private:
    struct Entry {
        bool done = false;
        PdfImage image;
    };
    mutable std::mutex m_;
    std::vector<Entry> pages_;
    std::string module_;
    DotwPdfWriteDocument linked_;
    PdfDocumentSettings document_;
    int fd_ = -1;
    off_t end_ = 0;
};

// Opens the PDF module at `path` and checks its entry points, as PdfBook::write will use them,
// so that a run can fail before its first page; false with the reason, naming the path, in
// `error`.
bool check_pdf_module(const std::string& path, std::string& error);

// Page `index` of `book`: its band codec and its assembler. A page with alpha is flattened
// over white (a printed page has none), with a note saying so.
std::unique_ptr<BandCodec> make_pdf_page_codec(int width);
std::unique_ptr<FileAssembler> make_pdf_page_assembler(PdfBook& book, std::size_t index,
                                                       const PageLayout& page);

}  // namespace preview
