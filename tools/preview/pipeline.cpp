/*
 * Renders one page as a pipeline of bands. Reader threads fill a ring of reusable slots, worker
 * threads composite and encode whole bands, and the calling thread writes them in band order. One
 * mutex and one condition variable carry the hand-over: each stage publishes its progress under
 * the lock, wakes the others, and touches pixel buffers only while the band is its own. Nothing is
 * begun in the output until the pixel form is known, which is at the first band that is not pure
 * black and white, or at the very end. The first failure stops every stage.
 */
#include "pipeline.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "band_writer.hpp"
#include "deflater.hpp"
#include "output_file.hpp"
#include "output_policy.hpp"

namespace preview {

namespace {

// What the bands in flight may take together; A3 at 600 dpi stays well inside 64 MB.
constexpr std::size_t kBandBudget = 32u << 20;

// The buffers are used without the lock: a slot passes from readers to one worker to the writing
// thread, and back to the readers once `write_next_` has moved past its band.
struct Slot {
    std::vector<std::uint8_t> layer;  // the layer's rows, then the result's
    std::vector<std::uint8_t> base;
    // A band number rather than a flag, so that what an earlier band left in a reused slot is
    // never taken for the current one; -1 matches no band.
    int done_band = -1;
    bool bilevel = false;  // the result holds only opaque black and white: `packed` is valid
    std::vector<std::uint8_t> packed;
    EncodedBand encoded;  // in the bilevel form when `bilevel`, else in the page's wide form
};

// Good for a single go(), since the counters are never reset. It keeps references to its
// arguments, so they must outlive it.
class Run {
   public:
    Run(const dotw_host::PluginApi& plugin, const Input& layer, const Input& base,
        Resolution resolution, const RenderOptions& options, OutputFile& out,
        const std::string& out_name, RenderResult& result)
        : plugin_(plugin),
          layer_(layer),
          base_(base),
          resolution_(resolution),
          o_(options),
          out_(out),
          out_name_(out_name),
          result_(result),
          width_(layer.reader->width()),
          height_(layer.reader->height()),
          bands_((height_ + kTile - 1) / kTile) {
        const PageLayout page{width_, height_, resolution};
        writer_ = options.format == OutputFormat::png ? make_png_writer(out, page)
                                                      : make_tiff_writer(out, page);
    }

    bool go() {
        const std::size_t band_bytes = std::size_t(width_) * 4u * kTile;
        // Besides the pixel buffers, half a band is allowed for `packed` and `encoded`, which grow
        // later.
        const std::size_t per_slot = band_bytes * (base_.reader ? 2u : 1u) + band_bytes / 2u;
        // At 7016 pixels across with a base, a slot counts as 4,490,240 bytes, so the budget gives
        // 7; with 4 threads the cap makes it 6. The floor of 2 holds even where two slots exceed
        // the budget.
        slot_count_ =
            int(std::clamp<std::size_t>(kBandBudget / per_slot, 2, std::size_t(o_.threads) + 2u));
        try {
            slots_.resize(std::size_t(slot_count_));
            for (Slot& s : slots_) {
                s.layer.resize(band_bytes);
                if (base_.reader) s.base.resize(band_bytes);
            }
        } catch (const std::bad_alloc&) {
            // Set directly rather than through fail(), as no thread is running yet and there is
            // nothing to wake or join.
            result_.failed_name = layer_.name;
            result_.error = "out of memory for " + std::to_string(width_) + " pixels across";
            return false;
        }

        // The threads never take the cleanup signals: the handler runs on this thread only.
        block_cleanup_signals(true);
        std::vector<std::thread> threads;
        std::thread progress;
        // An exception must not leave this function while started threads are unjoined, as
        // destroying a joinable std::thread ends the process. fail() makes those already running
        // return, and the joins below collect them.
        try {
            threads.emplace_back([this] { read_input(layer_, layer_next_, true); });
            if (base_.reader)
                threads.emplace_back([this] { read_input(base_, base_next_, false); });
            for (int i = 0; i < o_.threads; ++i) threads.emplace_back([this] { work(); });
            if (o_.progress) progress = std::thread([this] { show_progress(); });
        } catch (const std::exception& e) {
            fail(out_name_, std::string("cannot start threads: ") + e.what());
        }
        // New threads inherit the signal mask of the thread that creates them, so unblocking here
        // leaves theirs blocked.
        block_cleanup_signals(false);

        guarded(out_name_, [this] { write_all(); });
        // Joining comes before finish_output() because a reader can still fail in its closing
        // check after the last band is written. After the joins `stop_` can be read without the
        // lock: no other thread is left that sets it.
        for (auto& t : threads) t.join();
        if (!stop_) guarded(out_name_, [this] { finish_output(); });
        {
            // Set under the lock so that the progress thread cannot test its condition, miss the
            // change and then sleep through the notification.
            std::lock_guard<std::mutex> lock(m_);
            finished_ = true;
        }
        cv_.notify_all();
        if (progress.joinable()) {
            progress.join();
            std::fputc('\n', stderr);
        }
        if (stop_) {
            result_.failed_name = failed_name_;
            result_.error = error_;
            return false;
        }
        return true;
    }

