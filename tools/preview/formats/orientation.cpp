#include "formats/orientation.hpp"

#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "files/io.hpp"
#include "files/memory_budget.hpp"
#include "files/spool_file.hpp"
#include "formats/reasons.hpp"

namespace preview {

// Orientation N: the stored picture's first row and first column stand as follows once upright.
//   1 row at the top,    column at the left     5 row at the left,   column at the top
//   2 row at the top,    column at the right    6 row at the right,  column at the top
//   3 row at the bottom, column at the right    7 row at the right,  column at the bottom
//   4 row at the bottom, column at the left     8 row at the left,   column at the bottom
Point upright_of(int orientation, long w, long h, Point s) {
    switch (orientation) {
        case 2: return {w - 1 - s.x, s.y};
        case 3: return {w - 1 - s.x, h - 1 - s.y};
        case 4: return {s.x, h - 1 - s.y};
        case 5: return {s.y, s.x};
        case 6: return {h - 1 - s.y, s.x};
        case 7: return {h - 1 - s.y, w - 1 - s.x};
        case 8: return {s.y, w - 1 - s.x};
        default: return s;
    }
}

Point stored_of(int orientation, long w, long h, Point u) {
    switch (orientation) {
        case 2: return {w - 1 - u.x, u.y};
        case 3: return {w - 1 - u.x, h - 1 - u.y};
        case 4: return {u.x, h - 1 - u.y};
        case 5: return {u.y, u.x};
        case 6: return {u.y, h - 1 - u.x};
        case 7: return {w - 1 - u.y, h - 1 - u.x};
        case 8: return {w - 1 - u.y, u.x};
        default: return u;
    }
}

namespace {

bool sideways(int orientation) { return orientation >= 5; }

void take_over(PictureReader& to, const PictureReader& from) {
    to.set_warning(from.warning());
    to.set_stored_orientation(from.orientation());
}

// Orientation 2: each row is turned as it comes.
class MirroredPicture final : public PictureReader {
   public:
    explicit MirroredPicture(std::unique_ptr<PictureReader> source) : source_(std::move(source)) {
        width_ = source_->width();
        height_ = source_->height();
        resolution_ = source_->resolution();
        take_over(*this, *source_);
    }
    bool read_rows(std::uint8_t* bgra, int rows, std::size_t row_bytes,
                   std::string& error) override {
        if (!source_->read_rows(bgra, rows, row_bytes, error)) return false;
        for (int y = 0; y < rows; ++y) {
            std::uint8_t* left = bgra + std::size_t(y) * row_bytes;
            std::uint8_t* right = left + (std::size_t(width_) - 1) * 4u;
            for (; left < right; left += 4, right -= 4) std::swap_ranges(left, left + 4, right);
        }
        return true;
    }
    bool finish(std::string& error, std::string& warning) override {
        return source_->finish(error, warning);
    }

   private:
    std::unique_ptr<PictureReader> source_;
};

// Orientations 3 to 8. The first rows asked for make the whole stored picture go to a scratch
// file, tile by tile in the order its rows come (a band of them at a time); each upright band
// is then put together from the tiles it crosses.
class TurnedPicture final : public PictureReader {
   public:
    ~TurnedPicture() override {
        if (fd_ >= 0) ::close(fd_);
    }

    bool open(std::unique_ptr<PictureReader> source, std::size_t budget, std::string& error) {
        source_ = std::move(source);
        turn_ = source_->orientation();
        stored_w_ = source_->width();
        stored_h_ = source_->height();
        width_ = sideways(turn_) ? stored_h_ : stored_w_;
        height_ = sideways(turn_) ? stored_w_ : stored_h_;
        resolution_ = source_->resolution();
        if (sideways(turn_)) std::swap(resolution_.x_dpi, resolution_.y_dpi);
        take_over(*this, *source_);
        // A stored band, an upright band and a tile: smaller tiles while that is over the budget.
        auto need = [&](std::size_t side) {
            return (std::size_t(stored_w_) + std::size_t(width_)) * side * 4u + side * side * 4u;
        };
        side_ = kLargestSide;
        while (side_ > kSmallestSide && need(side_) > budget) side_ /= 2;
        if (need(side_) > budget) {
            error = reason_text(
                sideways(turn_) ? Reason::sidewaysOverBudget : Reason::upsideDownOverBudget,
                {{"orientation", turn_},
                 {"rows", side_},
                 {"need", size_text(need(side_))},
                 {"budget", size_text(budget)}});
            return false;
        }
        across_ = (std::size_t(stored_w_) + side_ - 1) / side_;
        down_ = (std::size_t(stored_h_) + side_ - 1) / side_;
        const ScratchFile scratch = make_scratch_file("", error);
        fd_ = scratch.fd;
        if (fd_ < 0) return false;
        return room_for_scratch(scratch.folder, error);
    }

    bool read_rows(std::uint8_t* bgra, int rows, std::size_t row_bytes,
                   std::string& error) override {
        if (!spooled_) {
            if (!spool(error)) return false;
            spooled_ = true;
        }
        const std::size_t line = std::size_t(width_) * 4u;
        for (int y = 0; y < rows; ++y, ++row_) {
            if (row_ >= band_start_ + band_rows_ && !make_band(row_, error)) return false;
            std::memcpy(bgra + std::size_t(y) * row_bytes,
                        band_.data() + std::size_t(row_ - band_start_) * line, line);
        }
        return true;
    }

    bool finish(std::string& error, std::string& warning) override {
        return source_->finish(error, warning);
    }

   private:
    static constexpr std::size_t kLargestSide = 128;
    static constexpr std::size_t kSmallestSide = 8;

