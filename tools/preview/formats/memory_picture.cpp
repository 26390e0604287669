// Pictures the tool makes itself (the chart, a page of one colour), read as files are.
#include <cstring>
#include <utility>

#include "formats/picture.hpp"

namespace preview {

namespace {

// Rows come from a packed RGBA buffer or, when that buffer is empty, from one pixel value
// repeated, so a plain page holds no pixel store however large it is.
class MemoryPicture final : public PictureReader {
   public:
    MemoryPicture(int width, int height, std::vector<std::uint8_t> rgba, std::uint32_t fill)
        : rgba_(std::move(rgba)), fill_(fill) {
        width_ = width;
        height_ = height;
    }
    bool read_rows(std::uint8_t* bgra, int rows, std::size_t row_bytes, std::string&) override {
        const std::size_t w = std::size_t(width_);
        // row_ carries on from call to call, so each band continues where the last one stopped;
        // the caller asks for no more than height_ rows in all.
        for (int y = 0; y < rows; ++y, ++row_) {
            std::uint8_t* out = bgra + std::size_t(y) * row_bytes;
            if (rgba_.empty()) {
                // The value goes out in memory order: on a little-endian machine 0xFF0000FF
                // becomes the bytes FF 00 00 FF, opaque blue in BGRA.
                for (std::size_t x = 0; x < w; ++x) std::memcpy(out + x * 4, &fill_, 4);
                continue;
            }
            // Source rows have no padding, whatever row_bytes is: at width 3, row 2 starts at byte
            // 24.
            const std::uint8_t* in = rgba_.data() + std::size_t(row_) * w * 4u;
            for (std::size_t x = 0; x < w * 4; x += 4) {
                out[x + 0] = in[x + 2];
                out[x + 1] = in[x + 1];
                out[x + 2] = in[x + 0];
                out[x + 3] = in[x + 3];
            }
        }
        return true;
    }
    bool finish(std::string&, std::string&) override { return true; }

   private:
    std::vector<std::uint8_t> rgba_;
    std::uint32_t fill_;
    int row_ = 0;
};

}  // namespace

std::unique_ptr<PictureReader> picture_from_rgba(int width, int height,
                                                 std::vector<std::uint8_t> rgba) {
    return std::make_unique<MemoryPicture>(width, height, std::move(rgba), 0);
}

std::unique_ptr<PictureReader> uniform_picture(int width, int height, std::uint32_t bgra) {
    return std::make_unique<MemoryPicture>(width, height, std::vector<std::uint8_t>(), bgra);
}

}  // namespace preview
