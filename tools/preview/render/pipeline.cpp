#include "render/pipeline.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

#include "formats/band_writer.hpp"
#include "formats/deflater.hpp"
#include "formats/paired_writer.hpp"
#include "formats/pdf_writer.hpp"
#include "render/bilevel.hpp"
#include "render/contact_sheet.hpp"
#include "files/output_file.hpp"
#include "render/output_policy.hpp"

namespace preview {

namespace {

struct Slot {
    std::vector<std::uint8_t> layer;  // the layer's rows, then the result's
    std::vector<std::uint8_t> base;
    int done_band = -1;
    PixelForm form = PixelForm::bilevel;     // the narrowest form that holds the band
    PixelForm encoded_as = PixelForm::rgba;  // the form `encoded` is in
    std::vector<std::uint8_t> packed;        // the band as bits, when it is bilevel
    EncodedBand encoded;
};

// Bands encoded while the page's form may still widen: in memory up to a budget, then in a
// scratch file that vanishes with the process.
class HeldBands {
   public:
    HeldBands(std::size_t budget, std::string folder)
        : budget_(budget), folder_(std::move(folder)) {}
    HeldBands(const HeldBands&) = delete;
    HeldBands& operator=(const HeldBands&) = delete;
    ~HeldBands() {
        if (fd_ >= 0) ::close(fd_);
    }

    std::size_t size() const { return bands_.size(); }

    // Copies the band's bytes (the caller's buffer is reused for the next band).
    void push(const EncodedBand& band) {
        Held h;
        h.adler = band.adler;
        h.raw_size = band.raw_size;
        h.size = band.bytes.size();
        if (in_memory_ + h.size <= budget_) {
            in_memory_ += h.size;
            h.bytes = band.bytes;
        } else {
            spill(band.bytes, h);
        }
        bands_.push_back(std::move(h));
    }

    EncodedBand get(std::size_t i) const {
        const Held& h = bands_[i];
        EncodedBand band;
        band.adler = h.adler;
        band.raw_size = h.raw_size;
        if (h.offset < 0) {
            band.bytes = h.bytes;
            return band;
        }
        band.bytes.resize(h.size);
        std::size_t got = 0;
        while (got < h.size) {
            const ssize_t n =
                ::pread(fd_, band.bytes.data() + got, h.size - got, h.offset + off_t(got));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0)
                throw std::runtime_error(std::string("cannot read back a scratch file: ") +
                                         (n < 0 ? std::strerror(errno) : "it is shorter"));
            got += std::size_t(n);
        }
        return band;
    }

   private:
    struct Held {
        std::vector<std::uint8_t> bytes;
        off_t offset = -1;  // in the scratch file, or -1: in `bytes`
        std::size_t size = 0;
        std::uint32_t adler = 1;
        std::size_t raw_size = 0;
    };

    void spill(const std::vector<std::uint8_t>& bytes, Held& h) {
        if (fd_ < 0) open_scratch();
        h.offset = end_;
        std::size_t put = 0;
        while (put < bytes.size()) {
            const ssize_t n = ::pwrite(fd_, bytes.data() + put, bytes.size() - put, end_);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0)
                throw std::runtime_error(std::string("cannot write a scratch file: ") +
                                         std::strerror(errno));
            put += std::size_t(n);
            end_ += off_t(n);
        }
    }

