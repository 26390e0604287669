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

#include "deflater.hpp"
#include "output_file.hpp"
#include "png_io.hpp"
#include "tiff_io.hpp"

namespace preview {

namespace {

constexpr std::uint32_t kOpaqueBlack = 0xFF000000u;  // B, G, R, A in memory order
constexpr std::uint32_t kOpaqueWhite = 0xFFFFFFFFu;
// What the bands in flight may take together; A3 at 600 dpi stays well inside 64 MB.
constexpr std::size_t kBandBudget = 32u << 20;

struct Slot {
    std::vector<std::uint8_t> layer;  // the layer's rows, then the result's
    std::vector<std::uint8_t> base;
    int done_band = -1;
    bool bilevel = false;  // the result holds only opaque black and white: `packed` is valid
    std::vector<std::uint8_t> packed;
    EncodedBand encoded;  // RGBA piece or strip; for PNG also the 1-bit piece
};

std::size_t packed_row_bytes(int width) { return (std::size_t(width) + 7u) / 8u; }

// 1 = white, as a 1-bit grey PNG stores it. Returns false at the first pixel that is not
// opaque black or white.
bool pack_bilevel(const std::uint8_t* bgra, int width, int rows, std::vector<std::uint8_t>& out) {
    const std::size_t row_bytes = packed_row_bytes(width);
    out.assign(row_bytes * std::size_t(rows), 0);
    for (int y = 0; y < rows; ++y) {
        const std::uint8_t* p = bgra + std::size_t(y) * std::size_t(width) * 4u;
        std::uint8_t* o = out.data() + std::size_t(y) * row_bytes;
        for (int x = 0; x < width; ++x) {
            std::uint32_t v;
            std::memcpy(&v, p + std::size_t(x) * 4u, 4);
            if (v == kOpaqueWhite)
                o[x >> 3] = std::uint8_t(o[x >> 3] | (0x80u >> (x & 7)));
            else if (v != kOpaqueBlack)
                return false;
        }
    }
    return true;
}

void unpack_bilevel(const std::uint8_t* packed, int width, int rows, std::uint8_t* bgra) {
    const std::size_t row_bytes = packed_row_bytes(width);
    for (int y = 0; y < rows; ++y) {
        const std::uint8_t* p = packed + std::size_t(y) * row_bytes;
        std::uint8_t* o = bgra + std::size_t(y) * std::size_t(width) * 4u;
        for (int x = 0; x < width; ++x) {
            const std::uint32_t v = (p[x >> 3] & (0x80u >> (x & 7))) ? kOpaqueWhite : kOpaqueBlack;
            std::memcpy(o + std::size_t(x) * 4u, &v, 4);
        }
    }
}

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
          bands_((height_ + kTile - 1) / kTile) {}

