// Running a checked plan (command_line.hpp): one page, or a batch's pages side by side.
//
// It sits beside the command line rather than in render/ because it is the program's side of
// a page: the files opened and named in messages, the lines a page says kept together, the
// batch's pool of page workers, its progress and summary lines, and what a signal ends. The
// rendering itself is render/pipeline.hpp's.
//
// Every line written begins "dotw-preview: ". A batch's pages say their lines in the pages'
// order, and the batch ends with one summary line, "24 pages written (20 1-bit, 3 grey,
// 1 colour), 2 failed"; a batch ended by a signal first says how many pages were written, then
// ends by that signal (where no page worker could start and the pages run on the main thread,
// the signal's handler ends it at once, as in a single run).
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <thread>

#include "command_line/command_line.hpp"
#include "plugin_host.hpp"

namespace preview {

// Loads the plug-in and runs the plan's pages; the exit status (0: every page written).
int run_plan(const Plan& plan, std::FILE* err);

// Starts a thread running `body`; throws std::system_error when the system will not.
using ThreadStarter = std::function<std::thread(std::function<void()>)>;

// The batch, with the plug-in loaded. `start` starts its page workers (default: a plain
// std::thread); where none can start, the pages are rendered one after another on the calling
// thread, and where some cannot, the batch goes on with those that did.
int run_batch(const Plan& plan, const dotw_host::PluginApi& plugin, std::FILE* err,
              const ThreadStarter& start = {});

// "24 pages written (20 1-bit, 3 grey, 1 colour), 2 failed": the batch's last line, without
// the program's name.
struct BatchCount {
    int bilevel = 0, grey = 0, colour = 0, colour_with_alpha = 0, failed = 0;
    int written() const { return bilevel + grey + colour + colour_with_alpha; }
};
std::string summary_text(const BatchCount& count);

}  // namespace preview