    void open_scratch() {
        // Beside the output where there is one (its file system has room for the picture),
        // else in TMPDIR; an unnamed file, gone when the process ends however it ends.
        std::vector<std::string> folders;
        if (!folder_.empty()) folders.push_back(folder_);
        const char* tmp = std::getenv("TMPDIR");
        folders.push_back(tmp && *tmp ? tmp : "/tmp");
        int e = 0;
        for (const std::string& f : folders) {
            fd_ = ::open(f.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
            if (fd_ >= 0) return;
            e = errno;
        }
        throw std::runtime_error("cannot make a scratch file in " + folders.back() + ": " +
                                 std::strerror(e));
    }

    std::size_t budget_;
    std::string folder_;
    std::vector<Held> bands_;
    std::size_t in_memory_ = 0;
    int fd_ = -1;
    off_t end_ = 0;
};

class Run {
   public:
    Run(const dotw_host::PluginApi& plugin, const Input& layer, const Input& base,
        Resolution resolution, const RenderOptions& options, OutputFile& out,
        const std::string& out_name, RenderResult& result)
        : plugin_(plugin),
          layer_(layer),
          base_(base),
          o_(options),
          out_name_(out_name),
          result_(result),
          width_(layer.reader->width()),
          height_(layer.reader->height()),
          bands_((height_ + kTile - 1) / kTile),
          scratch_folder_(out.folder()),
          held_(std::make_unique<HeldBands>(options.held_budget, scratch_folder_)) {
        PageLayout page;
        page.width = width_;
        page.height = height_;
        page.resolution = resolution;
        page.compression = options.compression;
        if (options.page_file)
            writer_ = options.format == OutputFormat::png ? make_png_writer(out, page)
                                                          : make_tiff_writer(out, page);
        if (options.pdf) {
            auto pdf = make_pdf_page_writer(*options.pdf, options.pdf_page, page);
            writer_ = writer_ ? make_paired_writer(std::move(writer_), std::move(pdf),
                                                   options.format == OutputFormat::png)
                              : std::move(pdf);
        }
    }

