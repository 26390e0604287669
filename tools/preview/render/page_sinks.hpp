// The links of a page's chain (band_scheduler.hpp), in the order the pipeline puts them:
// compositing the layer over the base, the contact sheet's thumbnail, the page's encodings
// (widening the page's form, the held bands, and the page's outputs: the format's assembler
// and the PDF's page), and the progress line.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "formats/band_codec.hpp"
#include "formats/deflater.hpp"
#include "render/band_scheduler.hpp"
#include "render/compositor.hpp"
#include "plugin_host.hpp"

namespace preview {

class Thumbnail;

// The layer over the base, in the band's pixels; then, for --bilevel, black or white.
class CompositeSink final : public BandSink {
   public:
    CompositeSink(const dotw_host::PluginApi& plugin, const CompositeOptions& options, int width,
                  int bilevel_level)
        : plugin_(plugin), options_(options), width_(width), bilevel_level_(bilevel_level) {}
    void start(int slots, int workers) override;
    void work(int worker, const BandView& band) override;

   private:
    const dotw_host::PluginApi& plugin_;
    CompositeOptions options_;
    int width_;
    int bilevel_level_;
    std::vector<std::unique_ptr<BandCompositor>> compositors_;  // one a worker
};

// The page's rows into its thumbnail on the contact sheet (in any order: it sums them).
class ThumbnailSink final : public BandSink {
   public:
    explicit ThumbnailSink(Thumbnail& thumbnail) : thumbnail_(thumbnail) {}
    void work(int, const BandView& band) override;

   private:
    Thumbnail& thumbnail_;
};

// One place the page goes: a file of its format, or a page of the book's PDF.
struct PageOutput {
    std::unique_ptr<BandCodec> codec;
    std::unique_ptr<FileAssembler> assembler;
};

class HeldBands;

// The page encoded, in the narrowest form that holds all its pixels (output_policy.hpp), for
// each of its outputs. On the workers each band is encoded at once in the widest form seen so
// far, once for each different encoding the outputs take (a PNG file and a PDF page share
// theirs). On the writing thread, in order: a band wider than those before widens the page,
// whose held bands are encoded again; until the page is RGBA, the bands wait (in memory up to
// a bound, then in a scratch file) and the outputs are begun when the form is known.
class EncodedPage final : public BandSink {
   public:
    // `effort`: how hard every deflater of the page compresses its bands (--effort).
    EncodedPage(int width, int height, std::vector<PageOutput> outputs, std::size_t held_budget,
                std::string scratch_folder, Effort effort);
    ~EncodedPage() override;

    void start(int slots, int workers) override;
    void work(int worker, const BandView& band) override;
    void take(const BandView& band) override;
    void finish() override;

    PixelForm form() const { return form_; }
    // The outputs' words about their choices, "; " between them; empty for none.
    const std::string& notes() const { return notes_; }

   private:
    // The different encodings of a form: which codec makes each, and which each output takes.
    struct Encodings {
        std::vector<std::size_t> codec_of;   // per encoding: an output whose codec makes it
        std::vector<std::size_t> of_output;  // per output: its encoding
    };
    struct Slot {
        PixelForm form = PixelForm::bilevel;     // the narrowest form that holds the band
        PixelForm encoded_as = PixelForm::rgba;  // the form `encoded` is in
        std::vector<std::uint8_t> packed;        // the band as bits, when it is bilevel
        std::vector<EncodedBand> encoded;        // one per encoding of `encoded_as`
    };

    void encode(Deflater& deflater, PixelForm form, const std::uint8_t* bgra,
                std::vector<std::uint8_t>& packed, int rows, std::vector<EncodedBand>& out) const;
    void widen(PixelForm form);
    void begin_outputs();
    void put(const std::vector<EncodedBand>& encoded, int rows);

    int width_, height_;
    std::vector<PageOutput> outputs_;
    Encodings encodings_[4];  // by PixelForm
    std::size_t held_budget_;
    std::string scratch_folder_;
    Effort effort_;
    std::vector<Slot> slots_;
    std::vector<std::unique_ptr<Deflater>> deflaters_;  // one a worker
    std::atomic<int> seen_form_{int(PixelForm::bilevel)};  // the widest band worked so far

    // The writing thread's own: the page's form so far, whether the outputs are begun.
    PixelForm form_ = PixelForm::bilevel;
    bool streaming_ = false;
    Deflater deflater_;
    std::unique_ptr<HeldBands> held_;
    std::string notes_;
};

// The progress line on standard error: reading, compositing and writing, four times a second.
class ProgressSink final : public BandSink {
   public:
    explicit ProgressSink(int height) : height_(height) {}
    ~ProgressSink() override;
    void start(int, int) override;
    void read(int, int rows) override { rows_read_ += rows; }
    void work(int, const BandView& band) override { rows_composited_ += band.rows; }
    void take(const BandView& band) override { rows_written_ += band.rows; }
    void end(bool) override;

   private:
    void show();
    int height_;
    std::atomic<long> rows_read_{0}, rows_composited_{0}, rows_written_{0};
    std::mutex m_;
    std::condition_variable cv_;
    bool ended_ = false;
    std::thread thread_;
};

}  // namespace preview