   private:
    // Keeps only the first failure, since later ones may just follow from it. It locks `m_`, which
    // is not recursive, so callers must not hold it.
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

    // An exception escaping a thread's function would end the process; here it becomes an ordinary
    // failure. Locks taken inside `f` are released by unwinding before fail() takes the mutex.
    template <typename F>
    void guarded(const std::string& name, F&& f) {
        try {
            f();
        } catch (const std::bad_alloc&) {
            fail(name, "out of memory");
        } catch (const std::exception& e) {
            fail(name, e.what());
        }
    }

    // The last band may be short: with bands of 64 rows, a height of 130 gives 64, 64 and 2.
    int rows_of(int band) const { return std::min(kTile, height_ - band * kTile); }

    void read_input(const Input& input, int& next, bool is_layer) {
        guarded(input.name, [&] {
            for (int b = 0; b < bands_; ++b) {
                {
                    std::unique_lock<std::mutex> lock(m_);
                    // Band b reuses the slot of band b - slot_count_, which must have been
                    // written. With 6 slots and `write_next_` at 2, bands up to 7 may be read;
                    // band 7 takes slot 1, which band 1 has left.
                    cv_.wait(lock, [&] { return stop_ || b < write_next_ + slot_count_; });
                    if (stop_) return;
                }
                Slot& s = slots_[std::size_t(b % slot_count_)];
                std::string error;
                const int rows = rows_of(b);
                if (!input.reader->read_rows(is_layer ? s.layer.data() : s.base.data(), rows,
                                             std::size_t(width_) * 4u, error)) {
                    fail(input.name, error);
                    return;
                }
                // Only the layer is counted, so that with a base the reading figure does not pass
                // 100%.
                if (is_layer) rows_read_ += rows;
                {
                    std::lock_guard<std::mutex> lock(m_);
                    next = b + 1;
                }
                cv_.notify_all();
            }
            std::string error, warning;
            if (!input.reader->finish(error, warning)) {
                fail(input.name, error);
                return;
            }
            if (!warning.empty()) {
                std::lock_guard<std::mutex> lock(m_);
                result_.warnings += input.name + ": " + warning + "\n";
            }
        });
    }

