#include "render/band_scheduler.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <new>
#include <stdexcept>
#include <thread>

#include "files/output_file.hpp"
#include "formats/reasons.hpp"
#include "render/compositor.hpp"

namespace preview {

namespace {

struct Slot {
    std::vector<std::uint8_t> layer;  // the layer's rows, then the result's
    std::vector<std::uint8_t> base;
    int done_band = -1;  // the band the chain's work is done on
};

class Scheduler {
   public:
    Scheduler(const Schedule& s, const std::vector<BandSink*>& chain, ScheduleOutcome& outcome,
              const BandHook& hook)
        : s_(s),
          chain_(chain),
          outcome_(outcome),
          hook_(hook),
          bands_((s.height + kTile - 1) / kTile) {}

    bool go() {
        const std::size_t band_bytes = std::size_t(s_.width) * 4u * kTile;
        // A slot's rows, the base's, and about half a band again for what the sinks keep.
        const std::size_t per_slot = band_bytes * (s_.base.reader ? 2u : 1u) + band_bytes / 2u;
        slot_count_ = int(std::clamp<std::size_t>(s_.band_budget / per_slot, 2,
                                                  std::size_t(s_.threads) + 2u));
        try {
            slots_.resize(std::size_t(slot_count_));
            for (Slot& slot : slots_) {
                slot.layer.resize(band_bytes);
                if (s_.base.reader) slot.base.resize(band_bytes);
            }
        } catch (const std::bad_alloc&) {
            outcome_.failed_name = s_.layer.name;
            outcome_.error = reason_text(Reason::bandOutOfMemory, {{"width", s_.width}});
            return false;
        }

        if (s_.one_thread || !kThreadsBuilt) {
            guarded([this] {
                for (BandSink* sink : chain_) sink->start(slot_count_, 1);
            });
            if (!stop_) guarded([this] { here(); });
            return end();
        }

        std::vector<std::thread> threads;
        bool started = false;
        {
            // The threads never take the cleanup signals: the handler runs on the main thread.
            const CleanupSignalsBlocked blocked;
            guarded([this] {
                for (BandSink* sink : chain_) sink->start(slot_count_, s_.threads);
            });
            if (stop_) return end();
            // The readers and one worker are needed, and wait until all of them have started:
            // where the system will not start one, those that did return untouched and the
            // bands are done on this thread. More workers only make it faster, so a worker the
            // system will not start (a limit on threads or address space) leaves the run with
            // those it has. The bytes do not depend on how many there are.
            try {
                threads.push_back(start_thread(s_.start, [this] {
                    if (gate()) read_input(s_.layer, layer_next_, true);
                }));
                if (s_.base.reader)
                    threads.push_back(start_thread(s_.start, [this] {
                        if (gate()) read_input(s_.base, base_next_, false);
                    }));
                threads.push_back(start_thread(s_.start, [this] {
                    if (gate()) work(0);
                }));
                started = true;
            } catch (const std::exception& e) {
                outcome_.notes += std::string("composited on one thread: the system would start "
                                              "none for the page (") +
                                  e.what() + ")\n";
            }
            {
                std::lock_guard<std::mutex> lock(m_);
                (started ? go_ : abandoned_) = true;
            }
            cv_.notify_all();
            if (!started) {
                for (auto& t : threads) t.join();
                threads.clear();
            }
            int workers = 1;
            try {
                for (; started && workers < s_.threads; ++workers)
                    threads.push_back(start_thread(s_.start, [this, workers] { work(workers); }));
            } catch (const std::exception& e) {
                outcome_.notes += "composited with " + std::to_string(workers) + " of " +
                                  std::to_string(s_.threads) +
                                  " threads: the system would start no more (" + e.what() +
                                  ")\n";
            }
        }

        // Outside the signals' block: where no thread started, the bands are done here.
        if (started) {
            guarded([this] { hand_out(); });
            for (auto& t : threads) t.join();
        } else {
            guarded([this] { here(); });
        }
        return end();
    }

   private:
    // After the last band, or a failure: the chain finished and ended.
    bool end() {
        if (!stop_)
            guarded([this] {
                for (BandSink* sink : chain_) sink->finish();
            });
        for (BandSink* sink : chain_) sink->end(!stop_);
        if (stop_) {
            outcome_.failed_name = failed_name_;
            outcome_.error = error_;
            return false;
        }
        return true;
    }

    // A thread started for the run: true once every thread the run needs has started, false
    // when one would not (the thread then returns without touching anything).
    bool gate() {
        std::unique_lock<std::mutex> lock(m_);
        cv_.wait(lock, [&] { return go_ || abandoned_; });
        return go_;
    }

    // Reads band `b` of `input` into its slot; false when the reader fails (the run stopped).
    bool read_band(const Input& input, int b, bool is_layer) {
        Slot& slot = slots_[std::size_t(b % slot_count_)];
        std::string error;
        const int rows = rows_of(b);
        if (!input.reader->read_rows(is_layer ? slot.layer.data() : slot.base.data(), rows,
                                     std::size_t(s_.width) * 4u, error)) {
            fail(input.name, error);
            return false;
        }
        if (is_layer)
            for (BandSink* sink : chain_) sink->read(b, rows);
        return true;
    }

