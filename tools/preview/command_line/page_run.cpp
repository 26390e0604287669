/*
 * Carries out a parsed plan: one page on the calling thread, or a batch on several workers.
 * run_plan loads the plug-in, settles the catalogue and the --dpi warning, then calls render_page
 * directly or goes through run_batch. Each page collects its messages in a PageReport, and
 * run_batch prints these in page order whatever order the pages finish in. The workers share the
 * next page index, the counts and the held-back lines under one mutex, and wake the main thread
 * through BatchWaiter, which also receives the cleanup signals there. Output files are opened
 * before rendering and committed only after it succeeds.
 */
#include "command_line/page_run.hpp"

#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

#include "command_line/catalogue.hpp"
#include "files/output_file.hpp"
#include "files/same_file.hpp"
#include "formats/picture.hpp"
#include "render/book_run.hpp"
#include "render/chart.hpp"
#include "render/threads_policy.hpp"

namespace preview {

namespace {

// The affinity mask comes first because it respects a limit set on this process, such as by
// taskset, where sysconf counts the whole machine's online processors. The result is at least 1,
// so callers may divide work by it.
int available_cores() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
    const long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<int>(n) : 1;
}

// Four significant digits hide the small errors of unit conversion: 599.9988 prints as "600".
std::string dpi_text(double dpi) {
    char text[32];
    std::snprintf(text, sizeof text, "%.4g", dpi);
    return text;
}

// What a page run says, kept so that pages running side by side do not mix their lines.
struct PageReport {
    std::string lines;
    // Stays false until the last statement of render_page, so an early return or an exception
    // counts as a failure without further work.
    bool ok = false;
    PixelForm form = PixelForm::rgba;  // what was written, when ok
    void say(const std::string& subject, const std::string& what) {
        lines += "dotw-preview: " + (subject.empty() ? what : subject + ": " + what) + "\n";
    }
    // Returns false so that a caller can record the message and leave in one statement.
    bool failed(const std::string& subject, const std::string& what) {
        say(subject, what);
        return false;
    }
    // Lines of "name: text" from the renderer.
    void say_lines(const std::string& text) {
        // A last line without a newline is still taken, and empty text adds nothing.
        std::size_t at = 0;
        while (at < text.size()) {
            std::size_t end = text.find('\n', at);
            if (end == std::string::npos) end = text.size();
            lines += "dotw-preview: " + text.substr(at, end - at) + "\n";
            at = end + 1;
        }
    }
};

std::string ruling_warning(const Resolution& r) {
    if (std::lround(r.x_dpi) == 600 && std::lround(r.y_dpi) == 600) return "";
    // The screen is fixed in pixels, so its ruling scales with the resolution: at 300 dpi it is 50
    // * 300 / 600 = 25 lines per inch. Only the horizontal resolution enters.
    const double lines = 50.0 * r.x_dpi / 600.0;
    return "warning: " +
           (std::lround(r.x_dpi) == std::lround(r.y_dpi)
                ? dpi_text(r.x_dpi)
                : dpi_text(r.x_dpi) + "x" + dpi_text(r.y_dpi)) +
           " dpi, not 600: its 50-line screen prints at about " + dpi_text(std::round(lines)) +
           " lines per inch";
}

// The output must not be one of the inputs, unless --force says so. Nothing is read yet.
bool check_not_an_input(const Plan& plan, const PagePlan& page, PageReport& report) {
    if (plan.force || page.out.empty()) return true;
    // Standard output is looked at through the descriptor: `1<> layer.png` is the layer.
    const int stream = named_descriptor(page.out);
    const FileIdentity out =
        stream >= 0 ? identity_of_descriptor(stream) : identity_of(page.out);
    // An output whose identity cannot be told is let through, as there is nothing to compare it
    // with.
    if (!out.known) return true;
    // The entries hold references into page, so they must not outlive this call.
    const struct {
        const std::string& path;
        const char* what;
    } inputs[] = {{page.layer, "the layer"}, {page.base, "the base"}};
    for (const auto& in : inputs) {
        if (in.path.empty()) continue;
        if (same_file(out, identity_of(in.path)))
            return report.failed(page.out, std::string("is ") + in.what + " (" + in.path +
                                               "); refusing to write over an input "
                                               "(--force to write anyway)");
    }
    return true;
}

// `book` (with the page's `index` in it): the batch's PDF and contact sheet; `shape`: where the
// page's size and resolution go, for the pages-agree check.
bool render_page(const Plan& plan, const dotw_host::PluginApi& plugin, const PagePlan& page,
                 RenderOptions options, bool progress_allowed, PageReport& report,
                 BookRun* book = nullptr, std::size_t index = 0, PageShape* shape = nullptr) {
    // A page already marked as failed, for instance by the strict check in run_batch, stops here
    // before any file is opened.
    if (!page.failure.empty()) return report.failed(page.failure_subject, page.failure);
    std::string error;
    std::unique_ptr<PictureReader> layer, base;
    const ReadOptions read{page.layer_page, plan.memory_budget};
    if (page.layer.empty()) {
        // The chart stands in for a layer file and lies on opaque white; a base file given as well
        // replaces that white below.
        Image picture = make_chart();
        layer = picture_from_rgba(picture.width, picture.height, std::move(picture.rgba));
        base = uniform_picture(layer->width(), layer->height(), 0xFFFFFFFFu);
    } else {
        // Both headers first: sizes are compared before a single row is decoded.
        layer = open_picture(page.layer, error, read);
        if (!layer) return report.failed(page.layer, error);
        if (!layer->warning().empty()) report.say(page.layer, "warning: " + layer->warning());
    }
    if (!page.base.empty()) {
        base = open_picture(page.base, error, {page.base_page, plan.memory_budget});
        if (!base) return report.failed(page.base, error);
        if (!base->warning().empty()) report.say(page.base, "warning: " + base->warning());
        if (base->width() != layer->width() || base->height() != layer->height())
            return report.failed(page.base, "is " + std::to_string(base->width()) + "x" +
                                                std::to_string(base->height()) + ", the layer is " +
                                                std::to_string(layer->width()) + "x" +
                                                std::to_string(layer->height()));
    }

    const std::string layer_name = page.layer.empty() ? "chart" : page.layer;
    Resolution resolution = layer->resolution();
    // The order of precedence is --dpi, then the layer's own resolution, then 600. Only the
    // layer's own value is checked here, because run_plan has already warned about --dpi and a
    // batch would repeat that for each page.
    if (plan.dpi > 0) {
        resolution.x_dpi = resolution.y_dpi = plan.dpi;  // the warning, if any, was given once
    } else if (!resolution.known()) {
        resolution.x_dpi = resolution.y_dpi = 600;
    } else {
        const std::string warning = ruling_warning(resolution);
        if (!warning.empty()) report.say(layer_name, warning);
    }

    OutputFile out;
    std::string warning;
    // With no output name the page is still rendered, but no file is opened or committed for it.
    options.page_file = !page.out.empty();
    if (options.page_file && !out.open(page.out, error, warning))
        return report.failed(page.out, "cannot write: " + error);
    if (!warning.empty()) report.say(page.out, "warning: " + warning);
    // Reached only once the inputs and the output have opened. run_batch calls end_page for failed
    // pages too, so the book can get an end_page for an index that never had its begin_page.
    if (book) book->begin_page(index, layer->width(), layer->height(), options);
    if (shape) *shape = {page.name, true, layer->width(), layer->height(), resolution};

    // A progress line only where someone watches, and only for work that takes a moment.
    const long tiles = ((layer->width() + 63) / 64L) * ((layer->height() + 63) / 64L);
    options.progress = progress_allowed && isatty(STDERR_FILENO) && tiles >= 2000;
    // options is this page's own copy, so the number chosen here does not reach other pages. In a
    // batch plan_batch has supplied the value beforehand, and 0 means it is still to be chosen.
    if (options.threads == 0)
        options.threads =
            page_threads(options.composite.operation, base != nullptr, available_cores());
    if (options.progress) {
        // The lines so far go out before the progress line starts.
        std::fputs(report.lines.c_str(), stderr);
        // Without the clear, run_plan would print these lines a second time at the end.
        report.lines.clear();
    }

    // These only borrow the readers, which live until this function returns; the base pointer is
    // null when there is no lower layer.
    const Input layer_input{layer.get(), layer_name};
    const Input base_input{base.get(), page.base};
    RenderResult result;
    const bool ok =
        render(plugin, layer_input, base_input, resolution, options, out, page.out, result);
    // Warnings are kept even when the render failed, and come before the error.
    report.say_lines(result.warnings);
    if (!ok) {
        out.abandon();
        return report.failed(result.failed_name, result.error);
    }
    // The commit can fail after a good render, so success is not reported before it.
    if (options.page_file && !out.commit(error))
        return report.failed(page.out, "cannot write: " + error);
    // The last character of the notes is cut because say adds its own newline; the test for empty
    // notes also keeps size() - 1 from wrapping round.
    if (plan.verbose && !result.notes.empty())
        report.say(page.out, "note: " + result.notes.substr(0, result.notes.size() - 1));
    if (plan.verbose && options.page_file)
        report.say("", "wrote " + page.out + ": " + std::to_string(layer->width()) + "x" +
                           std::to_string(layer->height()) + ", " + describe(result.form) + ", " +
                           dpi_text(resolution.x_dpi) + " dpi");
    report.form = result.form;
    return report.ok = true;
}

std::string plural(int n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// The batch's wake-ups: an eventfd the workers poke, and the cleanup signals taken as data on
// the main thread so that a signal can first say how far the batch came.
class BatchWaiter {
   public:
    // Learns which signals CleanupSignalsBlocked blocks by comparing the thread's mask before and
    // after it. A signal that was blocked already is left out, so the waiter does not take over
    // one that the caller had chosen to hold back.
    BatchWaiter() {
        sigset_t before, after;
        pthread_sigmask(SIG_BLOCK, nullptr, &before);
        blocked_.emplace();
        pthread_sigmask(SIG_BLOCK, nullptr, &after);
        sigemptyset(&signals_);
        for (int s = 1; s < NSIG; ++s)
            if (sigismember(&after, s) == 1 && sigismember(&before, s) != 1)
                sigaddset(&signals_, s);
        poke_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        signal_fd_ = ::signalfd(-1, &signals_, SFD_CLOEXEC | SFD_NONBLOCK);
    }
    ~BatchWaiter() {
        if (poke_ >= 0) ::close(poke_);
        if (signal_fd_ >= 0) ::close(signal_fd_);
    }
    BatchWaiter(const BatchWaiter&) = delete;
    BatchWaiter& operator=(const BatchWaiter&) = delete;

    // The eventfd adds up pokes until they are read, so one sent before the main thread starts to
    // wait is not lost.
    void poke() {
        const std::uint64_t one = 1;
        if (poke_ >= 0) (void)!::write(poke_, &one, sizeof one);
    }
    // Waits for a poke, `timeout_ms` at most (-1: no limit). Returns the signal that came
    // instead, or 0.
    int wait(int timeout_ms) {
        if (poke_ < 0 || signal_fd_ < 0) {
            // Without the descriptors: look again now and then.
            ::usleep(20000);
            return 0;
        }
        pollfd fds[2] = {{poke_, POLLIN, 0}, {signal_fd_, POLLIN, 0}};
        // A timeout and an interrupted poll both return 0. That means only "look again": the
        // caller has to recheck its own state after each wait.
        if (::poll(fds, 2, timeout_ms) <= 0) return 0;
        std::uint64_t count;
        // One read sets the counter back to zero, so several pokes may end in a single wake-up.
        if (fds[0].revents & POLLIN) (void)!::read(poke_, &count, sizeof count);
        signalfd_siginfo info;
        if ((fds[1].revents & POLLIN) &&
            ::read(signal_fd_, &info, sizeof info) == ssize_t(sizeof info))
            return int(info.ssi_signo);
        return 0;
    }
    // Lets the cleanup signals through to their handler on this thread again.
    void unblock() { blocked_.reset(); }
    // Ends the program by `signal` through its handler, which removes every temporary.
    [[noreturn]] void end_by(int signal) {
        // Reading the signalfd consumed the signal, so it has to be raised again, and unblocked
        // first or it would only stay pending.
        blocked_.reset();
        ::raise(signal);
        // A signal whose handler returned: end as that signal would.
        ::signal(signal, SIG_DFL);
        ::raise(signal);
        // Reached only if the default action did not end the process; 128 plus the number is the
        // shell's convention, so SIGTERM (15) gives 143.
        std::_Exit(128 + signal);
    }

   private:
    std::optional<CleanupSignalsBlocked> blocked_;
    sigset_t signals_;
    int poke_ = -1, signal_fd_ = -1;
};

}  // namespace

// Kinds with a count of zero are left out. With written() at 3, two bilevel pages, one colour page
// and one failure, the text is "3 pages written (2 1-bit, 1 colour), 1 failed".
std::string summary_text(const BatchCount& c) {
    std::string text = plural(c.written(), "page", "pages") + " written";
    std::string forms;
    const struct {
        int n;
        const char* what;
    } kinds[] = {{c.bilevel, "1-bit"},
                 {c.grey, "grey"},
                 {c.colour, "colour"},
                 {c.colour_with_alpha, "colour with alpha"}};
    for (const auto& k : kinds)
        if (k.n > 0) forms += (forms.empty() ? "" : ", ") + std::to_string(k.n) + " " + k.what;
    if (!forms.empty()) text += " (" + forms + ")";
    if (c.failed > 0) text += ", " + std::to_string(c.failed) + " failed";
    return text;
}

int run_batch(const Plan& plan, const dotw_host::PluginApi& plugin, std::FILE* err,
              const ThreadStarter& start) {
    // A copy, since the strict check below writes failures into pages while the plan stays const.
    std::vector<PagePlan> pages = plan.pages;
    const int cores = available_cores();
    bool with_base = false;
    for (const PagePlan& p : pages) with_base = with_base || !p.base.empty();
    const BatchPlan shape = plan_batch(plan.render.composite.operation, with_base, cores,
                                       plan.render.threads, int(pages.size()));
    RenderOptions options = plan.render;
    options.threads = shape.threads_per_page;
    options.band_budget = shape.band_budget;

    // The book: its pages agree (--strict: the odd ones, found from their headers, fail
    // unrendered; else they are named at the end), its PDF and contact sheet.
    std::vector<PageShape> shapes(pages.size());
    if (plan.book.strict && pages.size() > 1) {
        std::vector<std::pair<std::string, int>> layers;
        // A page that has already failed goes in with an empty path instead of being skipped, so
        // that the indices of headers and pages still match.
        for (const PagePlan& p : pages)
            layers.emplace_back(p.failure.empty() ? p.layer : "", p.layer_page);
        std::vector<PageShape> headers = page_shapes(layers, plan.dpi, plan.memory_budget);
        for (std::size_t i = 0; i < pages.size(); ++i) headers[i].name = pages[i].name;
        for (const OddPage& o : odd_pages(headers)) {
            pages[o.index].failure_subject = pages[o.index].name;
            // The message is expected to begin with the page's name and two more characters, ": ".
            // They are cut because PageReport::say puts the subject in front again: for "p07.png"
            // the text from position 9 on is kept.
            pages[o.index].failure = o.message.substr(pages[o.index].name.size() + 2) +
                                     " (--strict: the page is not written)";
        }
    }
    BookRun book(plan.book, pages.size());
    if (book.wanted()) {
        std::vector<std::string> inputs;
        for (const PagePlan& p : pages) {
            inputs.push_back(p.layer);
            if (!p.base.empty()) inputs.push_back(p.base);
        }
        std::string lines;
        // Opened before any worker starts, so a book that cannot be written ends the run with no
        // page rendered.
        if (!book.open(inputs, lines)) {
            std::fputs(lines.c_str(), err);
            return 1;
        }
    }

    std::mutex m;
    // Guarded by m, as are said, finished, count, running and line_shown. finished packs its bits,
    // so even writes to different pages need the lock.
    std::size_t next = 0, done = 0, printed = 0;
    std::vector<std::string> said(pages.size());
    std::vector<bool> finished(pages.size());
    BatchCount count;
    int running = 0;  // workers that have not returned
    const bool progress = isatty(fileno(err)) == 1;
    bool line_shown = false;
    auto show = [&] {  // with `m` held
        std::fprintf(err, "\rdotw-preview: %zu of %zu pages done, %d failed", done, pages.size(),
                     count.failed);
        line_shown = true;
    };
    std::optional<BatchWaiter> waiter;
    // Has to come before the first thread is started, because a thread takes its signal mask from
    // the one that creates it.
    waiter.emplace();

    // Run by each worker, or by the main thread when no worker could be started. It takes one page
    // at a time until none is left, so a slow page does not hold up the others.
    auto pages_left = [&] {
        for (;;) {
            std::size_t i;
            {
                // Held only while an index is taken; the rendering itself runs without the lock.
                std::lock_guard<std::mutex> lock(m);
                if (next >= pages.size()) return;
                i = next++;
            }
            PageReport report;
            try {
                if (check_not_an_input(plan, pages[i], report))
                    render_page(plan, plugin, pages[i], options, false, report, &book, i,
                                &shapes[i]);
            } catch (const std::exception& e) {
                // An exception that left a thread's function would end the whole program, so it
                // becomes this page's failure instead.
                report.failed(pages[i].out.empty() ? pages[i].name : pages[i].out, e.what());
            }
            // Called for each page taken, failed or not, and outside m, so several workers may be
            // in the book at once.
            book.end_page(i, report.ok);
            std::lock_guard<std::mutex> lock(m);
            // The pages' lines go out in the pages' order, each page's as soon as those
            // before it are out.
            said[i] = std::move(report.lines);
            finished[i] = true;
            // If pages finish in the order 2, 0, 1, page 2 is held back, page 0 prints at once,
            // and page 1 then prints itself and page 2.
            if (printed < pages.size() && finished[printed]) {
                // Returns to the start of the line and erases the progress text, so that no
                // message is appended to it.
                if (line_shown) std::fputs("\r\033[K", err);
                line_shown = false;
                for (; printed < pages.size() && finished[printed]; ++printed)
                    std::fputs(said[printed].c_str(), err);
            }
            ++done;
            if (!report.ok)
                ++count.failed;
            else if (report.form == PixelForm::bilevel)
                ++count.bilevel;
            else if (report.form == PixelForm::grey)
                ++count.grey;
            else if (report.form == PixelForm::rgb)
                ++count.colour;
            else
                ++count.colour_with_alpha;
            if (progress) show();
            waiter->poke();
        }
    };
    // Lowering running under m and then poking lets the main loop see the last worker leave. The
    // waiter is still alive here, because it is reset only after the join.
    auto worker = [&] {
        pages_left();
        std::lock_guard<std::mutex> lock(m);
        --running;
        waiter->poke();
    };

    // Only the main thread takes the cleanup signals, through the waiter: the workers (and the
    // threads they start) inherit the block.
    std::vector<std::thread> threads;
    std::string not_started;
    for (int k = 0; k < shape.pages_at_once; ++k) {
        try {
            // Held while the thread starts, so that a quick worker cannot lower running before it
            // has been raised. A ThreadStarter must therefore not run the worker on the calling
            // thread, which would wait for m forever.
            std::lock_guard<std::mutex> lock(m);
            threads.push_back(start ? start(worker) : std::thread(worker));
            ++running;
        } catch (const std::exception& e) {
            // A failed start is no error of the batch: the workers already running share all the
            // pages.
            not_started = e.what();
            break;
        }
    }
    std::string note;
    if (threads.empty()) {
        // No worker: the pages one after another here, a signal handled as in a single run.
        waiter->unblock();
        note = "pages rendered one at a time: the system would start no thread for them (" +
               not_started + ")";
        pages_left();
    } else {
        if (!not_started.empty())
            note = std::to_string(threads.size()) + " of " +
                   std::to_string(shape.pages_at_once) +
                   " pages at once: the system would start no more threads (" + not_started +
                   ")";
        for (;;) {
            std::unique_lock<std::mutex> lock(m);
            if (running == 0) break;
            lock.unlock();
            // The wait happens without m, or no worker could finish a page. The 250 ms limit
            // redraws the progress line; without one, only a poke or a signal wakes the loop.
            const int signal = waiter->wait(progress ? 250 : -1);
            lock.lock();
            // m stays locked to the end of the process, so no worker can print or change the
            // counts after this message.
            if (signal != 0) {
                if (line_shown) std::fputc('\n', err);
                std::fprintf(err, "dotw-preview: stopped by a signal (%s) with %d of %zu pages "
                             "written\n", strsignal(signal), count.written(), pages.size());
                std::fflush(err);
                waiter->end_by(signal);
            }
            if (progress && running > 0) show();
        }
        std::lock_guard<std::mutex> lock(m);
        if (line_shown) std::fputc('\n', err);
        line_shown = false;
    }
    for (auto& t : threads) t.join();
    // Only after the joins, since the workers poke it up to their end. This also gives the main
    // thread its former signal mask back before the book is finished.
    waiter.reset();
    // Pages no worker came to (none, unless threads failed) count as failed.
    count.failed += int(pages.size() - done);
    if (plan.verbose && !note.empty()) std::fprintf(err, "dotw-preview: note: %s\n", note.c_str());
    // In strict mode these pages have already been failed one by one, so naming them again would
    // repeat it.
    if (!plan.book.strict)
        for (const OddPage& o : odd_pages(shapes))
            std::fprintf(err, "dotw-preview: warning: %s\n", o.message.c_str());
    std::string lines;
    // Finished even when pages failed; a failure here alone makes the exit status 1.
    const bool book_ok = book.finish(lines);
    std::fputs(lines.c_str(), err);
    std::fprintf(err, "dotw-preview: %s\n", summary_text(count).c_str());
    return count.failed == 0 && book_ok ? 0 : 1;
}

int run_plan(const Plan& plan, std::FILE* err) {
    // A single page is checked before the plug-in is loaded; in a batch each worker checks its own
    // page, so one refusal does not stop the rest.
    if (!plan.batch && plan.action == Action::render) {
        PageReport report;
        if (!check_not_an_input(plan, plan.pages.front(), report)) {
            std::fputs(report.lines.c_str(), err);
            return 1;
        }
    }
    dotw_host::PluginApi plugin;
    std::string error;
    if (!dotw_host::load_plugin(plan.plugin_path, plugin, error)) {
        std::fprintf(err, "dotw-preview: %s: %s\n", plan.plugin_path.c_str(), error.c_str());
        return 1;
    }
    if (plan.catalogue || plan.verbose) print_catalogue(err, plan.plugin_path, plugin);
    // Comes before the blend mode check, so the catalogue of a plug-in that offers none can still
    // be printed.
    if (plan.action == Action::catalogue) return 0;
    if (plugin.get_blend_func_count() < 1 || plugin.get_blend_func_key(0) == nullptr) {
        std::fprintf(err, "dotw-preview: %s: offers no blend mode\n", plan.plugin_path.c_str());
        return 1;
    }
    if (plan.dpi > 0) {
        const std::string warning = ruling_warning(Resolution{plan.dpi, plan.dpi});
        if (!warning.empty())
            std::fprintf(err, "dotw-preview: --dpi %s: %s\n", dpi_text(plan.dpi).c_str(),
                         warning.c_str());
    }
    // Installed before any output is opened, and before run_batch, whose BatchWaiter::end_by
    // relies on the handler being in place.
    install_signal_cleanup();
    if (plan.batch) return run_batch(plan, plugin, err);

    PageReport report;
    render_page(plan, plugin, plan.pages.front(), plan.render, true, report);
    // Holds what was said after the progress line started, or all the lines when there was none.
    std::fputs(report.lines.c_str(), err);
    return report.ok ? 0 : 1;
}

}  // namespace preview
