#include "run/book_assembly.hpp"

#include "command_line/page_files.hpp"
#include "formats/pixel_form.hpp"
#include "run/page_blob.hpp"
#include "run/preflight_run.hpp"

namespace preview {

BookAssembly::BookAssembly(const Plan& plan)
    : plan_(plan),
      pages_(plan.pages),
      rules_(preflight_rules(plan)),
      reports_(pages_.size()),
      shapes_(pages_.size()),
      colour_(pages_.size(), 0),
      in_(pages_.size(), 0) {}

bool BookAssembly::begin(std::string& lines, bool apart, const std::vector<PageShape>* headers) {
    // The book: its preflight (run/preflight_run.hpp; --strict fails what the pages' headers
    // show before a page is rendered, the rest is named at the end), its PDF and contact sheet
    // (which sizes its thumbnails from the headers).
    if (plan_.book.strict || !plan_.book.sheet.empty())
        headers_ = headers && headers->size() == pages_.size() ? *headers : header_shapes(pages_, plan_);
    if (plan_.book.strict && !fail_preflight_pages(pages_, headers_, plan_, lines)) return false;
    book_ = std::make_unique<BookRun>(plan_.book, pages_.size());
    book_->name_pages(pages_);
    if (apart) {
        if (!book_->open_apart(lines)) return false;
        book_->name_pages(pages_, headers_);
    } else if (book_->wanted()) {
        std::vector<std::string> inputs;
        for (const PagePlan& p : pages_) {
            inputs.push_back(p.layer);
            if (!p.base.empty()) inputs.push_back(p.base);
        }
        if (!book_->open(inputs, lines)) return false;
        book_->name_pages(pages_, headers_);
    }
    return true;
}

void BookAssembly::run(std::size_t i, const dotw_host::PluginApi& plugin, const PageWork& work) {
    PageSetting setting;
    setting.threads = work.threads;
    setting.band_budget = work.band_budget;
    setting.one_thread = work.one_thread;
    setting.book = book_.get();
    setting.index = i;
    setting.shape = &shapes_[i];
    PageReport& report = reports_[i];
    report = run_page(plan_, plugin, pages_[i], setting);
    colour_[i] = report.ok && (report.form == PixelForm::rgb || report.form == PixelForm::rgba);
    if (colour_[i] && plan_.book.strict && rules_.book && !rules_.bilevel)
        report.ok = report.failed(pages_[i].name,
                                  "in colour in a book without --bilevel (--strict: the page fails)");
    book_->end_page(i, report.ok);
}

void BookAssembly::failed(std::size_t i, const std::string& what) {
    reports_[i].failed(pages_[i].out.empty() ? pages_[i].name : pages_[i].out, what);
}

bool BookAssembly::page_blob(std::size_t i, PageBlob& blob, std::string& error) const {
    blob = PageBlob();
    blob.pages = std::uint32_t(pages_.size());
    blob.index = std::uint32_t(i);
    blob.name = pages_[i].name;
    blob.lines = reports_[i].lines;
    blob.ok = reports_[i].ok;
    blob.form = reports_[i].form;
    blob.colour = colour_[i] != 0;
    blob.shape = shapes_[i];
    return book_->share(i, blob.share, error);
}

bool BookAssembly::adopt(std::size_t i, PageBlob blob, std::string& error) {
    if (i >= pages_.size() || blob.pages != pages_.size() || blob.index != i ||
        blob.name != pages_[i].name) {
        error = "not page " + std::to_string(i + 1) + " of this book";
        return false;
    }
    if (in_[i]) {
        error = "page " + std::to_string(i + 1) + " is in already";
        return false;
    }
    if (!book_->adopt(i, std::move(blob.share), error)) return false;
    in_[i] = 1;
    PageReport& report = reports_[i];
    report.lines = std::move(blob.lines);
    report.ok = blob.ok;
    report.form = blob.form;
    colour_[i] = blob.colour;
    shapes_[i] = std::move(blob.shape);
    count_page(i);
    return true;
}

void BookAssembly::fail_missing() {
    for (std::size_t i = 0; i < pages_.size(); ++i)
        if (!in_[i]) {
            book_->end_page(i, false);
            ++count_.failed;
        }
}

bool BookAssembly::end(std::string& lines, std::vector<Finding>* found) {
    for (std::size_t i = 0; i < pages_.size(); ++i) {
        if (!shapes_[i].known && i < headers_.size()) shapes_[i] = headers_[i];
        shapes_[i].colour = colour_[i] != 0;
    }
    const std::vector<Finding> findings = preflight(shapes_, rules_);
    lines += finding_lines(findings);
    count_.findings = int(findings.size());
    book_->mark_pages(pages_named(findings));
    const bool book_ok = book_->finish(lines);
    std::vector<std::string> no_layer;
    for (const PagePlan& p : pages_)
        if (p.no_layer) no_layer.push_back(stem_of(p.base));
    if (!no_layer.empty()) lines += "dotw-preview: " + no_layer_text(no_layer) + "\n";
    lines += "dotw-preview: " + summary_text(count_) + "\n";
    if (found) *found = findings;
    return book_ok;
}

}  // namespace preview
