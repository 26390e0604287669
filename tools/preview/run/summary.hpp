// The batch's count of its pages and its last line, "24 pages written (20 1-bit, 3 grey,
// 1 colour), 2 failed".
#pragma once

#include <string>

#include "formats/pixel_form.hpp"

namespace preview {

struct BatchCount {
    int bilevel = 0, grey = 0, colour = 0, colour_with_alpha = 0, failed = 0;
    int written() const { return bilevel + grey + colour + colour_with_alpha; }
    // One page more: failed, or written in `form`.
    void add(bool ok, PixelForm form);
};

// The last line, without the program's name.
std::string summary_text(const BatchCount& count);

}  // namespace preview
