// --page all: how many pages a file has, and the names its pages are written under.
#pragma once

#include <cstddef>
#include <string>

namespace preview {

// The pages of a TIFF file; 1 for any other picture, and for anything not a regular file. 0 with the reason in `error` when the
// file cannot be read.
int count_pages(const std::string& path, std::size_t memory_budget, std::string& error);

// Page `page` (from 1) of `pages` of an output named `stem` + `extension`: "stem-001.tif",
// with as many digits as the last page needs, at least three.
std::string page_file_name(const std::string& stem, int page, int pages,
                           const std::string& extension);

}  // namespace preview
