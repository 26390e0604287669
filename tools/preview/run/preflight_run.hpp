// The preflight's place in a run (render/preflight.hpp finds; this reads, words and fails):
// its rules from the plan, the pages' headers, --strict failing the pages it names before they
// are rendered, and --preflight, the findings from the headers alone with nothing rendered.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "command_line/command_line.hpp"
#include "render/preflight.hpp"

namespace preview {

PreflightRules preflight_rules(const Plan& plan);

// The pages' shapes from their layers' headers, as they will be rendered (run/book_run.hpp's
// page_shapes), named as the pages are.
std::vector<PageShape> header_shapes(const std::vector<PagePlan>& pages, const Plan& plan);

// "dotw-preview: preflight: FINDING\n", a line each.
std::string finding_lines(const std::vector<Finding>& findings);

// --strict: each page a finding names fails unrendered, its failure in its plan. False when
// the book itself fails (its page count), with the lines in `lines`.
bool fail_preflight_pages(std::vector<PagePlan>& pages, const std::vector<PageShape>& headers,
                          const Plan& plan, std::string& lines);

// --preflight: the findings from the headers; 0 when there is none, else 1.
int run_preflight(const Plan& plan, std::FILE* err);

}  // namespace preview