    void work() {
        guarded(out_name_, [this] {
            // Each worker has its own compositor and deflater, so bands are processed without
            // sharing either.
            BandCompositor compositor(plugin_, o_.composite, width_);
            Deflater deflater;
            for (;;) {
                int b;
                {
                    std::unique_lock<std::mutex> lock(m_);
                    cv_.wait(lock, [&] {
                        return stop_ || work_next_ >= bands_ ||
                               (work_next_ < layer_next_ &&
                                (!base_.reader || work_next_ < base_next_));
                    });
                    if (stop_ || work_next_ >= bands_) return;
                    // Claimed under the lock, so each band goes to exactly one worker.
                    b = work_next_++;
                }
                Slot& s = slots_[std::size_t(b % slot_count_)];
                const int rows = rows_of(b);
                compositor.composite(s.layer.data(), base_.reader ? s.base.data() : nullptr, rows);
                rows_composited_ += rows;
                // Once some band is mixed, packing is skipped even for pure bands. The flag only
                // saves work: band 6 may be packed before band 5 sets it, and the writing thread
                // copes with either outcome.
                s.bilevel = !page_mixed_ && pack_bilevel(s.layer.data(), width_, rows, s.packed);
                if (!s.bilevel) page_mixed_ = true;
                writer_->encode(deflater, s.bilevel ? PixelForm::bilevel : wide_form_,
                                band_of(s, rows), s.encoded);
                {
                    std::lock_guard<std::mutex> lock(m_);
                    s.done_band = b;
                }
                cv_.notify_all();
            }
        });
    }

    Band band_of(const Slot& s, int rows) const {
        // `packed` may still hold bits from an earlier band in this slot, so it is passed on only
        // when this band filled it.
        return Band{s.layer.data(), s.bilevel ? s.packed.data() : nullptr, rows};
    }

    // Called once per run, before any add(): from switch_to_wide() or, for a page that stayed
    // bilevel, from finish_output().
    bool begin_output(PixelForm form) {
        std::string error;
        const bool ok = writer_->begin(form, error);
        if (!ok) fail(out_name_, "cannot write: " + error);
        return ok;
    }

    // Must be called in band order, as the pieces are joined into one stream.
    bool add(const Band& band, const EncodedBand& encoded) {
        std::string error;
        const bool ok = writer_->add(band, encoded, error);
        if (!ok) fail(out_name_, "cannot write: " + error);
        return ok;
    }

    // Expands packed rows and writes them in the wide form.
    bool add_expanded(Deflater& deflater, const std::uint8_t* packed, int rows,
                      std::vector<std::uint8_t>& bgra) {
        bgra.resize(std::size_t(width_) * 4u * kTile);
        unpack_bilevel(packed, width_, rows, bgra.data());
        const Band band{bgra.data(), nullptr, rows};
        EncodedBand encoded;
        writer_->encode(deflater, wide_form_, band, encoded);
        return add(band, encoded);
    }

    // The result so far was pure black and white and kept as bits; from here on it is wide,
    // so the bands kept as bits go out first, expanded.
    bool switch_to_wide(Deflater& deflater, std::vector<std::uint8_t>& bgra) {
        if (!begin_output(wide_form_)) return false;
        for (std::size_t j = 0; j < bitmap_.size(); ++j) {
            // The index is the band number, because every band before the switch was kept.
            const int rows = rows_of(int(j));
            if (!add_expanded(deflater, bitmap_[j].data(), rows, bgra)) return false;
            // Swapping with an empty vector frees the memory at once, where clear() would keep the
            // capacity.
            std::vector<std::uint8_t>().swap(bitmap_[j]);
            rows_written_ += rows;
        }
        bitmap_.clear();
        // These pieces were encoded as one-bit rows and have no place in a wide file.
        bilevel_pieces_.clear();
        mixed_ = true;
        return true;
    }

    void write_all() {
        Deflater deflater;
        std::vector<std::uint8_t> bgra;
        for (int b = 0; b < bands_; ++b) {
            Slot& s = slots_[std::size_t(b % slot_count_)];
            {
                std::unique_lock<std::mutex> lock(m_);
                cv_.wait(lock, [&] { return stop_ || s.done_band == b; });
                if (stop_) return;
            }
            const int rows = rows_of(b);
            if (!mixed_ && s.bilevel) {
                // Kept twice: the encoded piece is what goes out if the page stays bilevel, the
                // plain bits are what can be expanded if it does not. Both must outlive the slot.
                bitmap_.push_back(s.packed);
                bilevel_pieces_.push_back(std::move(s.encoded));
            } else {
                if (!mixed_ && !switch_to_wide(deflater, bgra)) return;
                if (s.bilevel) {
                    // Composited before the page turned out mixed: expand it here.
                    if (!add_expanded(deflater, s.packed.data(), rows, bgra)) return;
                } else if (!add(band_of(s, rows), s.encoded)) {
                    return;
                }
                rows_written_ += rows;
            }
            {
                // This hands the slot back to the readers, so it has to follow the last use of
                // `s`.
                std::lock_guard<std::mutex> lock(m_);
                write_next_ = b + 1;
            }
            cv_.notify_all();
        }
    }

