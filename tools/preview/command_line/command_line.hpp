// The command line, turned into one checked plan before anything is read or loaded.
//
// Every check of the arguments lives here and runs the same for a single page and a batch:
// the options' values, which of them go together, the output format (from OUT's name, from
// --format, or PNG), the folders a batch reads and writes, and the pages themselves: each
// layer with its base and its output, a folder given as LAYER standing for the pictures in
// it (page_files.hpp). What fails here is reported with its exit status and nothing else
// happens; a page whose base cannot be paired carries its failure in the plan, so that the
// other pages are still written. Running the plan is run/run_plan.hpp's job.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "files/memory_budget.hpp"
#include "render/book_options.hpp"
#include "render/pipeline.hpp"

namespace preview {

struct PagePlan {
    std::string layer;  // "" for the chart; the base itself when the page has no layer
    std::string base;   // "" for none
    std::string out;    // "" when the page goes only into the book's PDF or contact sheet
    // Of TIFFs of several pages (0: the first, or the one --page N says); with --page all, each
    // page of the layer is a page of its own.
    int layer_page = 0, base_page = 0;
    std::string name;  // for messages: the layer, and its page where it has several
    // Not empty: the page fails with this line (a base that cannot be paired) without being
    // rendered; `failure_subject` is the file the line names.
    std::string failure_subject, failure;
    // A picture of --base-dir that no layer pairs with: its page is the base as it is, under a
    // clear layer (then --bilevel), named by the base.
    bool no_layer = false;
};

enum class Action {
    render,     // the pages
    catalogue,  // --catalogue alone: print it and stop
    help,       // the help text on standard output
    version,
};

constexpr int kAllPages = -1;  // --page all

struct Plan {
    Action action = Action::render;
    bool batch = false;  // --out-dir: pages side by side, a summary at the end
    // --out-dir's folder when it is still to be made (its parent is there), "/" at its end.
    std::string out_dir_to_make;
    std::string plugin_path;
    // The render options as the command line gives them: composite, format, compression,
    // --effort and --threads (0: chosen per page or per batch).
    RenderOptions render;
    int page = 0;  // of a TIFF of several pages; 0: the first; kAllPages: each a page
    // --pdf, --contact-sheet, --thumbnail-height and --strict; --bilevel is in `render`.
    BookOptions book;
    std::size_t memory_budget = kDefaultMemoryBudget;
    double dpi = 0;  // 0: the layer's
    bool catalogue = false, verbose = false, force = false;
    std::vector<PagePlan> pages;
};

// What the program around the command line knows about where it runs.
struct Surroundings {
    std::string default_plugin_path;
    bool stdout_is_terminal = false;
    std::string default_pdf_module;  // the PDF module beside the plug-in
};

struct CommandLine {
    // -1: run `plan`; otherwise exit with this status (0 for --help and --version, 1 for a
    // folder that cannot be used, 2 for a usage error) after printing `out` and `err`.
    int status = -1;
    std::string out;  // for standard output: the help text, the version
    std::string err;  // for standard error: whole lines, each beginning "dotw-preview: "
    Plan plan;
};

CommandLine parse_command_line(const std::vector<std::string>& args, const Surroundings& where);

const char* format_name(OutputFormat format);  // "png", "tiff"

}  // namespace preview
