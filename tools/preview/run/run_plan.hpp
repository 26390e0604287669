// Running a checked plan (command_line/command_line.hpp): the plug-in loaded, then one page
// (run/page_job.hpp) or a batch's pages side by side (run/batch.hpp). The rendering itself is
// render/pipeline.hpp's.
#pragma once

#include <cstdio>

#include "command_line/command_line.hpp"

namespace preview {

// Loads the plug-in and runs the plan's pages; the exit status (0: every page written).
int run_plan(const Plan& plan, std::FILE* err);

}  // namespace preview
