#include "render/pipeline.hpp"

#include <memory>
#include <vector>

#include "files/output_file.hpp"
#include "formats/pdf_writer.hpp"
#include "render/page_sinks.hpp"

namespace preview {

bool render(const dotw_host::PluginApi& plugin, const Input& layer, const Input& base,
            Resolution resolution, const RenderOptions& options, const PageOutputs& outputs,
            const std::string& out_name, RenderResult& result, const BandHook& hook) {
    Schedule schedule;
    schedule.width = layer.reader->width();
    schedule.height = layer.reader->height();
    schedule.layer = layer;
    schedule.base = base;
    schedule.threads = options.threads;
    schedule.band_budget = options.band_budget;
    schedule.out_name = out_name;
    schedule.one_thread = options.one_thread;
    schedule.start = options.start;

    PageLayout page;
    page.width = schedule.width;
    page.height = schedule.height;
    page.resolution = resolution;
    page.compression = options.compression;
    page.memory_budget = options.memory_budget;
    std::vector<PageOutput> to;
    if (outputs.file) {
        const FormatRecord& format = format_record(options.format);
        to.push_back({format.make_codec(page), format.make_assembler(*outputs.file, page)});
    }
    if (outputs.pdf)
        to.push_back({make_pdf_page_codec(page.width),
                      make_pdf_page_assembler(*outputs.pdf, outputs.pdf_page, page)});

    CompositeSink composite(plugin, options.composite, schedule.width, options.bilevel_level);
    std::unique_ptr<ThumbnailSink> thumbnail;
    if (outputs.thumbnail) thumbnail = std::make_unique<ThumbnailSink>(*outputs.thumbnail);
    EncodedPage encoded(schedule.width, schedule.height, std::move(to), options.held_budget,
                        outputs.file ? outputs.file->folder() : std::string(), options.effort);
    std::unique_ptr<ProgressSink> progress;
    if (options.progress) progress = std::make_unique<ProgressSink>(schedule.height);

    std::vector<BandSink*> chain = {&composite};
    if (thumbnail) chain.push_back(thumbnail.get());
    chain.push_back(&encoded);
    if (progress) chain.push_back(progress.get());

    ScheduleOutcome outcome;
    const bool ok = schedule_bands(schedule, chain, outcome, hook);
    result.warnings += outcome.warnings;
    if (!encoded.notes().empty()) result.warnings += out_name + ": " + encoded.notes() + "\n";
    result.notes += outcome.notes;
    if (!ok) {
        result.failed_name = outcome.failed_name;
        result.error = outcome.error;
        return false;
    }
    result.form = encoded.form();
    return true;
}

bool render(const dotw_host::PluginApi& plugin, const Input& layer, const Input& base,
            Resolution resolution, const RenderOptions& options, OutputFile& out,
            const std::string& out_name, RenderResult& result, const BandHook& hook) {
    PageOutputs outputs;
    outputs.file = &out;
    return render(plugin, layer, base, resolution, options, outputs, out_name, result, hook);
}

}  // namespace preview
