#include "run/run_plan.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "files/output_file.hpp"
#include "formats/pdf_writer.hpp"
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
    std::string error;
    // The PDF module is opened and checked now, before any page is read (a preflight writes
    // no PDF).
    if (plan.batch && plan.action == Action::render && !plan.book.pdf.empty() &&
        !plan.book.preflight_only && !check_pdf_module(plan.book.pdf_module, error)) {
        std::fprintf(err, "dotw-preview: %s: %s\n", plan.book.pdf.c_str(), error.c_str());
        return 1;
    }
    dotw_host::PluginApi plugin;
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
    if (plan.batch && !plan.out_dir_to_make.empty() && !plan.book.preflight_only) {
        // --out-dir was missing: made now, one level, never over what has come there since.
        const bool made = ::mkdir(plan.out_dir_to_make.c_str(), 0777) == 0;
        if (!made && errno != EEXIST) {
            std::fprintf(err, "dotw-preview: %s: cannot make the folder: %s\n",
                         plan.out_dir_to_make.c_str(), std::strerror(errno));
            return 1;
        }
        struct stat st;
        if (::stat(plan.out_dir_to_make.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            std::fprintf(err, "dotw-preview: %s: is not a folder\n", plan.out_dir_to_make.c_str());
            return 1;
        }
        if (made) std::fprintf(err, "dotw-preview: made the folder %s\n", plan.out_dir_to_make.c_str());
    }
    if (plan.batch) return run_batch(plan, plugin, err);

    PageReport report;
    PageSetting alone;
    alone.progress_allowed = true;
    render_page(plan, plugin, plan.pages.front(), alone, report);
    std::fputs(report.lines.c_str(), err);
    return report.ok ? 0 : 1;
}

}  // namespace preview