    bool go() {
        const std::size_t band_bytes = std::size_t(width_) * 4u * kTile;
        const std::size_t per_slot = band_bytes * (base_.reader ? 2u : 1u) + band_bytes / 2u;
        slot_count_ =
            int(std::clamp<std::size_t>(kBandBudget / per_slot, 2, std::size_t(o_.threads) + 2u));
        try {
            slots_.resize(std::size_t(slot_count_));
            for (Slot& s : slots_) {
                s.layer.resize(band_bytes);
                if (base_.reader) s.base.resize(band_bytes);
            }
        } catch (const std::bad_alloc&) {
            result_.failed_name = layer_.name;
            result_.error = "out of memory for " + std::to_string(width_) + " pixels across";
            return false;
        }

        // The threads never take the cleanup signals: the handler runs on this thread only.
        block_cleanup_signals(true);
        std::vector<std::thread> threads;
        std::thread progress;
        try {
            threads.emplace_back([this] { read_input(layer_, layer_next_, true); });
            if (base_.reader)
                threads.emplace_back([this] { read_input(base_, base_next_, false); });
            for (int i = 0; i < o_.threads; ++i) threads.emplace_back([this] { work(); });
            if (o_.progress) progress = std::thread([this] { show_progress(); });
        } catch (const std::exception& e) {
            fail(out_name_, std::string("cannot start threads: ") + e.what());
        }
        block_cleanup_signals(false);

        guarded(out_name_, [this] { write_all(); });
        for (auto& t : threads) t.join();
        if (!stop_) guarded(out_name_, [this] { finish_output(); });
        {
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
    void guarded(const std::string& name, F&& f) {
        try {
            f();
        } catch (const std::bad_alloc&) {
            fail(name, "out of memory");
        } catch (const std::exception& e) {
            fail(name, e.what());
        }
    }

    int rows_of(int band) const { return std::min(kTile, height_ - band * kTile); }

    void read_input(const Input& input, int& next, bool is_layer) {
        guarded(input.name, [&] {
            for (int b = 0; b < bands_; ++b) {
                {
                    std::unique_lock<std::mutex> lock(m_);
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
                    b = work_next_++;
                }
                Slot& s = slots_[std::size_t(b % slot_count_)];
                const int rows = rows_of(b);
                compositor.composite(s.layer.data(), base_.reader ? s.base.data() : nullptr, rows);
                rows_composited_ += rows;
                s.bilevel = !page_mixed_ && pack_bilevel(s.layer.data(), width_, rows, s.packed);
                if (!s.bilevel) {
                    page_mixed_ = true;
                    encode_rgba(deflater, s.layer.data(), rows, s.encoded);
                } else if (o_.format == OutputFormat::png) {
                    png_encode_bilevel_band(deflater, s.packed.data(), width_, rows, s.encoded);
                }
                {
                    std::lock_guard<std::mutex> lock(m_);
                    s.done_band = b;
                }
                cv_.notify_all();
            }
        });
    }

    void encode_rgba(Deflater& deflater, const std::uint8_t* bgra, int rows, EncodedBand& out) {
        if (o_.format == OutputFormat::png)
            png_encode_rgba_band(deflater, bgra, width_, rows, out);
        else
            tiff_encode_rgba_strip(deflater, bgra, width_, rows, out);
    }

    bool begin_output(bool bilevel) {
        std::string error;
        bool ok;
        if (o_.format == OutputFormat::png) {
            png_ = std::make_unique<PngWriter>(out_, width_, height_, bilevel, resolution_);
            ok = png_->begin(error);
        } else {
            tiff_ = std::make_unique<TiffWriter>(out_, width_, height_, resolution_);
            ok = tiff_->begin(bilevel, error);
        }
        if (!ok) fail(out_name_, "cannot write: " + error);
        return ok;
    }

    bool add_rgba(const EncodedBand& band) {
        std::string error;
        const bool ok =
            o_.format == OutputFormat::png ? png_->add(band, error) : tiff_->add_strip(band, error);
        if (!ok) fail(out_name_, "cannot write: " + error);
        return ok;
    }

    // The result so far was pure black and white and kept as bits; from here on it is RGBA,
    // so the bands kept as bits go out first, expanded.
    bool switch_to_rgba(Deflater& deflater) {
        if (!begin_output(false)) return false;
        std::vector<std::uint8_t> bgra(std::size_t(width_) * 4u * kTile);
        EncodedBand band;
        for (std::size_t j = 0; j < bitmap_.size(); ++j) {
            const int rows = rows_of(int(j));
            unpack_bilevel(bitmap_[j].data(), width_, rows, bgra.data());
            encode_rgba(deflater, bgra.data(), rows, band);
            if (!add_rgba(band)) return false;
            std::vector<std::uint8_t>().swap(bitmap_[j]);
            rows_written_ += rows;
        }
        bitmap_.clear();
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
                bitmap_.push_back(s.packed);
                if (o_.format == OutputFormat::png) bilevel_pieces_.push_back(s.encoded);
            } else {
                if (!mixed_ && !switch_to_rgba(deflater)) return;
                if (s.bilevel) {
                    // Composited before the page turned out mixed: expand it here.
                    bgra.resize(std::size_t(width_) * 4u * kTile);
                    unpack_bilevel(s.packed.data(), width_, rows, bgra.data());
                    EncodedBand band;
                    encode_rgba(deflater, bgra.data(), rows, band);
                    if (!add_rgba(band)) return;
                } else if (!add_rgba(s.encoded)) {
                    return;
                }
                rows_written_ += rows;
            }
            {
                std::lock_guard<std::mutex> lock(m_);
                write_next_ = b + 1;
            }
            cv_.notify_all();
        }
    }

    void finish_output() {
        std::string error;
        bool ok = true;
        if (!mixed_) {
            result_.bilevel = true;
            if (!begin_output(true)) return;
            for (std::size_t j = 0; ok && j < bitmap_.size(); ++j) {
                ok = o_.format == OutputFormat::png
                         ? png_->add(bilevel_pieces_[j], error)
                         : tiff_->add_bilevel_rows(bitmap_[j].data(), rows_of(int(j)), error);
                rows_written_ += rows_of(int(j));
            }
        }
        if (ok) ok = o_.format == OutputFormat::png ? png_->finish(error) : tiff_->finish(error);
        if (!ok) fail(out_name_, "cannot write: " + error);
    }

    void show_progress() {
        auto percent = [this](const std::atomic<long>& rows) {
            return int(rows.load() * 100 / std::max(1, height_));
        };
        std::unique_lock<std::mutex> lock(m_);
        for (;;) {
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
    const int width_, height_, bands_;

    int slot_count_ = 2;
    std::vector<Slot> slots_;
    std::mutex m_;
    std::condition_variable cv_;
    int layer_next_ = 0, base_next_ = 0, work_next_ = 0, write_next_ = 0;
    bool stop_ = false, finished_ = false;
    std::string failed_name_, error_;
    std::atomic<bool> page_mixed_{false};  // some band holds more than black and white
    std::atomic<long> rows_read_{0}, rows_composited_{0}, rows_written_{0};

    // The writer's own state.
    bool mixed_ = false;
    std::vector<std::vector<std::uint8_t>> bitmap_;
    std::vector<EncodedBand> bilevel_pieces_;
    std::unique_ptr<PngWriter> png_;
    std::unique_ptr<TiffWriter> tiff_;
};

}  // namespace

bool render(const dotw_host::PluginApi& plugin, const Input& layer, const Input& base,
            Resolution resolution, const RenderOptions& options, OutputFile& out,
            const std::string& out_name, RenderResult& result) {
    Run run(plugin, layer, base, resolution, options, out, out_name, result);
    return run.go();
}

}  // namespace preview