    bool go() {
        const std::size_t band_bytes = std::size_t(width_) * 4u * kTile;
        const std::size_t per_slot = band_bytes * (base_.reader ? 2u : 1u) + band_bytes / 2u;
        slot_count_ = int(
            std::clamp<std::size_t>(o_.band_budget / per_slot, 2, std::size_t(o_.threads) + 2u));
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

        std::vector<std::thread> threads;
        std::thread progress;
        {
            // The threads never take the cleanup signals: the handler runs on the main thread.
            const CleanupSignalsBlocked blocked;
            // The readers and one worker are needed; more workers only make it faster, so a
            // thread the system will not start (a limit on threads or address space) leaves
            // the run with those it has. The bytes do not depend on how many there are.
            bool started = true;
            try {
                threads.emplace_back([this] { read_input(layer_, layer_next_, true); });
                if (base_.reader)
                    threads.emplace_back([this] { read_input(base_, base_next_, false); });
                threads.emplace_back([this] { work(); });
            } catch (const std::exception& e) {
                started = false;
                fail(out_name_, std::string("cannot start threads: ") + e.what());
            }
            int workers = 1;
            if (started) {
                try {
                    for (; workers < o_.threads; ++workers)
                        threads.emplace_back([this] { work(); });
                } catch (const std::exception& e) {
                    result_.notes += "composited with " + std::to_string(workers) + " of " +
                                     std::to_string(o_.threads) +
                                     " threads: the system would start no more (" + e.what() +
                                     ")\n";
                }
                try {
                    if (o_.progress) progress = std::thread([this] { show_progress(); });
                } catch (const std::exception&) {
                    // No progress line then.
                }
            }
        }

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
            Deflater deflater(o_.effort);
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
                if (o_.band_hook) o_.band_hook(b, false);
                Slot& s = slots_[std::size_t(b % slot_count_)];
                const int rows = rows_of(b);
                compositor.composite(s.layer.data(), base_.reader ? s.base.data() : nullptr, rows);
                if (o_.bilevel_level >= 0) make_bilevel(s.layer.data(), width_, rows, o_.bilevel_level);
                if (o_.thumbnail) o_.thumbnail->add_rows(s.layer.data(), b * kTile, rows);
                rows_composited_ += rows;
                s.form = band_form(s.layer.data(), width_, rows);
                // Encoded at once in the widest form seen so far: the writer then rarely has
                // to encode a band again.
                int seen = seen_form_.load();
                while (int(s.form) > seen && !seen_form_.compare_exchange_weak(seen, int(s.form))) {
                }
                s.encoded_as = widest(s.form, PixelForm(std::max(seen, int(s.form))));
                encode_slot(deflater, s, s.encoded_as, rows);
                {
                    std::lock_guard<std::mutex> lock(m_);
                    s.done_band = b;
                }
                cv_.notify_all();
                if (o_.band_hook) o_.band_hook(b, true);
            }
        });
    }

    void encode_slot(Deflater& deflater, Slot& s, PixelForm form, int rows) {
        if (form == PixelForm::bilevel) pack_bilevel(s.layer.data(), width_, rows, s.packed);
        const Band band{s.layer.data(), form == PixelForm::bilevel ? s.packed.data() : nullptr,
                        rows};
        writer_->encode(deflater, form, band, s.encoded);
    }

    bool add(const EncodedBand& encoded, int rows) {
        std::string error;
        const bool ok = writer_->add(encoded, rows, error);
        if (!ok) fail(out_name_, "cannot write: " + error);
        return ok;
    }

    bool begin_output() {
        std::string error;
        const bool ok = writer_->begin(form_, error);
        if (!ok) fail(out_name_, "cannot write: " + error);
        const std::string note = writer_->note();
        if (ok && !note.empty()) {
            std::lock_guard<std::mutex> lock(m_);
            result_.warnings += out_name_ + ": " + note + "\n";
        }
        return ok;
    }

    // A band needs a wider form than the bands before it: those are encoded again in it. Once
    // the form is the widest, the file can be begun and every band goes out as it comes.
    bool widen(PixelForm form, Deflater& deflater) {
        const PixelForm from = form_;
        form_ = form;
        if (form == PixelForm::rgba && !begin_output()) return false;
        auto again = std::make_unique<HeldBands>(o_.held_budget, scratch_folder_);
        std::vector<std::uint8_t> bgra(std::size_t(width_) * 4u * kTile);
        for (std::size_t j = 0; j < held_->size(); ++j) {
            const int rows = rows_of(int(j));
            if (!writer_->decode(from, held_->get(j), rows, bgra.data()))
                throw std::runtime_error("a band kept for later does not decode");
            EncodedBand band;
            writer_->encode(deflater, form, Band{bgra.data(), nullptr, rows}, band);
            if (form == PixelForm::rgba) {
                if (!add(band, rows)) return false;
            } else {
                again->push(band);
            }
        }
        held_ = std::move(again);
        streaming_ = form == PixelForm::rgba;
        return true;
    }

    void write_all() {
        Deflater deflater(o_.effort);
        for (int b = 0; b < bands_; ++b) {
            Slot& s = slots_[std::size_t(b % slot_count_)];
            {
                std::unique_lock<std::mutex> lock(m_);
                cv_.wait(lock, [&] { return stop_ || s.done_band == b; });
                if (stop_) return;
            }
            const int rows = rows_of(b);
            if (s.form > form_ && !widen(s.form, deflater)) return;
            // Encoded before the page turned out wider: again, from the pixels still here.
            if (s.encoded_as != form_) encode_slot(deflater, s, form_, rows);
            if (streaming_) {
                if (!add(s.encoded, rows)) return;
            } else {
                held_->push(s.encoded);
            }
            rows_written_ += rows;
            {
                std::lock_guard<std::mutex> lock(m_);
                write_next_ = b + 1;
            }
            cv_.notify_all();
        }
    }

    void finish_output() {
        if (!streaming_) {
            if (!begin_output()) return;
            for (std::size_t j = 0; j < held_->size(); ++j)
                if (!add(held_->get(j), rows_of(int(j)))) return;
        }
        std::string error;
        if (!writer_->finish(error)) {
            fail(out_name_, "cannot write: " + error);
            return;
        }
        result_.form = form_;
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
    const RenderOptions& o_;
    const std::string& out_name_;
    RenderResult& result_;
    const int width_, height_, bands_;
    std::unique_ptr<BandWriter> writer_;

    int slot_count_ = 2;
    std::vector<Slot> slots_;
    std::mutex m_;
    std::condition_variable cv_;
    int layer_next_ = 0, base_next_ = 0, work_next_ = 0, write_next_ = 0;
    bool stop_ = false, finished_ = false;
    std::string failed_name_, error_;
    std::atomic<int> seen_form_{int(PixelForm::bilevel)};  // the widest band composited so far
    std::atomic<long> rows_read_{0}, rows_composited_{0}, rows_written_{0};

    // The writing thread's own state: the page's form so far, and whether the file is begun.
    PixelForm form_ = PixelForm::bilevel;
    bool streaming_ = false;
    std::string scratch_folder_;
    std::unique_ptr<HeldBands> held_;
};

}  // namespace

bool render(const dotw_host::PluginApi& plugin, const Input& layer, const Input& base,
            Resolution resolution, const RenderOptions& options, OutputFile& out,
            const std::string& out_name, RenderResult& result) {
    Run run(plugin, layer, base, resolution, options, out, out_name, result);
    return run.go();
}

}  // namespace preview
