#include "run/ordered_pool.hpp"

#include <exception>
#include <utility>

namespace preview {

OrderedPool::OrderedPool(PoolJobs jobs, Wakeup& wakeup)
    : jobs_(std::move(jobs)), wakeup_(wakeup), finished_(jobs_.count) {}

OrderedPool::~OrderedPool() { join(); }

int OrderedPool::start(int workers, const ThreadStarter& start, std::string& error) {
    auto body = [this] {
        work();
        std::lock_guard<std::mutex> lock(m_);
        --running_;
        wakeup_.poke();
    };
    for (int k = 0; k < workers; ++k) {
        try {
            std::lock_guard<std::mutex> lock(m_);
            threads_.push_back(start_thread(start, body));
            ++running_;
        } catch (const std::exception& e) {
            error = e.what();
            break;
        }
    }
    return int(threads_.size());
}

void OrderedPool::run_here() { work(); }

void OrderedPool::work() {
    for (;;) {
        std::size_t i;
        {
            std::lock_guard<std::mutex> lock(m_);
            if (stopped_ || next_ >= jobs_.count) return;
            i = next_++;
        }
        one(i);
    }
}

void OrderedPool::one(std::size_t i) {
    try {
        jobs_.run(i);
    } catch (const std::exception& e) {
        jobs_.failed(i, e.what());
    } catch (...) {
        jobs_.failed(i, "failed with an unknown exception");
    }
    std::lock_guard<std::mutex> lock(m_);
    finished_[i] = true;
    for (; handed_ < jobs_.count && finished_[handed_]; ++handed_) jobs_.in_order(handed_);
    ++done_;
    jobs_.done(i);
    wakeup_.poke();
}

int OrderedPool::wait(int tick_ms, const std::function<void()>& tick,
                      const std::function<void(int)>& on_signal) {
    int first = 0;
    for (;;) {
        std::unique_lock<std::mutex> lock(m_);
        if (running_ == 0) return first;
        lock.unlock();
        const int signal = wakeup_.wait(tick_ms);
        lock.lock();
        if (signal != 0) {
            if (first == 0) first = signal;
            on_signal(signal);
            stopped_ = true;
        }
        if (tick_ms >= 0 && running_ > 0) tick();
    }
}

void OrderedPool::join() {
    for (auto& t : threads_)
        if (t.joinable()) t.join();
}

std::size_t OrderedPool::done() const {
    std::lock_guard<std::mutex> lock(m_);
    return done_;
}

}  // namespace preview
