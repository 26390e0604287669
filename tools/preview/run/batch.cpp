#include "run/batch.hpp"

#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "render/threads_policy.hpp"
#include "run/batch_signals.hpp"
#include "run/book_assembly.hpp"

namespace preview {

int run_batch(const Plan& plan, const dotw_host::PluginApi& plugin, std::FILE* err,
              const ThreadStarter& start) {
    BookAssembly assembly(plan);
    {
        std::string lines;
        if (!assembly.begin(lines)) return std::fputs(lines.c_str(), err), 1;
    }
    const std::vector<PagePlan>& pages = assembly.pages();
    bool with_base = false;
    for (const PagePlan& p : pages) with_base = with_base || !p.base.empty();
    const BatchPlan shape = plan_batch(plan.render.composite.operation, with_base,
                                       available_cores(), plan.render.threads, int(pages.size()));

    // What the pages said and how they went, filled in by each page's worker and looked at
    // under the pool's lock.
    BatchCount& count = assembly.count();
    const bool progress = isatty(fileno(err)) == 1;
    BatchProgress line(err, pages.size());  // used with the pool's lock held

    PoolJobs jobs;
    jobs.count = pages.size();
    PageWork work;
    work.threads = shape.threads_per_page;
    work.band_budget = shape.band_budget;
    jobs.run = [&](std::size_t i) { assembly.run(i, plugin, work); };
    jobs.failed = [&](std::size_t i, const std::string& what) { assembly.failed(i, what); };
    // The pages' lines go out in the pages' order, each page's as soon as those before it
    // are out.
    jobs.in_order = [&](std::size_t i) {
        line.clear();
        std::fputs(assembly.report(i).lines.c_str(), err);
        assembly.report(i).lines.clear();
    };
    jobs.done = [&](std::size_t i) {
        assembly.count_page(i);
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
    std::string lines;
    const bool book_ok = assembly.end(lines);
    std::fputs(lines.c_str(), err);
    return count.failed == 0 && book_ok ? 0 : 1;
}

}  // namespace preview
