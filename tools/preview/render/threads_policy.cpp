#include "render/threads_policy.hpp"

#include <algorithm>

namespace preview {

namespace {

// What all pages' bands in flight may take together in a batch; with the per-page scratch
// bound and the decoders' own buffers, 16 A4 pages stay well inside 256 MB.
constexpr std::size_t kBatchBandBudget = std::size_t(96) << 20;
constexpr std::size_t kPageBandBudget = std::size_t(32) << 20;
// Each page also holds its decoders' buffers and up to 4 MB of bands waiting for its form.
constexpr int kMostPagesAtOnce = 8;

}  // namespace

int page_threads(Operation, bool with_base, int cores) {
    return std::max(1, std::min(with_base ? 4 : 1, cores));
}

BatchPlan plan_batch(Operation operation, bool with_base, int cores, int threads, int pages) {
    BatchPlan plan;
    plan.threads_per_page = threads > 0 ? threads : page_threads(operation, with_base, cores);
    // A page's threads wait on its decoders now and then: one page more than the cores'
    // share keeps them busy (measured: 16 A4 pages over their bases on 15 cores took 5.0 s
    // with 3 pages at once, 3.7 s with 4, 3.4 s with 5, 3.5 s with 8).
    const int share = (cores + plan.threads_per_page - 1) / plan.threads_per_page;
    plan.pages_at_once = std::clamp(share + 1, 1, std::min(kMostPagesAtOnce, std::max(1, pages)));
    plan.band_budget =
        std::min(kPageBandBudget, kBatchBandBudget / std::size_t(plan.pages_at_once));
    return plan;
}

}  // namespace preview
