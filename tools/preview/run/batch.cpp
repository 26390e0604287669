#include "run/batch.hpp"

#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "command_line/page_files.hpp"
#include "render/page_agreement.hpp"
#include "render/threads_policy.hpp"
#include "run/batch_signals.hpp"
#include "run/book_run.hpp"
#include "run/page_job.hpp"
#include "run/preflight_run.hpp"
#include "run/summary.hpp"

namespace preview {

int run_batch(const Plan& plan, const dotw_host::PluginApi& plugin, std::FILE* err,
              const ThreadStarter& start) {
    std::vector<PagePlan> pages = plan.pages;
    bool with_base = false;
    for (const PagePlan& p : pages) with_base = with_base || !p.base.empty();
    const BatchPlan shape = plan_batch(plan.render.composite.operation, with_base,
                                       available_cores(), plan.render.threads, int(pages.size()));

    // The book: its preflight (run/preflight_run.hpp; --strict fails what the pages' headers
    // show before a page is rendered, the rest is named at the end), its PDF and contact sheet
    // (which sizes its thumbnails from the headers).
    std::vector<PageShape> headers;
    if (plan.book.strict || !plan.book.sheet.empty()) headers = header_shapes(pages, plan);
    if (plan.book.strict) {
        std::string refused;
        if (!fail_preflight_pages(pages, headers, plan, refused)) return std::fputs(refused.c_str(), err), 1;
    }
    BookRun book(plan.book, pages.size());
    book.name_pages(pages);
    if (book.wanted()) {
        std::vector<std::string> inputs;
        for (const PagePlan& p : pages) {
            inputs.push_back(p.layer);
            if (!p.base.empty()) inputs.push_back(p.base);
        }
        std::string lines;
        if (!book.open(inputs, lines)) {
            std::fputs(lines.c_str(), err);
            return 1;
        }
        book.name_pages(pages, headers);
    }

    // What the pages said and how they went, filled in by each page's worker and looked at
    // under the pool's lock.
    std::vector<PageReport> reports(pages.size());
    std::vector<PageShape> shapes(pages.size());
    std::vector<char> colour(pages.size(), 0);
    const PreflightRules rules = preflight_rules(plan);
    BatchCount count;
    const bool progress = isatty(fileno(err)) == 1;
    BatchProgress line(err, pages.size());  // used with the pool's lock held

    PoolJobs jobs;
    jobs.count = pages.size();
    jobs.run = [&](std::size_t i) {
        PageSetting setting;
        setting.threads = shape.threads_per_page;
        setting.band_budget = shape.band_budget;
        setting.book = &book;
        setting.index = i;
        setting.shape = &shapes[i];
        reports[i] = run_page(plan, plugin, pages[i], setting);
        colour[i] = reports[i].ok && (reports[i].form == PixelForm::rgb || reports[i].form == PixelForm::rgba);
        if (colour[i] && plan.book.strict && rules.book && !rules.bilevel)
            reports[i].ok = reports[i].failed(pages[i].name,
                                              "in colour in a book without --bilevel (--strict: the page fails)");
        book.end_page(i, reports[i].ok);
    };
    jobs.failed = [&](std::size_t i, const std::string& what) {
        reports[i].failed(pages[i].out.empty() ? pages[i].name : pages[i].out, what);
    };
    // The pages' lines go out in the pages' order, each page's as soon as those before it
    // are out.
    jobs.in_order = [&](std::size_t i) {
        line.clear();
        std::fputs(reports[i].lines.c_str(), err);
        reports[i].lines.clear();
    };
    jobs.done = [&](std::size_t i) {
        count.add(reports[i].ok, reports[i].form);
        if (progress) line.show(count);
    };

    // Only the main thread takes the cleanup signals: the workers (and the threads they
    // start) inherit the block.
    std::optional<BatchSignals> signals;
    signals.emplace();
    std::string note;
    {
        OrderedPool pool(jobs, *signals);
        std::string not_started;
        const int started = pool.start(shape.pages_at_once, start, not_started);
        if (started == 0) {
            // No worker: the pages one after another here, a signal handled as in a single run.
            signals->unblock();
            note = "pages rendered one at a time: the system would start no thread for them (" +
                   not_started + ")";
            pool.run_here();
        } else {
            if (!not_started.empty())
                note = std::to_string(started) + " of " + std::to_string(shape.pages_at_once) +
                       " pages at once: the system would start no more threads (" +
                       not_started + ")";
            pool.wait(progress ? 250 : -1, [&] { line.show(count); }, [&](int signal) {
                line.end_line();
                std::fprintf(err,
                             "dotw-preview: stopped by a signal (%s) with %d of %zu pages "
                             "written\n",
                             strsignal(signal), count.written(), pages.size());
                std::fflush(err);
                signals->end_by(signal);
            });
            line.end_line();
        }
        pool.join();
        // Pages no worker came to (none, unless threads failed) count as failed.
        count.failed += int(pages.size() - pool.done());
    }
    signals.reset();
    if (plan.verbose && !note.empty()) std::fprintf(err, "dotw-preview: note: %s\n", note.c_str());
    for (std::size_t i = 0; i < pages.size(); ++i) {
        if (!shapes[i].known && i < headers.size()) shapes[i] = headers[i];
        shapes[i].colour = colour[i] != 0;
    }
    const std::vector<Finding> findings = preflight(shapes, rules);
    std::fputs(finding_lines(findings).c_str(), err);
    count.findings = int(findings.size());
    book.mark_pages(pages_named(findings));
    std::string lines;
    const bool book_ok = book.finish(lines);
    std::fputs(lines.c_str(), err);
    std::vector<std::string> no_layer;
    for (const PagePlan& p : pages)
        if (p.no_layer) no_layer.push_back(stem_of(p.base));
    if (!no_layer.empty()) std::fprintf(err, "dotw-preview: %s\n", no_layer_text(no_layer).c_str());
    std::fprintf(err, "dotw-preview: %s\n", summary_text(count).c_str());
    return count.failed == 0 && book_ok ? 0 : 1;
}

}  // namespace preview
