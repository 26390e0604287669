// How many threads a page gets, and how many pages of a batch run at once. The figures come
// from measuring whole A4 pages at 600 dpi on 15 cores: a page with a base (two pictures to
// decode, colour to compress) gains up to 4 compositing threads and loses beyond; a page
// without one is bound by decoding its layer, and a single compositing thread keeps up.
#pragma once

#include <cstddef>

#include "render/compositor.hpp"

namespace preview {

int page_threads(Operation operation, bool with_base, int cores);

struct BatchPlan {
    int threads_per_page = 1;
    int pages_at_once = 1;
    std::size_t band_budget = 0;  // for each page's bands in flight
};

// `threads` is --threads (0: not given). The pages at once share the cores and one memory
// bound for their bands.
BatchPlan plan_batch(Operation operation, bool with_base, int cores, int threads, int pages);

}  // namespace preview
