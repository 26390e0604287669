// A batch's book around its pages, whoever renders them: the preamble (the pages' headers,
// --strict failing the pages the preflight names, the book's outputs opened and its pages
// named), each page's bookkeeping (its share of the book, its colour, its report), and the tail
// (the pages' shapes, the preflight's findings, the sheet's frames, the book written, the note
// on pages without a layer, the summary). The batch runs its pages through its pool of workers
// (run/batch.hpp); the page in the browser renders each page in a worker of its own and hands
// it to the book's worker as a blob (run/page_blob.hpp).
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "command_line/command_line.hpp"
#include "plugin_host.hpp"
#include "render/page_agreement.hpp"
#include "render/preflight.hpp"
#include "run/book_run.hpp"
#include "run/page_job.hpp"
#include "run/summary.hpp"

namespace preview {

// How a page is rendered: the batch's share of threads and band memory for it.
struct PageBlob;

struct PageWork {
    int threads = 1;
    std::size_t band_budget = 0;
    bool one_thread = false;  // every band on the rendering thread (render/band_scheduler.hpp)
};

class BookAssembly {
   public:
    explicit BookAssembly(const Plan& plan);
    BookAssembly(const BookAssembly&) = delete;
    BookAssembly& operator=(const BookAssembly&) = delete;

    // The preamble. False when the book cannot start, with the lines to print in `lines`.
    // `apart`: for one page rendered on its own, the book's pieces kept for that page alone and
    // no output opened. `headers`: the pages' shapes from their headers, when they have been
    // read already for the same plan (header_shapes); else they are read here where the book
    // needs them.
    bool begin(std::string& lines, bool apart = false,
               const std::vector<PageShape>* headers = nullptr);
    // The pages' shapes from their headers, as begin() read or was given them (none where the
    // book did not need them).
    const std::vector<PageShape>& headers() const { return headers_; }

    const std::vector<PagePlan>& pages() const { return pages_; }
    std::size_t size() const { return pages_.size(); }

    // Page `i` rendered, from any thread (each page on one thread at a time): its report, its
    // shape, its colour and its share of the book.
    void run(std::size_t i, const dotw_host::PluginApi& plugin, const PageWork& work);
    // What page `i`'s run threw: the page failed.
    void failed(std::size_t i, const std::string& what);

    PageReport& report(std::size_t i) { return reports_[i]; }
    BatchCount& count() { return count_; }
    // Page `i` counted, once it is done.
    void count_page(std::size_t i) { count_.add(reports_[i].ok, reports_[i].form); }

    // A page rendered apart (begin(lines, true), then run()): everything the book takes of it.
    // False when its share of the book cannot be read back, with the reason.
    bool page_blob(std::size_t i, PageBlob& blob, std::string& error) const;
    // Takes in page `i` rendered apart, in place of running it, and counts it. False when the
    // blob is not page `i` of this book, or that page is in already.
    bool adopt(std::size_t i, PageBlob blob, std::string& error);
    // Pages neither run nor taken in fail, as pages no worker came to do.
    void fail_missing();

    // The tail, once every page is in: the lines to print after the pages' own, the findings
    // in `findings`. True when the book was written as asked.
    bool end(std::string& lines, std::vector<Finding>* findings = nullptr);

   private:
    const Plan& plan_;
    std::vector<PagePlan> pages_;
    std::vector<PageShape> headers_;
    PreflightRules rules_;
    std::unique_ptr<BookRun> book_;
    std::vector<PageReport> reports_;
    std::vector<PageShape> shapes_;
    std::vector<char> colour_;
    std::vector<char> in_;  // pages taken in from blobs
    BatchCount count_;
};

}  // namespace preview
