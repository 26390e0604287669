// How many threads a page gets, and how many pages of a batch run at once. The figures come
// from measuring whole A4 pages at 600 dpi on 15 cores: a page with a base (two pictures to
// decode, colour to compress) gains up to 4 compositing threads and loses beyond; a page
// without one is bound by decoding its layer, and a single compositing thread keeps up. At
// --effort default and small the threads also deflate at zlib's level 6 or 9, which costs two
// to three times the cores: a page alone gets twice as many threads then (an A4 page over
// its base with smooth colour: 0.26 s with 4 threads, 0.19 s with 8). A batch's pages keep
// the fast figures, since the other pages fill the cores.
#pragma once

#include <cstddef>

#include "formats/deflater.hpp"
#include "render/compositor.hpp"

namespace preview {

int page_threads(Operation operation, bool with_base, int cores, Effort effort = Effort::fast);

struct BatchPlan {
    int threads_per_page = 1;
    int pages_at_once = 1;
    std::size_t band_budget = 0;  // for each page's bands in flight
};

// `threads` is --threads (0: not given). The pages at once share the cores and one memory
// bound for their bands.
BatchPlan plan_batch(Operation operation, bool with_base, int cores, int threads, int pages);

}  // namespace preview
