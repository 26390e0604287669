#include "threads_policy.hpp"

#include <algorithm>

namespace preview {

namespace {

// What all pages' bands in flight may take together in a batch; with the per-page scratch
// bound and the decoders' own buffers, 16 A4 pages stay well inside 256 MB.
constexpr std::size_t kBatchBandBudget = std::size_t(96) << 20;
constexpr std::size_t kPageBandBudget = std::size_t(32) << 20;

}  // namespace

int page_threads(Operation, bool with_base, int cores) {
    return std::max(1, std::min(with_base ? 4 : 1, cores));
}

BatchPlan plan_batch(Operation operation, bool with_base, int cores, int threads, int pages) {
    BatchPlan plan;
    plan.threads_per_page = threads > 0 ? threads : page_threads(operation, with_base, cores);
    const int busy = plan.threads_per_page + (with_base ? 2 : 1);
    plan.pages_at_once = std::clamp((cores + busy - 1) / busy, 1, std::max(1, pages));
    plan.band_budget =
        std::min(kPageBandBudget, kBatchBandBudget / std::size_t(plan.pages_at_once));
    return plan;
}

}  // namespace preview
