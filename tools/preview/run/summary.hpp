// The batch's count of its pages, its progress line on a terminal, "dotw-preview: 12 of 24
// pages done, 1 failed", and its last line, "24 pages written (20 1-bit, 3 grey, 1 colour),
// 2 failed, 3 preflight findings".
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include "formats/pixel_form.hpp"

namespace preview {

struct BatchCount {
    int bilevel = 0, grey = 0, colour = 0, colour_with_alpha = 0, failed = 0;
    int findings = 0;  // the preflight's lines
    int written() const { return bilevel + grey + colour + colour_with_alpha; }
    // One page more: failed, or written in `form`.
    void add(bool ok, PixelForm form);
};

// The last line, without the program's name.
std::string summary_text(const BatchCount& count);

// The line before it naming the pages of --base-dir that had no layer, by their stems, "3
// pages had no layer: p3, p7, p20"; "" when there are none.
std::string no_layer_text(const std::vector<std::string>& names);

// The progress line, redrawn in place; other lines go out below it only once it is cleared
// or ended.
class BatchProgress {
   public:
    BatchProgress(std::FILE* err, std::size_t pages) : err_(err), pages_(pages) {}
    void show(const BatchCount& count);
    // Before other lines: the line shown is wiped.
    void clear();
    // The line shown stays, and what follows starts on a line of its own.
    void end_line();

   private:
    std::FILE* err_;
    std::size_t pages_;
    bool shown_ = false;
};

}  // namespace preview
