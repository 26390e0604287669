// dotw-preview: renders pictures through the plug-in, calling it exactly as a host does.
// The arguments become one checked plan (command_line/command_line.hpp), which the runner
// carries out (run/run_plan.hpp); this file only connects the two.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "command_line/command_line.hpp"
#include "files/output_file.hpp"
#include "files/plugin_location.hpp"
#include "files/process_limits.hpp"
#include "run/run_plan.hpp"

int main(int argc, char** argv) {
    // A standard descriptor closed by whoever started us must not become the output file.
    preview::ensure_standard_descriptors();
    preview::keep_address_space_small();
    const std::vector<std::string> args(argv + 1, argv + argc);
    const preview::CommandLine command = preview::parse_command_line(
        args, {preview::default_plugin_path(), isatty(STDOUT_FILENO) == 1,
               preview::default_pdf_module_path()});
    if (command.status >= 0) {
        std::fputs(command.out.c_str(), stdout);
        std::fputs(command.err.c_str(), stderr);
        return command.status;
    }
    return preview::run_plan(command.plan, stderr);
}
