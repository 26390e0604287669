// The pages of a book agree: at the end of a batch, each page whose size or resolution is not
// the book's most common one is named, so that the one A5 page among B5 ones, or the one
// scanned at 350 dpi, does not go to the printer unnoticed.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "formats/picture.hpp"

namespace preview {

struct PageShape {
    std::string name;
    bool known = false;  // false: the page could not be opened (it fails on its own)
    int width = 0, height = 0;
    Resolution resolution;
    bool colour = false;  // written in colour (known once rendered)
};

struct OddPage {
    std::size_t index;
    std::string message;  // "p12.png: 3496x4961 at 600 dpi; most pages are 4299x6071 at 600 dpi"
};

// "4299x6071 at 600 dpi" (or "at 600x300 dpi").
std::string describe_shape(const PageShape& page);

// The pages unlike the most common shape (of two equally common, the one met first), in order.
std::vector<OddPage> odd_pages(const std::vector<PageShape>& pages);

}  // namespace preview
