// One page, as the program runs it: its files opened and named in messages, its lines kept
// together so that pages running side by side do not mix them, its threads chosen, and the
// page rendered through render/pipeline.hpp. A page job knows nothing of the batch around it:
// what it reports is handed back, and the batch's book (run/book_run.hpp) is reached only
// through the page's share of it.
#pragma once

#include <cstddef>
#include <string>

#include "command_line/command_line.hpp"
#include "formats/picture.hpp"
#include "formats/pixel_form.hpp"
#include "plugin_host.hpp"
#include "render/page_agreement.hpp"
#include "run/book_run.hpp"

namespace preview {

// What a page says, each line "dotw-preview: ...", and how it went.
struct PageReport {
    std::string lines;
    bool ok = false;
    PixelForm form = PixelForm::rgba;  // what was written, when ok
    void say(const std::string& subject, const std::string& what);
    // Says the failure; false.
    bool failed(const std::string& subject, const std::string& what);
    // Lines of "name: text" from the renderer.
    void say_lines(const std::string& text);
};

// The cores this process may run on.
int available_cores();

// "300", "72.5": a resolution as the messages give it.
std::string dpi_text(double dpi);

// "warning: 300 dpi, not 600: its 50-line screen prints at about 25 lines per inch", or ""
// at 600 dpi.
std::string ruling_warning(const Resolution& resolution);

// The output must not be one of the inputs, unless --force says so. Nothing is read yet.
bool check_not_an_input(const Plan& plan, const PagePlan& page, PageReport& report);

// Where a page runs: alone, or as one of a batch's pages.
struct PageSetting {
    int threads = 0;              // 0: --threads, or else chosen for the page
    std::size_t band_budget = 0;  // 0: the renderer's own
    bool one_thread = false;      // every band on the calling thread (render/band_scheduler.hpp)
    bool progress_allowed = false;  // a progress line, where someone watches a long page
    BookRun* book = nullptr;        // the batch's book, with the page's `index` in it
    std::size_t index = 0;
    PageShape* shape = nullptr;  // where the page's size and resolution go, for the pages-agree check
};

// Renders `page` of `plan`; false when it failed, with its lines in `report`.
bool render_page(const Plan& plan, const dotw_host::PluginApi& plugin, const PagePlan& page,
                 const PageSetting& setting, PageReport& report);

// A batch's page: checked against its inputs, then rendered; what it throws fails it, named
// by its output (or its layer where it has none).
PageReport run_page(const Plan& plan, const dotw_host::PluginApi& plugin, const PagePlan& page,
                    const PageSetting& setting);

}  // namespace preview
