// What a print shop's preflight would refuse, found at the end of a batch (or, with
// --preflight, from the pages' headers alone): pages unlike the book's most common size or
// resolution, colour pages in a book written without --bilevel, pages at other than 600 dpi
// (with the ruling their screen prints at), a page count that is not a multiple of 4, and,
// when the trim is given, pictures that are not the trim and its bleed. One finding a line,
// each naming its pages.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "render/page_agreement.hpp"

namespace preview {

struct PreflightRules {
    bool book = false;           // a PDF or contact sheet: the count and colour count
    bool bilevel = false;        // --bilevel: no page is colour
    bool resolution_given = false;  // --dpi: said once for every page, not here
    bool allow_odd_count = false;
    double trim_width_mm = 0, trim_height_mm = 0, bleed_mm = 0;  // 0 x 0: no trim given
};

struct Finding {
    std::vector<std::size_t> pages;  // the pages named (none: the book's count)
    std::string text;                // the line, without the program's name
};

// The page's name as a finding names it: its file's name without folder or extension.
std::string page_stem(const std::string& name);

// "its 50-line screen prints at about 29 lines per inch" for a page at `r`; "" at 600 dpi.
std::string ruling_text(const Resolution& r);

// The findings, in a fixed order: shape, colour, resolution, trim, count.
std::vector<Finding> preflight(const std::vector<PageShape>& pages, const PreflightRules& rules);

// The pages named by any finding, each once, in order.
std::vector<std::size_t> pages_named(const std::vector<Finding>& findings);

}  // namespace preview
