#include "png_io.hpp"

#include <png.h>
#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>

#include "output_file.hpp"

namespace preview {

namespace {

// What libpng's callbacks report back; plain data, as it lives across longjmp.
struct ReadState {
    std::FILE* file = nullptr;
    unsigned long long bytes = 8;  // the signature was read before libpng started
    bool ended = false;            // the file ran out
    bool out_of_memory = false;
    char message[256] = {};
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
    const std::size_t got = std::fread(data, 1, length, state->file);
    state->bytes += got;
    if (got != length) {
        state->ended = true;
        png_error(png, std::ferror(state->file) ? std::strerror(errno) : "the file ends here");
    }
}

png_voidp allocate(png_structp png, png_alloc_size_t size) {
    void* p = std::malloc(size);
    if (!p) static_cast<ReadState*>(png_get_error_ptr(png))->out_of_memory = true;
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
        if (state_.file) std::fclose(state_.file);
    }

    bool open(std::FILE* file, std::string& error) {
        state_.file = file;
        png_ = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, &state_, on_error, on_warning,
                                        &state_, allocate, release);
        if (png_) info_ = png_create_info_struct(png_);
        if (!png_ || !info_) {
            error = "out of memory";
            return false;
        }
        png_set_read_fn(png_, &state_, read_data);
        if (!read_header(png_, info_)) {
            error = describe_failure(0);
            return false;
        }
        const png_uint_32 w = png_get_image_width(png_, info_);
        const png_uint_32 h = png_get_image_height(png_, info_);
        if (w > kMaxSide || h > kMaxSide) {
            error = "is " + std::to_string(w) + "x" + std::to_string(h) +
                    " pixels; the most this tool takes is " + std::to_string(kMaxSide) +
                    " on a side";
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
        if (!set_up_transforms(png_, info_, &passes_)) {
            error = describe_failure(0);
            return false;
        }
        if (png_get_rowbytes(png_, info_) != std::size_t(w) * 4u) {
            error = "unexpected pixel layout after conversion";
            return false;
        }
        return true;
    }

    bool read_rows(std::uint8_t* bgra, int rows, std::size_t row_bytes,
                   std::string& error) override {
        if (passes_ == 1) {
            if (!read_some_rows(png_, bgra, rows, row_bytes, &rows_read_)) {
                error = describe_failure(rows_read_);
                return false;
            }
            return true;
        }
        // Interlaced: each pass spreads over the whole picture, so it is decoded whole first.
        // The memory is reserved, not committed: a file that holds less than it claims touches
        // only the pages of what it holds.
        if (!whole_) {
            const std::size_t row = std::size_t(width_) * 4u;
            whole_size_ = row * std::size_t(height_);
            if (whole_size_ == 0) whole_size_ = 1;
            void* p = ::mmap(nullptr, whole_size_, PROT_READ | PROT_WRITE,
                             MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
            if (p == MAP_FAILED) {
                error = "not enough memory to decode this interlaced picture (" +
                        std::to_string(whole_size_ >> 20) + " MB); save it without interlacing";
                return false;
            }
            whole_ = static_cast<std::uint8_t*>(p);
            for (int pass = 0; pass < passes_; ++pass) {
                int done = 0;
                if (!read_some_rows(png_, whole_, height_, row, &done)) {
                    error = describe_failure(-1);
                    return false;
                }
            }
        }
        for (int y = 0; y < rows; ++y)
            std::memcpy(bgra + std::size_t(y) * row_bytes,
                        whole_ + std::size_t(next_row_ + y) * std::size_t(width_) * 4u,
                        std::size_t(width_) * 4u);
        next_row_ += rows;
        return true;
    }

    bool finish(std::string&, std::string& warning) override {
        // The picture data is complete and checked; what follows it (the end chunk, text)
        // cannot change a pixel, so trouble there is worth a word, not the run.
        if (!read_to_end(png_)) {
            warning = state_.ended
                          ? "ends without its end chunk (IEND); the picture data is complete"
                          : std::string("after the picture data: ") + state_.message;
        }
        return true;
    }

   private:
    std::string describe_failure(int rows_read) const {
        if (state_.out_of_memory) return "out of memory while decoding";
        if (state_.ended) {
            std::string where = rows_read >= 0 ? "after " + std::to_string(rows_read) + " of its " +
                                                     std::to_string(height_) + " rows"
                                               : "before the last pass of its rows";
            if (height_ == 0) where = "in its header";
            return "truncated: the file ends " + where + " (" + std::to_string(state_.bytes) +
                   " bytes" +
                   (width_ ? ", the header claims " + std::to_string(width_) + "x" +
                                 std::to_string(height_) + " pixels"
                           : std::string()) +
                   ")";
        }
        if (std::strcmp(state_.message, "Not enough image data") == 0)
            return "holds less than its header claims: the picture data ends after " +
                   std::to_string(std::max(rows_read, 0)) + " of " + std::to_string(height_) +
                   " rows (the header claims " + std::to_string(width_) + "x" +
                   std::to_string(height_) + " pixels)";
        return std::string("damaged PNG (") + (state_.message[0] ? state_.message : "cannot read") +
               ")";
    }

    ReadState state_;
    png_structp png_ = nullptr;
    png_infop info_ = nullptr;
    int passes_ = 1;
    int rows_read_ = 0;
    int next_row_ = 0;
    std::uint8_t* whole_ = nullptr;
    std::size_t whole_size_ = 0;
};

}  // namespace

// The caller names the file in its messages, so the reader does not keep the name.
std::unique_ptr<PictureReader> open_png(std::FILE* file, const std::string& /*name*/,
                                        std::string& error) {
    auto reader = std::make_unique<PngReader>();
    if (!reader->open(file, error)) return nullptr;
    return reader;
}

}  // namespace preview
