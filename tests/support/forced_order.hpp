// The order in which a page's workers finish its bands, forced through the band scheduler's
// hook: band b's work starts only once band `after(b)` is done (-1: at once). Tests hold bands
// back with it to have later ones done first, as many workers may, without leaving the order
// to timing.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

namespace testing_support {

class ForcedOrder {
   public:
    ForcedOrder(int bands, std::function<int(int)> after)
        : done_(std::size_t(bands), false), after_(std::move(after)) {}
    // The hook: called with `done` false when a worker takes `band`, true once it is done.
    void operator()(int band, bool done) {
        std::unique_lock<std::mutex> lock(m_);
        if (done) {
            done_[std::size_t(band)] = true;
            finished_.push_back(band);
            cv_.notify_all();
            return;
        }
        const int wait_for = after_(band);
        if (wait_for < 0) return;
        // Only a scheduler that starts too few workers or slots would keep it waiting: the
        // order is then not the one asked for, and the test says so rather than hang.
        if (!cv_.wait_for(lock, std::chrono::seconds(20),
                          [&] { return done_[std::size_t(wait_for)]; }))
            kept_ = false;
    }
    // The bands in the order they were done.
    std::vector<int> finished() {
        std::lock_guard<std::mutex> lock(m_);
        return finished_;
    }
    // False when the order could not be kept.
    bool kept() const { return kept_; }

   private:
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<bool> done_;
    std::vector<int> finished_;
    std::function<int(int)> after_;
    bool kept_ = true;
};

}  // namespace testing_support
