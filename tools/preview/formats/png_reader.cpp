#include "formats/png_reader.hpp"

#include <png.h>
#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>

#include "files/memory_budget.hpp"
#include "formats/checksum.hpp"
#ifdef DOTW_HAVE_ISAL
#include "formats/png_idat.hpp"
#endif

namespace preview {

namespace {

// A chunk's data (an ICC profile, text, decompressed or not) may take this much at most, and
// libpng keeps this many ancillary chunks of a file; beyond them a chunk is skipped. These are
// the one limit that does not follow --max-memory upwards: no pixel is in such a chunk, so a
// larger budget has no use for a larger one (a smaller budget lowers the first).
constexpr png_alloc_size_t kMaxChunkMemory = png_alloc_size_t(16) << 20;
constexpr png_uint_32 kMaxCachedChunks = 256;

// What libpng's callbacks report back; plain data, as it lives across longjmp.
struct ReadState {
    Source* source = nullptr;
    unsigned long long bytes = 8;  // the signature was read before libpng started
    bool ended = false;            // the file ran out
    bool out_of_memory = false;
    std::size_t memory_budget = kDefaultMemoryBudget;
    char message[256] = {};
    unsigned char last_header[8] = {};  // of the last chunk libpng started
    // Bytes served before the file's (the made-up start of the file for reading its end).
    const unsigned char* prefix = nullptr;
    std::size_t prefix_size = 0;
};

void on_error(png_structp png, png_const_charp message) {
    auto* state = static_cast<ReadState*>(png_get_error_ptr(png));
    if (state->message[0] == '\0')
        std::snprintf(state->message, sizeof state->message, "%s", message);
    png_longjmp(png, 1);
}

void on_warning(png_structp, png_const_charp) {}

void read_data(png_structp png, png_bytep data, png_size_t length) {
    auto* state = static_cast<ReadState*>(png_get_io_ptr(png));
    std::size_t got = std::min(length, state->prefix_size);
    if (got) {
        std::memcpy(data, state->prefix, got);
        state->prefix += got;
        state->prefix_size -= got;
    }
    if (got < length) got += state->source->read(data + got, length - got);
    state->bytes += got;
    if (length == 8 && got == 8) std::memcpy(state->last_header, data, 8);  // a chunk's header
    if (got != length) {
        state->ended = true;
        const int failure = state->source->failure();
        png_error(png, failure ? std::strerror(failure) : "the file ends here");
    }
}

// libpng's own needs are rows (half a megabyte at most) and zlib's state; anything bigger is a
// chunk's claim (this libpng reads text and sPLT chunks whole, whatever their length says), so
// it is refused before it is made and libpng skips that chunk.
png_voidp allocate(png_structp png, png_alloc_size_t size) {
    auto* state = static_cast<ReadState*>(png_get_error_ptr(png));
    if (size > std::min<png_alloc_size_t>(kMaxChunkMemory, state->memory_budget)) return nullptr;
    void* p = std::malloc(size);
    if (!p) state->out_of_memory = true;
    return p;
}
void release(png_structp, png_voidp p) { std::free(p); }

// Each libpng step in its own function with only plain locals, so that its longjmp crosses no
// object with a destructor.
bool read_header(png_structp png, png_infop info) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_set_sig_bytes(png, 8);
    png_read_info(png, info);
    return true;
}

bool set_up_transforms(png_structp png, png_infop info, int* passes) {
    if (setjmp(png_jmpbuf(png))) return false;
    // Every form as 8-bit B, G, R, A: palettes, low depths and tRNS expanded, 16 bits scaled
    // to 8 (the samples keep their encoding), grey made colour, opaque alpha added.
    png_set_expand(png);
    png_set_scale_16(png);
    png_set_gray_to_rgb(png);
    png_set_bgr(png);
    png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
    *passes = png_set_interlace_handling(png);
    png_read_update_info(png, info);
    return true;
}

// Interlaced pictures keep the file's own packing: the passes are put together in stored rows
// (a 1-bit picture stays 1 bit a pixel), which become B, G, R, A a band at a time.
bool set_up_stored_rows(png_structp png, png_infop info, int* passes) {
    if (setjmp(png_jmpbuf(png))) return false;
    *passes = png_set_interlace_handling(png);
    png_read_update_info(png, info);
    return true;
}

// What a stored row needs to become B, G, R, A exactly as libpng's expansion above makes it.
struct StoredForm {
    int bit_depth = 8, colour_type = 0, channels = 1;
    png_color palette[256] = {};
    int palette_size = 0;
    png_byte palette_alpha[256];
    bool has_trns = false;
    png_color_16 trns{};
};

// libpng's own 16-to-8 scaling (png_set_scale_16), to the bit.
inline std::uint8_t scale_16(unsigned hi, unsigned lo) {
    const int tmp = int(hi);
    return std::uint8_t(tmp + (((int(lo) - tmp + 128) * 65535) >> 24));
}

void stored_row_to_bgra(const StoredForm& f, const std::uint8_t* raw, int width, std::uint8_t* out) {
    const int bd = f.bit_depth;
    const unsigned mask = (1u << (bd < 16 ? bd : 16)) - 1u;
    auto sample = [&](std::size_t i) -> unsigned {
        if (bd == 8) return raw[i];
        if (bd == 16) return (unsigned(raw[2 * i]) << 8) | raw[2 * i + 1];
        const std::size_t bit = i * std::size_t(bd);
        return (raw[bit >> 3] >> (8 - bd - int(bit & 7))) & mask;
    };
    auto to8 = [&](std::size_t i) -> std::uint8_t {
        if (bd == 16) return scale_16(raw[2 * i], raw[2 * i + 1]);
        if (bd == 8) return raw[i];
        return std::uint8_t(sample(i) * (255u / mask));
    };
    const std::size_t n = std::size_t(f.channels);
    for (std::size_t x = 0; x < std::size_t(width); ++x, out += 4) {
        const std::size_t i = x * n;
        std::uint8_t r, g, b, a = 255;
        switch (f.colour_type) {
            case PNG_COLOR_TYPE_PALETTE: {
                const unsigned k = sample(i);
                const png_color c = int(k) < f.palette_size ? f.palette[k] : png_color{0, 0, 0};
                r = c.red, g = c.green, b = c.blue;
                a = f.palette_alpha[k];
                break;
            }
            case PNG_COLOR_TYPE_GRAY:
                r = g = b = to8(i);
                if (f.has_trns && sample(i) == (f.trns.gray & mask)) a = 0;
                break;
            case PNG_COLOR_TYPE_GRAY_ALPHA:
                r = g = b = to8(i);
                a = to8(i + 1);
                break;
            case PNG_COLOR_TYPE_RGB:
                r = to8(i), g = to8(i + 1), b = to8(i + 2);
                if (f.has_trns && sample(i) == f.trns.red && sample(i + 1) == f.trns.green &&
                    sample(i + 2) == f.trns.blue)
                    a = 0;
                break;
            default:  // RGB with alpha
                r = to8(i), g = to8(i + 1), b = to8(i + 2);
                a = to8(i + 3);
                break;
        }
        out[0] = b, out[1] = g, out[2] = r, out[3] = a;
    }
}

#ifdef DOTW_HAVE_ISAL
// An 8-bit stored row of grey, grey and alpha, RGB or RGB and alpha, without tRNS, as B, G,
// R, A: what stored_row_to_bgra() makes of it, in loops the compiler can widen.
void plain_row_to_bgra(int colour_type, const std::uint8_t* __restrict row, int width,
                       std::uint8_t* __restrict out) {
    const std::size_t w = std::size_t(width);
    switch (colour_type) {
        case PNG_COLOR_TYPE_RGB_ALPHA:
            for (std::size_t x = 0; x < w; ++x) {
                out[4 * x] = row[4 * x + 2], out[4 * x + 1] = row[4 * x + 1];
                out[4 * x + 2] = row[4 * x], out[4 * x + 3] = row[4 * x + 3];
            }
            break;
        case PNG_COLOR_TYPE_RGB:
            for (std::size_t x = 0; x < w; ++x) {
                out[4 * x] = row[3 * x + 2], out[4 * x + 1] = row[3 * x + 1];
                out[4 * x + 2] = row[3 * x], out[4 * x + 3] = 255;
            }
            break;
        case PNG_COLOR_TYPE_GRAY_ALPHA:
            for (std::size_t x = 0; x < w; ++x) {
                out[4 * x] = out[4 * x + 1] = out[4 * x + 2] = row[2 * x];
                out[4 * x + 3] = row[2 * x + 1];
            }
            break;
        default:  // grey
            for (std::size_t x = 0; x < w; ++x) {
                out[4 * x] = out[4 * x + 1] = out[4 * x + 2] = row[x];
                out[4 * x + 3] = 255;
            }
            break;
    }
}
#endif

bool read_some_rows(png_structp png, png_bytep first, int rows, std::size_t row_bytes,
                    int* rows_read) {
    if (setjmp(png_jmpbuf(png))) return false;
    for (int y = 0; y < rows; ++y) {
        png_read_row(png, first + static_cast<std::size_t>(y) * row_bytes, nullptr);
        ++*rows_read;
    }
    return true;
}

bool read_to_end(png_structp png) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_read_end(png, nullptr);
    return true;
}

