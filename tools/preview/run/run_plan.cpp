#include "run/run_plan.hpp"

#include <string>

#include "files/output_file.hpp"
#include "plugin_host.hpp"
#include "run/batch.hpp"
#include "run/catalogue.hpp"
#include "run/page_job.hpp"
#include "run/preflight_run.hpp"

namespace preview {

int run_plan(const Plan& plan, std::FILE* err) {
    if (!plan.batch && plan.action == Action::render) {
        PageReport report;
        if (!check_not_an_input(plan, plan.pages.front(), report)) {
            std::fputs(report.lines.c_str(), err);
            return 1;
        }
    }
    if (plan.book.preflight_only) return run_preflight(plan, err);
    dotw_host::PluginApi plugin;
    std::string error;
    if (!dotw_host::load_plugin(plan.plugin_path, plugin, error)) {
        std::fprintf(err, "dotw-preview: %s: %s\n", plan.plugin_path.c_str(), error.c_str());
        return 1;
    }
    if (plan.catalogue || plan.verbose) print_catalogue(err, plan.plugin_path, plugin);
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
    install_signal_cleanup();
    if (plan.batch) return run_batch(plan, plugin, err);

    PageReport report;
    PageSetting alone;
    alone.progress_allowed = true;
    render_page(plan, plugin, plan.pages.front(), alone, report);
    std::fputs(report.lines.c_str(), err);
    return report.ok ? 0 : 1;
}

}  // namespace preview