    void finish_output() {
        std::string error;
        result_.form = page_form(!mixed_);
        if (!mixed_) {
            // Also the path of a page with no bands, where `mixed_` is never set.
            if (!begin_output(PixelForm::bilevel)) return;
            for (std::size_t j = 0; j < bitmap_.size(); ++j) {
                const int rows = rows_of(int(j));
                if (!add(Band{nullptr, bitmap_[j].data(), rows}, bilevel_pieces_[j])) return;
                rows_written_ += rows;
            }
        }
        if (!writer_->finish(error)) fail(out_name_, "cannot write: " + error);
    }

    void show_progress() {
        auto percent = [this](const std::atomic<long>& rows) {
            return int(rows.load() * 100 / std::max(1, height_));
        };
        std::unique_lock<std::mutex> lock(m_);
        for (;;) {
            // Sampled before printing, so the final figures are shown once more after the run has
            // ended.
            const bool last = finished_ || stop_;
            std::fprintf(stderr, "\rdotw-preview: reading %3d%%, compositing %3d%%, writing %3d%%",
                         percent(rows_read_), percent(rows_composited_), percent(rows_written_));
            if (last) return;
            const auto next = std::chrono::steady_clock::now() + std::chrono::milliseconds(250);
            cv_.wait_until(lock, next, [&] { return finished_ || stop_; });
        }
    }

    const dotw_host::PluginApi& plugin_;
    const Input& layer_;
    const Input& base_;
    Resolution resolution_;
    const RenderOptions& o_;
    OutputFile& out_;
    const std::string& out_name_;
    RenderResult& result_;
    // Members are initialised in declaration order and `bands_` is computed from `height_`, so it
    // has to come after it.
    const int width_, height_, bands_;
    std::unique_ptr<BandWriter> writer_;
    const PixelForm wide_form_ = page_form(false);  // the form of a page that is not bilevel

    int slot_count_ = 2;
    std::vector<Slot> slots_;
    // Guards the `_next_` counters, the slots' `done_band`, the stop and finish flags, the failure
    // texts and the warnings.
    std::mutex m_;
    std::condition_variable cv_;
    // Each is the number of bands past that stage, so `write_next_` <= `work_next_` <=
    // `layer_next_` <= `write_next_` + `slot_count_`. `base_next_` stays 0 without a base.
    int layer_next_ = 0, base_next_ = 0, work_next_ = 0, write_next_ = 0;
    bool stop_ = false, finished_ = false;
    std::string failed_name_, error_;
    std::atomic<bool> page_mixed_{false};  // some band holds more than black and white
    // Atomic because the progress thread reads them while other threads add to them without the
    // lock.
    std::atomic<long> rows_read_{0}, rows_composited_{0}, rows_written_{0};

    // The writer's own state.
    bool mixed_ = false;
    std::vector<std::vector<std::uint8_t>> bitmap_;
    std::vector<EncodedBand> bilevel_pieces_;
};

}  // namespace

bool render(const dotw_host::PluginApi& plugin, const Input& layer, const Input& base,
            Resolution resolution, const RenderOptions& options, OutputFile& out,
            const std::string& out_name, RenderResult& result) {
    // Can live on the stack, as go() joins every thread it started before it returns.
    Run run(plugin, layer, base, resolution, options, out, out_name, result);
    return run.go();
}

}  // namespace preview
