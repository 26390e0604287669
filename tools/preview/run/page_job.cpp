#include "run/page_job.hpp"

#include <sched.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <exception>
#include <memory>

#include "files/output_file.hpp"
#include "files/same_file.hpp"
#include "formats/reasons.hpp"
#include "render/chart.hpp"
#include "render/pipeline.hpp"
#include "render/threads_policy.hpp"

namespace preview {

void PageReport::say(const std::string& subject, const std::string& what) {
    lines += "dotw-preview: " + (subject.empty() ? what : subject + ": " + what) + "\n";
}

bool PageReport::failed(const std::string& subject, const std::string& what) {
    say(subject, what);
    return false;
}

void PageReport::say_lines(const std::string& text) {
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        lines += "dotw-preview: " + text.substr(at, end - at) + "\n";
        at = end + 1;
    }
}

int available_cores() {
#if defined(__EMSCRIPTEN__)
    // A WebAssembly module runs on its worker's one thread.
    return 1;
#else
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
    const long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<int>(n) : 1;
#endif
}

std::string dpi_text(double dpi) {
    char text[32];
    std::snprintf(text, sizeof text, "%.4g", dpi);
    return text;
}

std::string ruling_warning(const Resolution& r) {
    if (std::lround(r.x_dpi) == 600 && std::lround(r.y_dpi) == 600) return "";
    const double lines = 50.0 * r.x_dpi / 600.0;
    return "warning: " +
           (std::lround(r.x_dpi) == std::lround(r.y_dpi)
                ? dpi_text(r.x_dpi)
                : dpi_text(r.x_dpi) + "x" + dpi_text(r.y_dpi)) +
           " dpi, not 600: its 50-line screen prints at about " + dpi_text(std::round(lines)) +
           " lines per inch";
}

