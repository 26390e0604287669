// A batch's book outputs: the PDF of all its pages (--pdf) and the contact sheet
// (--contact-sheet), and the check that its pages agree (--strict makes the odd ones fail).
// Both files are opened before the first page, as every output is (refused when they are one
// of the inputs, removed by a signal), take each page as it is rendered, and are written once
// the last page is done: the sheet always (a failed page crossed out), the PDF only when every
// page made it, since a book with a page missing is not the book.
//
// It sits with the runner rather than in render/ for what it does: it opens and commits files
// and words their failures, as a page job does for its page, while the book's pixels (the
// contact sheet, the pages' agreement) are render/'s.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "command_line/command_line.hpp"
#include "files/output_file.hpp"
#include "formats/pdf_writer.hpp"
#include "render/book_options.hpp"
#include "render/contact_sheet.hpp"
#include "render/page_agreement.hpp"

namespace preview {

// A page's share of the book: its page of the PDF and its thumbnail on the contact sheet
// (null: none).
struct BookPage {
    PdfBook* pdf = nullptr;
    std::size_t pdf_page = 0;
    Thumbnail* thumbnail = nullptr;
};

class BookRun {
   public:
    BookRun(BookOptions options, std::size_t pages);
    bool wanted() const { return !o_.pdf.empty() || !o_.sheet.empty(); }
    // The pages' names, for the PDF's messages about them (else "page N").
    void name_pages(const std::vector<PagePlan>& pages);

    // Before any page: opens the outputs. `inputs` are every file the pages read. False with
    // the lines to print in `lines`.
    bool open(const std::vector<std::string>& inputs, std::string& lines);

    // For a page rendered apart, before it: the book's PDF and sheet kept for the page's share
    // alone (the PDF's scratch file in TMPDIR), no output opened. False with the lines.
    bool open_apart(std::string& lines);

    // Page `index` is about to be rendered, `width` x `height`: its PDF page and thumbnail.
    BookPage begin_page(std::size_t index, int width, int height);
    void end_page(std::size_t index, bool ok);

    // The contact sheet's labels (the pages' names) and thumbnails' printed sizes, from the
    // pages' headers (none known: every thumbnail the sheet's height); before the first page.
    void name_pages(const std::vector<PagePlan>& pages, const std::vector<PageShape>& headers);
    // The pages the preflight names, framed on the sheet; before finish().
    void mark_pages(const std::vector<std::size_t>& pages);

    // Page `index`'s share of the book, rendered apart: its PDF page (`pdf_done` false: none,
    // the page failed) and its thumbnail; and the same taken in, false when it does not fit
    // this book (a PDF page where it has none, a thumbnail of another height).
    struct Share {
        bool has_pdf = false, pdf_done = false;
        PdfImage image;
        std::string bytes;
        bool has_sheet = false;
        ThumbnailShare thumbnail;
    };
    bool share(std::size_t index, Share& share, std::string& error) const;
    bool adopt(std::size_t index, Share share, std::string& error);

    // After the last page: writes what there is to write. False when something was not
    // written, with the lines in `lines`.
    bool finish(std::string& lines);

   private:
    BookOptions o_;
    std::size_t pages_;
    std::vector<std::string> names_;
    std::unique_ptr<PdfBook> pdf_;
    std::unique_ptr<ContactSheet> sheet_;
    OutputFile pdf_out_, sheet_out_;
};

// --strict: the pages whose layers' headers are unlike the most common shape fail unrendered,
// their failure in their plan. Only where there are two pages or more.
void fail_odd_pages(std::vector<PagePlan>& pages, double dpi, std::size_t memory_budget);

// Page shapes from the layers' headers, as the pages will be rendered: the resolution is
// `dpi` when given, else the layer's, else 600. `pages[i]` is a layer and its TIFF page.
std::vector<PageShape> page_shapes(const std::vector<std::pair<std::string, int>>& pages,
                                   double dpi, std::size_t memory_budget);

}  // namespace preview
