// A batch (--out-dir): its pages side by side, each a page job (run/page_job.hpp) run on an
// ordered pool of page workers (run/ordered_pool.hpp), with the book's outputs
// (run/book_run.hpp) around them.
//
// Every line written begins "dotw-preview: ". The pages say their lines in the pages' order,
// and the batch ends with one summary line (run/summary.hpp), "24 pages written (20 1-bit,
// 3 grey, 1 colour), 2 failed"; a batch ended by a signal first says how many pages were
// written, then ends by that signal (run/batch_signals.hpp; where no page worker could start
// and the pages run on the main thread, the signal's handler ends it at once, as in a single
// run).
#pragma once

#include <cstdio>

#include "command_line/command_line.hpp"
#include "plugin_host.hpp"
#include "run/ordered_pool.hpp"

namespace preview {

// The batch, with the plug-in loaded; the exit status. `start` starts its page workers
// (default: a plain std::thread); where none can start, the pages are rendered one after
// another on the calling thread, and where some cannot, the batch goes on with those that did.
int run_batch(const Plan& plan, const dotw_host::PluginApi& plugin, std::FILE* err,
              const ThreadStarter& start = {});

}  // namespace preview
