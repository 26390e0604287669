#include "render/page_sinks.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "files/io.hpp"
#include "files/spool_file.hpp"
#include "files/threads.hpp"
#include "render/bilevel.hpp"
#include "render/contact_sheet.hpp"
#include "render/output_policy.hpp"

namespace preview {

void CompositeSink::start(int, int workers) {
    compositors_.clear();
    for (int i = 0; i < workers; ++i)
        compositors_.push_back(std::make_unique<BandCompositor>(plugin_, options_, width_));
}

void CompositeSink::work(int worker, const BandView& band) {
    compositors_[std::size_t(worker)]->composite(band.pixels, band.base, band.rows);
    if (bilevel_level_ >= 0) make_bilevel(band.pixels, width_, band.rows, bilevel_level_);
}

void ThumbnailSink::work(int, const BandView& band) {
    thumbnail_.add_rows(band.pixels, band.first_row, band.rows);
}

// Bands encoded while the page's form may still widen, each with its encodings: in memory up
// to a budget, then in a scratch file that vanishes with the process.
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

    // Copies the band's bytes (the caller's buffers are reused for the next band).
    void push(const std::vector<EncodedBand>& band) {
        std::vector<Held> parts;
        for (const EncodedBand& e : band) {
            Held h;
            h.adler = e.adler;
            h.raw_size = e.raw_size;
            h.size = e.bytes.size();
            if (in_memory_ + h.size <= budget_) {
                in_memory_ += h.size;
                h.bytes = e.bytes;
            } else {
                spill(e.bytes, h);
            }
            parts.push_back(std::move(h));
        }
        bands_.push_back(std::move(parts));
    }