class PngReader final : public PictureReader {
   public:
    ~PngReader() override {
        if (whole_) ::munmap(whole_, whole_size_);
        png_destroy_read_struct(&png_, &info_, nullptr);
    }

    bool open(std::unique_ptr<Source> source, std::size_t memory_budget, PngDecoder decoder,
              std::string& error) {
        source_ = std::move(source);
        state_.source = source_.get();
        state_.memory_budget = memory_budget;
        // The signature, which told the file's kind, is passed over unread (read_header says
        // so to libpng).
        unsigned char signature[8];
        if (source_->read(signature, 8) != 8) {
            error = reason_text(Reason::pngNotPng);
            return false;
        }
        png_ = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, &state_, on_error, on_warning,
                                        &state_, allocate, release);
        if (png_) info_ = png_create_info_struct(png_);
        if (!png_ || !info_) {
            error = reason_text(Reason::outOfMemory);
            return false;
        }
        png_set_read_fn(png_, &state_, read_data);
        // What a chunk may make libpng allocate: the side limit, a chunk's data (or its text
        // decompressed) and how many ancillary chunks it keeps. A chunk over the limit is
        // skipped as the harmless extra it is; the file still has to hold its bytes.
        png_set_user_limits(png_, kMaxSide, kMaxSide);
        png_set_chunk_malloc_max(png_, std::min<png_alloc_size_t>(kMaxChunkMemory, memory_budget));
        png_set_chunk_cache_max(png_, kMaxCachedChunks);
        const bool header_read = read_header(png_, info_);
        const png_uint_32 w = png_get_image_width(png_, info_);
        const png_uint_32 h = png_get_image_height(png_, info_);
        if (!header_read && !(w > kMaxSide || h > kMaxSide)) {
            error = describe_failure(0);
            return false;
        }
        if (w > kMaxSide || h > kMaxSide) {
            error =
                reason_text(Reason::pngTooLarge, {{"width", w}, {"height", h}, {"most", kMaxSide}});
            return false;
        }
        width_ = static_cast<int>(w);
        height_ = static_cast<int>(h);
        png_uint_32 xres = 0, yres = 0;
        int unit = 0;
        if (png_get_pHYs(png_, info_, &xres, &yres, &unit) && unit == PNG_RESOLUTION_METER &&
            xres > 0 && yres > 0) {
            // Pixels per metre cannot say 350 dpi exactly; a whole number this close is meant.
            auto dpi = [](png_uint_32 ppm) {
                const double d = ppm * 0.0254;
                return std::fabs(d - std::round(d)) < 0.02 ? std::round(d) : d;
            };
            resolution_.x_dpi = dpi(xres);
            resolution_.y_dpi = dpi(yres);
        }
        if (png_get_interlace_type(png_, info_) != PNG_INTERLACE_NONE) return open_interlaced(error);
#ifdef DOTW_HAVE_ISAL
        // 8-bit pictures: the picture data through the tool's own reader. libpng has just read
        // the first IDAT chunk's header, and the file stands at its data.
        if (decoder == PngDecoder::fastest && png_get_bit_depth(png_, info_) == 8 &&
            std::memcmp(state_.last_header + 4, "IDAT", 4) == 0) {
            take_stored_form();
            const std::uint32_t length = png_get_uint_32(state_.last_header);
            const std::size_t samples = std::size_t(w) * std::size_t(form_.channels);
            idat_ = std::make_unique<PngIdat>(*source_, length, samples, form_.channels,
                                              height_);
            return true;
        }
#else
        (void)decoder;
#endif
        if (!set_up_transforms(png_, info_, &passes_)) {
            error = describe_failure(0);
            return false;
        }
        if (png_get_rowbytes(png_, info_) != std::size_t(w) * 4u) {
            error = reason_text(Reason::pixelLayout);
            return false;
        }
        return true;
    }

    // The stored form's palette and transparency, for turning stored rows into B, G, R, A.
    void take_stored_form() {
        form_.bit_depth = png_get_bit_depth(png_, info_);
        form_.colour_type = png_get_color_type(png_, info_);
        form_.channels = png_get_channels(png_, info_);
        std::fill(std::begin(form_.palette_alpha), std::end(form_.palette_alpha), png_byte(255));
        png_colorp palette = nullptr;
        int palette_size = 0;
        if (png_get_PLTE(png_, info_, &palette, &palette_size) && palette) {
            form_.palette_size = std::min(palette_size, 256);
            std::copy(palette, palette + form_.palette_size, form_.palette);
        }
        png_bytep alpha = nullptr;
        int alpha_count = 0;
        png_color_16p colour = nullptr;
        if (png_get_tRNS(png_, info_, &alpha, &alpha_count, &colour)) {
            if (form_.colour_type == PNG_COLOR_TYPE_PALETTE && alpha)
                std::copy(alpha, alpha + std::min(alpha_count, 256), form_.palette_alpha);
            else if (colour && !(form_.colour_type & PNG_COLOR_MASK_ALPHA)) {
                form_.has_trns = true;
                form_.trns = *colour;
            }
        }
    }

    bool open_interlaced(std::string& error) {
        take_stored_form();
        if (!set_up_stored_rows(png_, info_, &passes_)) {
            error = describe_failure(0);
            return false;
        }
        stored_row_bytes_ = png_get_rowbytes(png_, info_);
        const unsigned long long whole =
            static_cast<unsigned long long>(stored_row_bytes_) * static_cast<unsigned>(height_);
        if (whole > state_.memory_budget) {
            error = reason_text(Reason::pngInterlacedOverBudget,
                                {{"width", width_},
                                 {"height", height_},
                                 {"bits", form_.bit_depth * form_.channels},
                                 {"need", size_text(whole)},
                                 {"budget", size_text(state_.memory_budget)}});
            return false;
        }
        return true;
    }

    bool read_rows(std::uint8_t* bgra, int rows, std::size_t row_bytes,
                   std::string& error) override {
#ifdef DOTW_HAVE_ISAL
        if (idat_) return read_own_rows(bgra, rows, row_bytes, error);
#endif
        if (passes_ == 1) {
            if (!read_some_rows(png_, bgra, rows, row_bytes, &rows_read_)) {
                error = describe_failure(rows_read_);
                return false;
            }
            return true;
        }
        // Interlaced: each pass spreads over the whole picture, so the passes are put
        // together first, in the file's packing. The memory is reserved, not committed: a file
        // that holds less than it claims touches only the pages of what it holds.
        if (!whole_) {
            whole_size_ = stored_row_bytes_ * std::size_t(height_);
            if (whole_size_ == 0) whole_size_ = 1;
            void* p = ::mmap(nullptr, whole_size_, PROT_READ | PROT_WRITE,
                             MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
            if (p == MAP_FAILED) {
                error =
                    reason_text(Reason::pngInterlacedNoMemory, {{"size", size_text(whole_size_)}});
                return false;
            }
            whole_ = static_cast<std::uint8_t*>(p);
            for (int pass = 0; pass < passes_; ++pass) {
                int done = 0;
                if (!read_some_rows(png_, whole_, height_, stored_row_bytes_, &done)) {
                    error = describe_failure(-1);
                    return false;
                }
            }
        }
        for (int y = 0; y < rows; ++y)
            stored_row_to_bgra(form_, whole_ + std::size_t(next_row_ + y) * stored_row_bytes_,
                               width_, bgra + std::size_t(y) * row_bytes);
        next_row_ += rows;
        return true;
    }

    bool finish(std::string&, std::string& warning) override {
        // The picture data is complete and checked; what follows it (the end chunk, text)
        // cannot change a pixel, so trouble there is worth a word, not the run.
#ifdef DOTW_HAVE_ISAL
        if (idat_) {
            read_own_end(warning);
            return true;
        }
#endif
        if (!read_to_end(png_)) {
            warning = state_.ended
                          ? reason_text(Reason::pngNoEnd)
                          : reason_text(Reason::afterPictureData, {{"detail", state_.message}});
        }
        return true;
    }

   private:
#ifdef DOTW_HAVE_ISAL
    bool read_own_rows(std::uint8_t* bgra, int rows, std::size_t row_bytes, std::string& error) {
        std::uint8_t* out = bgra;
        const int width = width_;
        const StoredForm& f = form_;
        const bool plain = !f.has_trns && f.colour_type != PNG_COLOR_TYPE_PALETTE;
        const bool ok = idat_->read(rows, [&](const std::uint8_t* row) {
            if (plain)
                plain_row_to_bgra(f.colour_type, row, width, out);
            else
                stored_row_to_bgra(f, row, width, out);
            out += row_bytes;
        });
        state_.bytes += idat_->bytes_read() - idat_bytes_;
        idat_bytes_ = idat_->bytes_read();
        if (ok) return true;
        switch (idat_->failure()) {
            case PngIdat::Failure::ended:
                state_.ended = true;
                break;
            case PngIdat::Failure::short_data:
                std::snprintf(state_.message, sizeof state_.message, "Not enough image data");
                break;
            default:
                std::snprintf(state_.message, sizeof state_.message, "%s", idat_->message().c_str());
                break;
        }
        error = describe_failure(idat_->rows_read());
        return false;
    }

    // What follows the picture data, read by libpng as it reads it after its own: a new reader
    // is given a made-up start (a 1 x 1 header of the same colour type, a palette if it needs
    // one, the data of its one row) and then the rest of the file.
    void read_own_end(std::string& warning) {
        const int ct = form_.colour_type;
        std::string start;  // read_header() takes the signature as read
        auto add_chunk = [&](const char* type, const std::string& data) {
            auto put32 = [&](std::uint32_t v) {
                for (int shift = 24; shift >= 0; shift -= 8) start += char((v >> shift) & 0xFF);
            };
            put32(std::uint32_t(data.size()));
            const std::string body = std::string(type, 4) + data;
            start += body;
            put32(crc32_of(kCrc32Start, reinterpret_cast<const std::uint8_t*>(body.data()),
                           body.size()));
        };
        std::string ihdr("\0\0\0\1\0\0\0\1", 8);
        ihdr += char(8);
        ihdr += char(ct);
        ihdr += std::string(3, '\0');
        add_chunk("IHDR", ihdr);
        if (ct == PNG_COLOR_TYPE_PALETTE) add_chunk("PLTE", std::string(3, '\0'));
        // A stored block of the row's filter byte and zero samples, and its Adler-32.
        const std::size_t row = 1 + std::size_t(form_.channels);
        std::string idat("\x78\x01\x01", 3);
        idat += char(row);
        idat += '\0';
        idat += char(~row & 0xFF);
        idat += '\xFF';
        idat += std::string(row, '\0');
        const std::uint32_t adler = std::uint32_t(row) << 16 | 1u;
        for (int shift = 24; shift >= 0; shift -= 8) idat += char((adler >> shift) & 0xFF);
        add_chunk("IDAT", idat);

        ReadState tail;
        tail.source = state_.source;
        tail.memory_budget = state_.memory_budget;
        tail.prefix = reinterpret_cast<const unsigned char*>(start.data());
        tail.prefix_size = start.size();
        png_structp png = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, &tail, on_error,
                                                   on_warning, &tail, allocate, release);
        png_infop info = png ? png_create_info_struct(png) : nullptr;
        if (!png || !info) {
            png_destroy_read_struct(&png, &info, nullptr);
            warning = reason_text(Reason::afterPictureData, {{ "detail", "out of memory" }});
            return;
        }
        png_set_read_fn(png, &tail, read_data);
        png_set_user_limits(png, kMaxSide, kMaxSide);
        png_set_chunk_malloc_max(png, std::min<png_alloc_size_t>(kMaxChunkMemory, tail.memory_budget));
        png_set_chunk_cache_max(png, kMaxCachedChunks);
        std::uint8_t samples[8];
        int done = 0;
        const bool ok = read_header(png, info) && read_some_rows(png, samples, 1, 8, &done) &&
                        read_to_end(png);
        if (!ok)
            warning = tail.ended ? reason_text(Reason::pngNoEnd)
                                 : reason_text(Reason::afterPictureData,
                                               {{ "detail",
                                                  tail.message }});
        png_destroy_read_struct(&png, &info, nullptr);
    }

    std::unique_ptr<PngIdat> idat_;
    unsigned long long idat_bytes_ = 0;