bool check_not_an_input(const Plan& plan, const PagePlan& page, PageReport& report) {
    if (plan.force || page.out.empty()) return true;
    // Standard output is looked at through the descriptor: `1<> layer.png` is the layer.
    const int stream = named_descriptor(page.out);
    const FileIdentity out =
        stream >= 0 ? identity_of_descriptor(stream) : identity_of(page.out);
    if (!out.known) return true;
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

bool render_page(const Plan& plan, const dotw_host::PluginApi& plugin, const PagePlan& page,
                 const PageSetting& setting, PageReport& report) {
    if (!page.failure.empty()) return report.failed(page.failure_subject, page.failure);
    std::string error;
    std::unique_ptr<PictureReader> layer, base;
    const ReadOptions read{page.layer_page, plan.memory_budget};
    if (page.no_layer) {
        // The base as it is: under a clear layer of its size, at its resolution.
        base = open_picture(page.base, error, {page.base_page, plan.memory_budget});
        if (!base) return report.failed(page.base, error);
        if (!base->warning().empty()) report.say(page.base, "warning: " + base->warning());
        layer = uniform_picture(base->width(), base->height(), 0);
        if (plan.verbose) report.say(page.base, "no layer: the page is the base as it is");
    } else if (page.layer.empty()) {
        Image picture = make_chart();
        layer = picture_from_rgba(picture.width, picture.height, std::move(picture.rgba));
        base = uniform_picture(layer->width(), layer->height(), 0xFFFFFFFFu);
    } else {
        // Both headers first: sizes are compared before a single row is decoded.
        layer = open_picture(page.layer, error, read);
        if (!layer) return report.failed(page.layer, error);
        if (!layer->warning().empty()) report.say(page.layer, "warning: " + layer->warning());
    }
    if (!page.base.empty() && !page.no_layer) {
        base = open_picture(page.base, error, {page.base_page, plan.memory_budget});
        if (!base) return report.failed(page.base, error);
        if (!base->warning().empty()) report.say(page.base, "warning: " + base->warning());
        if (base->width() != layer->width() || base->height() != layer->height())
            return report.failed(
                page.base, reason_text(Reason::baseSizeDiffers, {{"baseWidth", base->width()},
                                                                 {"baseHeight", base->height()},
                                                                 {"width", layer->width()},
                                                                 {"height", layer->height()}}));
    }

    const std::string layer_name = page.layer.empty() ? "chart" : page.layer;
    Resolution resolution = (page.no_layer ? base : layer)->resolution();
    if (plan.dpi > 0) {
        resolution.x_dpi = resolution.y_dpi = plan.dpi;  // the warning, if any, was given once
    } else if (!resolution.known()) {
        resolution.x_dpi = resolution.y_dpi = 600;
    } else {
        // A batch's pages (those with a shape to fill in) have theirs in its preflight.
        const std::string warning = ruling_warning(resolution);
        if (!warning.empty() && !setting.shape) report.say(layer_name, warning);
    }

    // The render options: the command line's, with the page's share of the batch, its file
    // and its share of the book.
    RenderOptions options = plan.render;
    if (setting.threads > 0) options.threads = setting.threads;
    if (setting.band_budget > 0) options.band_budget = setting.band_budget;
    options.one_thread = setting.one_thread;
    options.memory_budget = plan.memory_budget;
    OutputFile out;
    std::string warning;
    const bool page_file = !page.out.empty();
    PageOutputs outputs;
    if (page_file) outputs.file = &out;
    if (page_file && !out.open(page.out, error, warning))
        return report.failed(page.out, "cannot write: " + error);
    if (!warning.empty()) report.say(page.out, "warning: " + warning);
    if (setting.book) {
        const BookPage share =
            setting.book->begin_page(setting.index, layer->width(), layer->height());
        outputs.pdf = share.pdf;
        outputs.pdf_page = share.pdf_page;
        outputs.thumbnail = share.thumbnail;
    }
    if (setting.shape) *setting.shape = {page.name, true, layer->width(), layer->height(), resolution};

    // A progress line only where someone watches, and only for work that takes a moment.
    const long tiles = ((layer->width() + 63) / 64L) * ((layer->height() + 63) / 64L);
    options.progress = setting.progress_allowed && isatty(STDERR_FILENO) && tiles >= 2000;
    if (options.threads == 0)
        options.threads =
            page_threads(options.composite.operation, base != nullptr, available_cores());
    if (options.progress) {
        // The lines so far go out before the progress line starts.
        std::fputs(report.lines.c_str(), stderr);
        report.lines.clear();
    }

    const Input layer_input{layer.get(), layer_name};
    const Input base_input{base.get(), page.base};
    RenderResult result;
    // What the page's words about its output name: its file, or for a page of the PDF alone
    // its layer.
    const std::string& output_name = page_file ? page.out : layer_name;
    const bool ok =
        render(plugin, layer_input, base_input, resolution, options, outputs, output_name, result);
    report.say_lines(result.warnings);
    if (!ok) {
        out.abandon();
        return report.failed(result.failed_name, result.error);
    }
    if (page_file && !out.commit(error))
        return report.failed(page.out, "cannot write: " + error);
    if (plan.verbose && !result.notes.empty())
        report.say(page.out, "note: " + result.notes.substr(0, result.notes.size() - 1));
    if (plan.verbose && page_file)
        report.say("", "wrote " + page.out + ": " + std::to_string(layer->width()) + "x" +
                           std::to_string(layer->height()) + ", " + describe(result.form) + ", " +
                           dpi_text(resolution.x_dpi) + " dpi");
    report.form = result.form;
    return report.ok = true;
}

PageReport run_page(const Plan& plan, const dotw_host::PluginApi& plugin, const PagePlan& page,
                    const PageSetting& setting) {
    PageReport report;
    try {
        if (check_not_an_input(plan, page, report)) render_page(plan, plugin, page, setting, report);
    } catch (const std::exception& e) {
        report.failed(page.out.empty() ? page.name : page.out, e.what());
    }
    return report;
}

}  // namespace preview