    // Once its last band is read: the reader's own end, its warning kept.
    bool finish_input(const Input& input) {
        std::string error, warning;
        if (!input.reader->finish(error, warning)) {
            fail(input.name, error);
            return false;
        }
        if (!warning.empty()) {
            std::lock_guard<std::mutex> lock(m_);
            outcome_.warnings += input.name + ": " + warning + "\n";
        }
        return true;
    }

    // Without threads: each band read (the layer's, then the base's), worked on as worker 0
    // and taken, one after another. What a reader throws is its own failure, as on its thread.
    void here() {
        if (bands_ == 0) {
            if (finish_input(s_.layer) && s_.base.reader) finish_input(s_.base);
            return;
        }
        for (int b = 0; b < bands_; ++b) {
            bool read = false;
            guarded([&] { read = read_band(s_.layer, b, true); }, &s_.layer.name);
            if (read && b + 1 == bands_) guarded([&] { read = finish_input(s_.layer); }, &s_.layer.name);
            if (read && s_.base.reader) {
                read = false;
                guarded([&] { read = read_band(s_.base, b, false); }, &s_.base.name);
                if (read && b + 1 == bands_)
                    guarded([&] { read = finish_input(s_.base); }, &s_.base.name);
            }
            if (!read || stop_) return;
            const BandView v = view(b);
            if (hook_) hook_(b, false);
            for (BandSink* sink : chain_) sink->work(0, v);
            if (hook_) hook_(b, true);
            for (BandSink* sink : chain_) sink->take(v);
        }
    }

    void fail(const std::string& name, const std::string& error) {
        {
            std::lock_guard<std::mutex> lock(m_);
            if (!stop_) {
                stop_ = true;
                failed_name_ = name;
                error_ = error;
            }
        }
        cv_.notify_all();
    }

    template <typename F>
    void guarded(F&& f, const std::string* name = nullptr) {
        const std::string& who = name ? *name : s_.out_name;
        try {
            f();
        } catch (const std::bad_alloc&) {
            fail(who, "out of memory");
        } catch (const std::exception& e) {
            fail(who, e.what());
        }
    }

    int rows_of(int band) const { return std::min(kTile, s_.height - band * kTile); }

    BandView view(int band) {
        Slot& slot = slots_[std::size_t(band % slot_count_)];
        BandView v;
        v.index = band;
        v.first_row = band * kTile;
        v.rows = rows_of(band);
        v.slot = band % slot_count_;
        v.pixels = slot.layer.data();
        v.base = s_.base.reader ? slot.base.data() : nullptr;
        return v;
    }

    void read_input(const Input& input, int& next, bool is_layer) {
        guarded(
            [&] {
                for (int b = 0; b < bands_; ++b) {
                    {
                        std::unique_lock<std::mutex> lock(m_);
                        cv_.wait(lock, [&] { return stop_ || b < taken_ + slot_count_; });
                        if (stop_) return;
                    }
                    if (!read_band(input, b, is_layer)) return;
                    {
                        std::lock_guard<std::mutex> lock(m_);
                        next = b + 1;
                    }
                    cv_.notify_all();
                }
                finish_input(input);
            },
            &input.name);
    }

    void work(int worker) {
        guarded([this, worker] {
            for (;;) {
                int b;
                {
                    std::unique_lock<std::mutex> lock(m_);
                    cv_.wait(lock, [&] {
                        return stop_ || work_next_ >= bands_ ||
                               (work_next_ < layer_next_ &&
                                (!s_.base.reader || work_next_ < base_next_));
                    });
                    if (stop_ || work_next_ >= bands_) return;
                    b = work_next_++;
                }
                if (hook_) hook_(b, false);
                const BandView v = view(b);
                for (BandSink* sink : chain_) sink->work(worker, v);
                // Before the band is handed on: what the hook hears of is done in that order.
                if (hook_) hook_(b, true);
                {
                    std::lock_guard<std::mutex> lock(m_);
                    slots_[std::size_t(v.slot)].done_band = b;
                }
                cv_.notify_all();
            }
        });
    }

    // The writing thread: each band to the chain as soon as it and all before it are done.
    void hand_out() {
        for (int b = 0; b < bands_; ++b) {
            Slot& slot = slots_[std::size_t(b % slot_count_)];
            {
                std::unique_lock<std::mutex> lock(m_);
                cv_.wait(lock, [&] { return stop_ || slot.done_band == b; });
                if (stop_) return;
            }
            const BandView v = view(b);
            for (BandSink* sink : chain_) sink->take(v);
            {
                std::lock_guard<std::mutex> lock(m_);
                taken_ = b + 1;
            }
            cv_.notify_all();
        }
    }

    const Schedule& s_;
    const std::vector<BandSink*>& chain_;
    ScheduleOutcome& outcome_;
    const BandHook& hook_;
    const int bands_;

    int slot_count_ = 2;
    std::vector<Slot> slots_;
    std::mutex m_;
    std::condition_variable cv_;
    int layer_next_ = 0, base_next_ = 0, work_next_ = 0, taken_ = 0;
    bool stop_ = false;
    bool go_ = false, abandoned_ = false;  // the run's threads may start, or are not needed
    std::string failed_name_, error_;
};

}  // namespace

bool schedule_bands(const Schedule& schedule, const std::vector<BandSink*>& chain,
                    ScheduleOutcome& outcome, const BandHook& hook) {
    Scheduler scheduler(schedule, chain, outcome, hook);
    return scheduler.go();
}

}  // namespace preview