#endif

    std::string describe_failure(int rows_read) const {
        if (state_.out_of_memory) return reason_text(Reason::outOfMemoryDecoding);
        if (state_.ended)
            return truncated_text(rows_read, width_, height_, state_.bytes,
                                  Reason::truncatedLastPass);
        if (std::strcmp(state_.message, "Not enough image data") == 0)
            return reason_text(
                Reason::holdsLess,
                {{"rows", std::max(rows_read, 0)}, {"height", height_}, {"width", width_}});
        if (!state_.message[0]) return reason_text(Reason::pngUnread);
        return reason_text(Reason::pngDamaged, {{"detail", state_.message}});
    }

    std::unique_ptr<Source> source_;
    ReadState state_;
    png_structp png_ = nullptr;
    png_infop info_ = nullptr;
    int passes_ = 1;
    int rows_read_ = 0;
    int next_row_ = 0;
    std::uint8_t* whole_ = nullptr;
    std::size_t whole_size_ = 0;
    StoredForm form_;
    std::size_t stored_row_bytes_ = 0;
};

}  // namespace

bool is_png(const unsigned char* head, std::size_t size) {
    static const unsigned char signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    return size >= 8 && std::memcmp(head, signature, 8) == 0;
}

// The caller names the file in its messages, so the reader does not keep the name.
std::unique_ptr<PictureReader> open_png(std::unique_ptr<Source> source, const ReadOptions& options,
                                        std::string& error, PngDecoder decoder) {
    auto reader = std::make_unique<PngReader>();
    if (!reader->open(std::move(source), options.memory_budget, decoder, error)) return nullptr;
    return reader;
}

}  // namespace preview
