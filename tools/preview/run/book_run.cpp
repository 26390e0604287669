#include "run/book_run.hpp"

#include <sys/stat.h>

#include "command_line/help.hpp"
#include "files/path.hpp"
#include "files/same_file.hpp"
#include "render/preflight.hpp"

namespace preview {

BookRun::BookRun(BookOptions options, std::size_t pages) : o_(std::move(options)), pages_(pages) {}

void BookRun::name_pages(const std::vector<PagePlan>& pages) {
    names_.clear();
    for (const PagePlan& p : pages) names_.push_back(p.name);
}

namespace {

// The PDF's name without its folder and extension: the title a book has when none is given.
std::string title_of(const std::string& pdf) {
    std::string name = name_of(pdf);
    const auto dot = name.find_last_of('.');
    if (dot != std::string::npos && dot > 0) name.erase(dot);
    return name == "-" || name.empty() ? "book" : name;
}

}  // namespace

bool BookRun::open(const std::vector<std::string>& inputs, std::string& lines) {
    auto say = [&](const std::string& subject, const std::string& what) {
        lines += "dotw-preview: " + subject + ": " + what + "\n";
    };
    bool ok = true;
    auto open_one = [&](const std::string& path, OutputFile& out) {
        if (path.empty()) return true;
        if (!o_.force) {
            const FileIdentity id = identity_of(path);
            for (const std::string& in : inputs)
                if (id.known && same_file(id, identity_of(in))) {
                    say(path, "is an input (" + in +
                                  "); refusing to write over an input (--force to write anyway)");
                    return false;
                }
        }
        std::string error, warning;
        if (!out.open(path, error, warning)) {
            say(path, "cannot write: " + error);
            return false;
        }
        if (!warning.empty()) say(path, "warning: " + warning);
        return true;
    };
    // The PDF's date, before any file is opened.
    std::string date, error;
    if (!o_.pdf.empty() && !book_date(date, error)) {
        say(o_.pdf, error);
        return false;
    }
    ok = open_one(o_.pdf, pdf_out_) && ok;
    ok = open_one(o_.sheet, sheet_out_) && ok;
    if (!ok) return false;
    if (!o_.pdf.empty()) {
        PdfDocumentSettings document;
        document.title = o_.title.empty() ? title_of(o_.pdf) : o_.title;
        document.producer = std::string("dotw-preview ") + version_text();
        document.bleed_mm = o_.bleed_mm;
        document.pdf_x = o_.pdf_x;
        document.output_condition = o_.output_condition;
        document.page_names = names_;
        document.date = date;
        pdf_ = std::make_unique<PdfBook>(pages_, o_.pdf_module, std::move(document), o_.pdf_writer);
        if (!pdf_->start(pdf_out_.folder(), error)) {
            say(o_.pdf, error);
            return false;
        }
    }
    if (!o_.sheet.empty()) sheet_ = std::make_unique<ContactSheet>(pages_, o_.thumbnail_height);
    return true;
}

bool BookRun::open_apart(std::string& lines) {
    if (!o_.pdf.empty()) {
        pdf_ = std::make_unique<PdfBook>(pages_, o_.pdf_module);
        std::string error;
        if (!pdf_->start("", error)) {
            lines += "dotw-preview: " + o_.pdf + ": " + error + "\n";
            return false;
        }
    }
    if (!o_.sheet.empty()) sheet_ = std::make_unique<ContactSheet>(pages_, o_.thumbnail_height);
    return true;
}

bool BookRun::share(std::size_t index, Share& share, std::string& error) const {
    share = Share();
    share.has_pdf = pdf_ != nullptr;
    if (pdf_) {
        error.clear();
        share.pdf_done = pdf_->page_bytes(index, share.image, share.bytes, error);
        if (!error.empty()) return false;
    }
    share.has_sheet = sheet_ != nullptr;
    if (sheet_) share.thumbnail = sheet_->share(index);
    return true;
}

bool BookRun::adopt(std::size_t index, Share share, std::string& error) {
    if (share.has_pdf != (pdf_ != nullptr) || share.has_sheet != (sheet_ != nullptr)) {
        error = "not a page of this book";
        return false;
    }
    if (sheet_ && !sheet_->adopt(index, std::move(share.thumbnail))) {
        error = "not a thumbnail of this book";
        return false;
    }
    if (pdf_) {
        if (!share.pdf_done) {
            pdf_->set_failed(index);
        } else if (!pdf_->adopt_page(index, std::move(share.image), share.bytes, error)) {
            return false;
        }
    }
    return true;
}

BookPage BookRun::begin_page(std::size_t index, int width, int height) {
    BookPage page;
    if (pdf_) {
        page.pdf = pdf_.get();
        page.pdf_page = index;
    }
    if (sheet_) page.thumbnail = sheet_->begin_page(index, width, height);
    return page;
}

void BookRun::end_page(std::size_t index, bool ok) {
    if (pdf_ && !ok) pdf_->set_failed(index);
    if (sheet_) {
        if (ok)
            sheet_->page_done(index);
        else
            sheet_->page_failed(index);
    }
}

void BookRun::name_pages(const std::vector<PagePlan>& pages, const std::vector<PageShape>& headers) {
    if (!sheet_) return;
    std::vector<std::string> labels;
    std::vector<double> inches;
    for (std::size_t i = 0; i < pages.size(); ++i) {
        labels.push_back(page_stem(pages[i].name));
        const bool known = i < headers.size() && headers[i].known && headers[i].resolution.known();
        inches.push_back(known ? headers[i].height / headers[i].resolution.y_dpi : 0);
    }
    sheet_->set_pages(std::move(labels), printed_heights(inches, o_.thumbnail_height));
}

void BookRun::mark_pages(const std::vector<std::size_t>& pages) {
    if (sheet_) sheet_->mark(pages);
}

bool BookRun::finish(std::string& lines) {
    bool ok = true;
    std::string error;
    if (sheet_) {
        if (!sheet_->write(sheet_out_, error) || !sheet_out_.commit(error)) {
            sheet_out_.abandon();
            lines += "dotw-preview: " + o_.sheet + ": cannot write: " + error + "\n";
            ok = false;
        }
    }
    if (pdf_) {
        // A book that is incomplete, or cannot be this document, is not written; anything else
        // is the file's failure.
        const bool complete = pdf_->missing() == 0 && pdf_->refusal().empty();
        if (!pdf_->write(pdf_out_, error) || !pdf_out_.commit(error)) {
            pdf_out_.abandon();
            lines += "dotw-preview: " + o_.pdf + ": " + (complete ? "cannot write: " : "") +
                     error + "\n";
            ok = false;
        }
    }
    return ok;
}

void fail_odd_pages(std::vector<PagePlan>& pages, double dpi, std::size_t memory_budget) {
    if (pages.size() < 2) return;
    std::vector<std::pair<std::string, int>> layers;
    for (const PagePlan& p : pages) layers.emplace_back(p.failure.empty() ? p.layer : "", p.layer_page);
    std::vector<PageShape> headers = page_shapes(layers, dpi, memory_budget);
    for (std::size_t i = 0; i < pages.size(); ++i) headers[i].name = pages[i].name;
    for (const OddPage& o : odd_pages(headers)) {
        pages[o.index].failure_subject = pages[o.index].name;
        pages[o.index].failure =
            o.message.substr(pages[o.index].name.size() + 2) + " (--strict: the page is not written)";
    }
}

std::vector<PageShape> page_shapes(const std::vector<std::pair<std::string, int>>& pages,
                                   double dpi, std::size_t memory_budget) {
    std::vector<PageShape> shapes;
    for (const auto& [layer, page] : pages) {
        PageShape s;
        s.name = layer;
        std::string error;
        // Only regular files: a FIFO's bytes are read once, by the page itself.
        struct stat st;
        const auto reader = layer.empty() || ::stat(layer.c_str(), &st) != 0 || !S_ISREG(st.st_mode)
                                ? nullptr
                                : open_picture(layer, error, {page, memory_budget});
        if (reader) {
            s.known = true;
            s.width = reader->width();
            s.height = reader->height();
            s.resolution = reader->resolution();
            if (dpi > 0) s.resolution = {dpi, dpi};
            if (!s.resolution.known()) s.resolution = {600, 600};
        }
        shapes.push_back(s);
    }
    return shapes;
}

}  // namespace preview