    std::size_t tile_bytes() const { return side_ * side_ * 4u; }

    // The whole stored picture goes to the scratch file before the first upright row: refused
    // at once, before anything is decoded, when its file system has not that much room free.
    bool room_for_scratch(const std::string& folder, std::string& error) const {
        const unsigned long long need =
            static_cast<unsigned long long>(across_) * down_ * tile_bytes();
        struct statvfs fs;
        if (::fstatvfs(fd_, &fs) != 0) return true;  // unknown: the writes will tell
        const unsigned long long free_bytes =
            static_cast<unsigned long long>(fs.f_bavail) * fs.f_frsize;
        if (need <= free_bytes) return true;
        error = reason_text(
            sideways(turn_) ? Reason::sidewaysScratchFull : Reason::upsideDownScratchFull,
            {{"orientation", turn_},
             {"need", size_text(need)},
             {"folder", folder},
             {"free", size_text(free_bytes)}});
        return false;
    }
    off_t tile_offset(std::size_t tx, std::size_t ty) const {
        return off_t((ty * across_ + tx) * tile_bytes());
    }

    bool scratch_failed(Reason what, std::string& error) const {
        error = reason_text(what, {{"detail", errno ? std::strerror(errno) : "short transfer"}});
        return false;
    }

    // The stored picture, a band of `side_` rows at a time, cut into tiles.
    bool spool(std::string& error) {
        const std::size_t stored_line = std::size_t(stored_w_) * 4u;
        std::vector<std::uint8_t> rows(stored_line * side_), tile(tile_bytes());
        for (std::size_t ty = 0; ty < down_; ++ty) {
            const std::size_t top = ty * side_;
            const int count = int(std::min(side_, std::size_t(stored_h_) - top));
            if (!source_->read_rows(rows.data(), count, stored_line, error)) return false;
            for (std::size_t tx = 0; tx < across_; ++tx) {
                const std::size_t left = tx * side_;
                const std::size_t bytes = std::min(side_, std::size_t(stored_w_) - left) * 4u;
                for (int r = 0; r < count; ++r)
                    std::memcpy(tile.data() + std::size_t(r) * side_ * 4u,
                                rows.data() + std::size_t(r) * stored_line + left * 4u, bytes);
                if (!pwrite_all(fd_, tile.data(), tile.size(), tile_offset(tx, ty)))
                    return scratch_failed(Reason::scratchWrite, error);
            }
        }
        band_.resize(std::size_t(width_) * 4u * side_);
        tile_.resize(tile_bytes());
        return true;
    }

    // The upright rows from `first` on, as many as a band holds, from the tiles they cross.
    bool make_band(int first, std::string& error) {
        band_start_ = first;
        band_rows_ = std::min(int(side_), height_ - first);
        const long sw = stored_w_, sh = stored_h_;
        // The stored rectangle that stands in these rows: two opposite corners of theirs.
        const Point a = stored_of(turn_, sw, sh, {0, first});
        const Point b = stored_of(turn_, sw, sh, {width_ - 1L, first + band_rows_ - 1L});
        const long x0 = std::min(a.x, b.x), x1 = std::max(a.x, b.x);
        const long y0 = std::min(a.y, b.y), y1 = std::max(a.y, b.y);
        // Along a stored row, the upright pixel moves by one of these steps.
        const Point origin = upright_of(turn_, sw, sh, {0, 0});
        const Point next = upright_of(turn_, sw, sh, {1, 0});
        const std::ptrdiff_t line = std::ptrdiff_t(width_) * 4;
        const std::ptrdiff_t step = (next.x - origin.x) * 4 + (next.y - origin.y) * line;
        const long side = long(side_);
        for (long ty = y0 / side; ty <= y1 / side; ++ty) {
            for (long tx = x0 / side; tx <= x1 / side; ++tx) {
                errno = 0;
                if (pread_all(fd_, tile_.data(), tile_.size(),
                              tile_offset(std::size_t(tx), std::size_t(ty))) !=
                    ssize_t(tile_.size()))
                    return scratch_failed(Reason::scratchRead, error);
                const long left = std::max(x0, tx * side), right = std::min(x1, tx * side + side - 1);
                const long top = std::max(y0, ty * side), bottom = std::min(y1, ty * side + side - 1);
                for (long y = top; y <= bottom; ++y) {
                    const Point at = upright_of(turn_, sw, sh, {left, y});
                    std::uint8_t* out = band_.data() + (at.y - first) * line + at.x * 4;
                    const std::uint8_t* in =
                        tile_.data() + std::size_t((y - ty * side) * side + (left - tx * side)) * 4u;
                    for (long x = left; x <= right; ++x, in += 4, out += step)
                        std::memcpy(out, in, 4);
                }
            }
        }
        return true;
    }

    std::unique_ptr<PictureReader> source_;
    int turn_ = 1;
    int stored_w_ = 0, stored_h_ = 0;
    std::size_t side_ = kLargestSide, across_ = 0, down_ = 0;
    int fd_ = -1;
    bool spooled_ = false;
    std::vector<std::uint8_t> band_, tile_;
    int band_start_ = 0, band_rows_ = 0, row_ = 0;
};

}  // namespace

std::unique_ptr<PictureReader> upright(std::unique_ptr<PictureReader> source,
                                       std::size_t memory_budget, std::string& error) {
    const int turn = source->orientation();
    if (turn < 2 || turn > 8) return source;
    if (turn == 2) return std::make_unique<MirroredPicture>(std::move(source));
    auto turned = std::make_unique<TurnedPicture>();
    if (!turned->open(std::move(source), memory_budget, error)) return nullptr;
    return turned;
}

}  // namespace preview