    std::vector<EncodedBand> get(std::size_t i) const {
        std::vector<EncodedBand> band;
        for (const Held& h : bands_[i]) {
            EncodedBand e;
            e.adler = h.adler;
            e.raw_size = h.raw_size;
            if (h.offset < 0) {
                e.bytes = h.bytes;
            } else {
                e.bytes.resize(h.size);
                const ssize_t n = pread_all(fd_, e.bytes.data(), h.size, h.offset);
                if (n != ssize_t(h.size))
                    throw std::runtime_error(std::string("cannot read back a scratch file: ") +
                                             (n < 0 ? std::strerror(errno) : "it is shorter"));
            }
            band.push_back(std::move(e));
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
        if (!pwrite_all(fd_, bytes.data(), bytes.size(), end_))
            throw std::runtime_error(std::string("cannot write a scratch file: ") +
                                     std::strerror(errno));
        end_ += off_t(bytes.size());
    }

    void open_scratch() {
        // Beside the output where there is one (its file system has room for the picture),
        // else in TMPDIR; gone when the process ends however it ends.
        std::string error;
        fd_ = make_scratch_file(folder_, error).fd;
        if (fd_ < 0) throw std::runtime_error(error);
    }

    std::size_t budget_;
    std::string folder_;
    std::vector<std::vector<Held>> bands_;
    std::size_t in_memory_ = 0;
    int fd_ = -1;
    off_t end_ = 0;
};

EncodedPage::EncodedPage(int width, int height, std::vector<PageOutput> outputs,
                         std::size_t held_budget, std::string scratch_folder, Effort effort)
    : width_(width),
      height_(height),
      outputs_(std::move(outputs)),
      held_budget_(held_budget),
      scratch_folder_(std::move(scratch_folder)),
      effort_(effort),
      deflater_(effort),
      held_(std::make_unique<HeldBands>(held_budget_, scratch_folder_)) {
    for (PixelForm form : {PixelForm::bilevel, PixelForm::grey, PixelForm::rgb, PixelForm::rgba}) {
        Encodings& e = encodings_[int(form)];
        std::vector<std::string> names;
        for (std::size_t i = 0; i < outputs_.size(); ++i) {
            const std::string name = outputs_[i].codec->encoding(form);
            const auto at = std::find(names.begin(), names.end(), name);
            e.of_output.push_back(std::size_t(at - names.begin()));
            if (at == names.end()) {
                names.push_back(name);
                e.codec_of.push_back(i);
            }
        }
    }
}

EncodedPage::~EncodedPage() = default;

void EncodedPage::start(int slots, int workers) {
    slots_.assign(std::size_t(slots), Slot());
    deflaters_.clear();
    for (int i = 0; i < workers; ++i) deflaters_.push_back(std::make_unique<Deflater>(effort_));
}

void EncodedPage::encode(Deflater& deflater, PixelForm form, const std::uint8_t* bgra,
                         std::vector<std::uint8_t>& packed, int rows,
                         std::vector<EncodedBand>& out) const {
    if (form == PixelForm::bilevel) pack_bilevel(bgra, width_, rows, packed);
    const Band band{bgra, form == PixelForm::bilevel ? packed.data() : nullptr, rows};
    const Encodings& e = encodings_[int(form)];
    out.resize(e.codec_of.size());
    for (std::size_t k = 0; k < e.codec_of.size(); ++k)
        outputs_[e.codec_of[k]].codec->encode(deflater, form, band, out[k]);
}

void EncodedPage::work(int worker, const BandView& band) {
    Slot& s = slots_[std::size_t(band.slot)];
    s.form = band_form(band.pixels, width_, band.rows);
    // Encoded at once in the widest form seen so far: the writing thread then rarely has to
    // encode a band again.
    int seen = seen_form_.load();
    while (int(s.form) > seen && !seen_form_.compare_exchange_weak(seen, int(s.form))) {
    }
    s.encoded_as = widest(s.form, PixelForm(std::max(seen, int(s.form))));
    encode(*deflaters_[std::size_t(worker)], s.encoded_as, band.pixels, s.packed, band.rows,
           s.encoded);
}

void EncodedPage::begin_outputs() {
    for (PageOutput& o : outputs_) {
        std::string error;
        if (!o.assembler->begin(form_, error)) throw std::runtime_error("cannot write: " + error);
        const std::string note = o.assembler->note();
        if (!note.empty()) notes_ += (notes_.empty() ? "" : "; ") + note;
    }
}

void EncodedPage::put(const std::vector<EncodedBand>& encoded, int rows) {
    const Encodings& e = encodings_[int(form_)];
    for (std::size_t i = 0; i < outputs_.size(); ++i) {
        std::string error;
        if (!outputs_[i].assembler->add(encoded[e.of_output[i]], rows, error))
            throw std::runtime_error("cannot write: " + error);
    }
}

// A band needs a wider form than the bands before it: those are encoded again in it. Once the
// form is the widest, the outputs can be begun and every band goes out as it comes.
void EncodedPage::widen(PixelForm form) {
    const PixelForm from = form_;
    form_ = form;
    if (form == PixelForm::rgba) begin_outputs();
    auto again = std::make_unique<HeldBands>(held_budget_, scratch_folder_);
    const BandCodec& decoder = *outputs_[encodings_[int(from)].codec_of[0]].codec;
    std::vector<std::uint8_t> bgra(std::size_t(width_) * 4u * kTile), packed;
    std::vector<EncodedBand> encoded;
    for (std::size_t j = 0; j < held_->size(); ++j) {
        const int rows = kTile;  // every band before this one is whole
        if (!decoder.decode(from, held_->get(j)[0], rows, bgra.data()))
            throw std::runtime_error("a band kept for later does not decode");
        encode(deflater_, form, bgra.data(), packed, rows, encoded);
        if (form == PixelForm::rgba)
            put(encoded, rows);
        else
            again->push(encoded);
    }
    held_ = std::move(again);
    streaming_ = form == PixelForm::rgba;
}

void EncodedPage::take(const BandView& band) {
    Slot& s = slots_[std::size_t(band.slot)];
    if (s.form > form_) widen(s.form);
    // Encoded before the page turned out wider: again, from the pixels still here.
    if (s.encoded_as != form_) {
        encode(deflater_, form_, band.pixels, s.packed, band.rows, s.encoded);
        s.encoded_as = form_;
    }
    if (streaming_)
        put(s.encoded, band.rows);
    else
        held_->push(s.encoded);
}

void EncodedPage::finish() {
    if (!streaming_) {
        begin_outputs();
        for (std::size_t j = 0; j < held_->size(); ++j)
            put(held_->get(j), std::min(kTile, height_ - int(j) * kTile));
    }
    for (PageOutput& o : outputs_) {
        std::string error;
        if (!o.assembler->finish(error)) throw std::runtime_error("cannot write: " + error);
    }
}

ProgressSink::~ProgressSink() { end(false); }

void ProgressSink::start(int, int) {
    try {
        thread_ = start_thread({}, [this] { show(); });
    } catch (const std::exception&) {
        // No progress line then.
    }
}

void ProgressSink::end(bool) {
    {
        std::lock_guard<std::mutex> lock(m_);
        ended_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) {
        thread_.join();
        std::fputc('\n', stderr);
    }
}

void ProgressSink::show() {
    auto percent = [this](const std::atomic<long>& rows) {
        return int(rows.load() * 100 / std::max(1, height_));
    };
    std::unique_lock<std::mutex> lock(m_);
    for (;;) {
        const bool last = ended_;
        std::fprintf(stderr, "\rdotw-preview: reading %3d%%, compositing %3d%%, writing %3d%%",
                     percent(rows_read_), percent(rows_composited_), percent(rows_written_));
        if (last) return;
        const auto next = std::chrono::steady_clock::now() + std::chrono::milliseconds(250);
        cv_.wait_until(lock, next, [&] { return ended_; });
    }
}

}  // namespace preview
