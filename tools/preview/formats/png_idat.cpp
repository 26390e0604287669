#include "formats/png_idat.hpp"

#include <isa-l/igzip_lib.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "formats/checksum.hpp"
#include "formats/source.hpp"

namespace preview {

namespace {

// Chunk data is read this much at a time; libpng reads 8 KB at a time (PNG_IDAT_READ_SIZE),
// which decides how far it gets in a file that is cut short.
constexpr std::size_t kInputSize = std::size_t(32) << 10;
constexpr std::uint32_t kLibpngReadSize = 8192;
// Rows are inflated about this many bytes at a time.
constexpr std::size_t kBatchBytes = std::size_t(128) << 10;

std::uint32_t be32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

// The four filters of PNG's filter method 0 undone on `row`, `up` being the row above (zeros
// for the first row): Sub, Up, Average and Paeth, for pixels of B bytes; the bytes of the pixel
// to the left (a) and above it (c) are carried in registers, as each pixel waits on the last.
template <std::size_t B>
bool unfilter(int type, std::uint8_t* __restrict row, const std::uint8_t* __restrict up,
              std::size_t n) {
    std::uint8_t a[B] = {}, c[B] = {};
    switch (type) {
        case 0:
            return true;
        case 1:
            for (std::size_t i = 0; i < n; i += B)
                for (std::size_t k = 0; k < B; ++k) a[k] = row[i + k] = std::uint8_t(row[i + k] + a[k]);
            return true;
        case 2:
            for (std::size_t i = 0; i < n; ++i) row[i] = std::uint8_t(row[i] + up[i]);
            return true;
        case 3:
            for (std::size_t i = 0; i < n; i += B)
                for (std::size_t k = 0; k < B; ++k)
                    a[k] = row[i + k] = std::uint8_t(row[i + k] + ((unsigned(a[k]) + up[i + k]) >> 1));
            return true;
        case 4:
            for (std::size_t i = 0; i < n; i += B)
                for (std::size_t k = 0; k < B; ++k) {
                    const int b = up[i + k];
                    const int pa = std::abs(b - c[k]), pb = std::abs(a[k] - c[k]),
                              pc = std::abs(a[k] + b - 2 * c[k]);
                    const int predicted = (pa <= pb && pa <= pc) ? a[k] : (pb <= pc ? b : c[k]);
                    a[k] = row[i + k] = std::uint8_t(row[i + k] + predicted);
                    c[k] = std::uint8_t(b);
                }
            return true;
        default:
            return false;
    }
}

bool unfilter(int type, std::uint8_t* row, const std::uint8_t* up, std::size_t n, std::size_t bpp) {
    switch (bpp) {
        case 1:
            return unfilter<1>(type, row, up, n);
        case 2:
            return unfilter<2>(type, row, up, n);
        case 3:
            return unfilter<3>(type, row, up, n);
        default:
            return unfilter<4>(type, row, up, n);
    }
}

// What zlib says, through libpng, of a wrong checksum and of a distance too far back; ISA-L
// does not tell apart the kinds of damaged block zlib names, so those get a word of their own.
const char* isal_message(int r) {
    switch (r) {
        case ISAL_INCORRECT_CHECKSUM:
            return "IDAT: incorrect data check";
        case ISAL_INVALID_LOOKBACK:
            return "IDAT: invalid distance too far back";
        case ISAL_INVALID_SYMBOL:
            return "IDAT: invalid literal/length or distance code";
        case ISAL_INVALID_BLOCK:
            return "IDAT: invalid deflate block";
        default:
            return "IDAT: damaged LZ stream";
    }
}

}  // namespace

struct PngIdat::Inflater {
    inflate_state state;
};

PngIdat::PngIdat(Source& source, std::uint32_t first_length, std::size_t row_bytes,
                 int pixel_bytes, int height)
    : source_(source),
      row_bytes_(row_bytes),
      pixel_bytes_(pixel_bytes),
      height_(height),
      inflater_(std::make_unique<Inflater>()),
      input_(new std::uint8_t[kInputSize]),
      chunk_length_(first_length),
      chunk_left_(first_length) {
    static const std::uint8_t idat[4] = {'I', 'D', 'A', 'T'};
    crc_ = crc32_of(kCrc32Start, idat, 4);
    batch_rows_ = std::max<std::size_t>(1, kBatchBytes / (row_bytes + 1));
    batch_rows_ = std::min<std::size_t>(batch_rows_, std::size_t(std::max(height, 1)));
    batch_.reset(new std::uint8_t[batch_rows_ * (row_bytes + 1)]);
    previous_.reset(new std::uint8_t[row_bytes + 1]());
    inflate_state& st = inflater_->state;
    isal_inflate_init(&st);
    // Raw deflate with its Adler-32 after it, checked: the zlib header is read here.
    st.crc_flag = ISAL_ZLIB_NO_HDR_VER;
    st.next_in = input_.get();
    st.avail_in = 0;
}

PngIdat::~PngIdat() = default;

bool PngIdat::fail(Failure kind, const char* message) {
    failure_ = kind;
    message_ = message;
    return false;
}

// What libpng says where the input gives out: the system's reason, or the end of the file.
const char* PngIdat::ended_text() const {
    return source_.failure() ? std::strerror(source_.failure()) : "the file ends here";
}

bool PngIdat::read_exact(std::uint8_t* out, std::size_t size) {
    const std::size_t got = source_.read(out, size);
    bytes_ += got;
    if (got == size) return true;
    return fail(Failure::ended, ended_text());
}

// More of the stream into the input buffer: the rest of this chunk's data, or this chunk's CRC
// and the next IDAT chunk.
bool PngIdat::refill() {
    inflate_state& st = inflater_->state;
    if (cut_) return fail(Failure::ended, ended_text());
    while (chunk_left_ == 0) {
        std::uint8_t crc[4], head[8];
        if (!read_exact(crc, 4)) return false;
        if (be32(crc) != crc_) return fail(Failure::damaged, "IDAT: CRC error");
        if (!read_exact(head, 8)) return false;
        const std::uint32_t length = be32(head);
        if (length > 0x7FFFFFFFu) return fail(Failure::damaged, "PNG unsigned integer out of range");
        if (std::memcmp(head + 4, "IDAT", 4) != 0)
            return fail(Failure::short_data, "Not enough image data");
        chunk_length_ = chunk_left_ = length;
        crc_ = crc32_of(kCrc32Start, head + 4, 4);
    }
    const std::size_t want = std::min<std::size_t>(chunk_left_, kInputSize);
    std::size_t got = source_.read(input_.get(), want);
    bytes_ += got;
    if (got < want) {
        // libpng inflates nothing of the 8 KB read that comes short.
        const std::size_t at = chunk_length_ - chunk_left_;
        const std::size_t whole = (at + got) / kLibpngReadSize * kLibpngReadSize;
        got = whole > at ? whole - at : 0;
        cut_ = true;
        if (got == 0) return refill();
    }
    crc_ = crc32_of(crc_, input_.get(), got);
    chunk_left_ -= std::uint32_t(got);
    st.next_in = input_.get();
    st.avail_in = std::uint32_t(got);
    return true;
}

// Inflates exactly `size` bytes into `out`; `produced` says how many came on failure.
bool PngIdat::inflate_into(std::uint8_t* out, std::size_t size, std::size_t& produced) {
    inflate_state& st = inflater_->state;
    st.next_out = out;
    st.avail_out = std::uint32_t(size);
    bool ok = true;
    while (st.avail_out > 0) {
        if (stream_ended_) {
            ok = fail(Failure::short_data, "Not enough image data");
            break;
        }
        // The zlib header, as zlib and libpng check it.
        if (header_read_ < 2) {
            if (st.avail_in == 0 && !refill()) {
                ok = false;
                break;
            }
            while (header_read_ < 2 && st.avail_in > 0) {
                header_[header_read_++] = *st.next_in++;
                --st.avail_in;
            }
            if (header_read_ < 2) continue;
            const unsigned cmf = header_[0], flg = header_[1];
            if ((cmf >> 4) > 7) {
                ok = fail(Failure::damaged, "IDAT: invalid window size (libpng)");
                break;
            }
            if (((cmf << 8) | flg) % 31 != 0) {
                ok = fail(Failure::damaged, "IDAT: incorrect header check");
                break;
            }
            if ((cmf & 15) != 8) {
                ok = fail(Failure::damaged, "IDAT: unknown compression method");
                break;
            }
            if (flg & 0x20) {
                ok = fail(Failure::damaged, "IDAT: missing LZ dictionary");
                break;
            }
            st.hist_bits = (cmf >> 4) + 8;
        }
        // ISA-L may have inflated ahead of what was asked: its output is had before more input.
        const std::uint32_t in_before = st.avail_in, out_before = st.avail_out;
        const int r = isal_inflate(&st);
        if (r < 0) {
            ok = fail(Failure::damaged, isal_message(r));
            break;
        }
        if (st.block_state == ISAL_BLOCK_FINISH) stream_ended_ = true;
        if (st.avail_in == in_before && st.avail_out == out_before && !stream_ended_) {
            if (st.avail_in > 0) {
                ok = fail(Failure::damaged, "IDAT: damaged LZ stream");
                break;
            }
            if (!refill()) {
                ok = false;
                break;
            }
        }
    }
    produced = size - st.avail_out;
    return ok;
}

// After the last row: the rest of the stream (data past the rows is allowed, as libpng allows
// it) to its end and its checksum, then the rest of the chunk it ends in and that chunk's CRC.
bool PngIdat::finish_stream() {
    inflate_state& st = inflater_->state;
    std::uint8_t scratch[4096];
    while (!stream_ended_) {
        std::size_t produced = 0;
        if (!inflate_into(scratch, sizeof scratch, produced)) {
            if (failure_ == Failure::short_data && stream_ended_) break;
            return false;
        }
    }
    failure_ = Failure::none;
    message_.clear();
    st.avail_in = 0;
    while (chunk_left_ > 0) {
        const std::size_t n = std::min<std::size_t>(chunk_left_, kInputSize);
        if (!read_exact(input_.get(), n)) return false;
        crc_ = crc32_of(crc_, input_.get(), n);
        chunk_left_ -= std::uint32_t(n);
    }
    std::uint8_t crc[4];
    if (cut_ || !read_exact(crc, 4)) return fail(Failure::ended, "the file ends here");
    if (be32(crc) != crc_) return fail(Failure::damaged, "IDAT: CRC error");
    return true;
}

bool PngIdat::read(int rows, const std::function<void(const std::uint8_t* row)>& take) {
    const std::size_t n = row_bytes_, line = n + 1, bpp = std::size_t(pixel_bytes_);
    while (rows > 0) {
        const int batch = int(std::min<std::size_t>(batch_rows_, std::size_t(rows)));
        std::size_t produced = 0;
        const bool inflated = inflate_into(batch_.get(), std::size_t(batch) * line, produced);
        const int complete = int(produced / line);
        for (int i = 0; i < complete; ++i) {
            std::uint8_t* row = batch_.get() + std::size_t(i) * line;
            const std::uint8_t* up = i > 0 ? row - line + 1 : previous_.get();
            if (!unfilter(row[0], row + 1, up, n, bpp))
                return fail(Failure::damaged, "bad adaptive filter value");
            if (rows_read_ + 1 == height_ && (!inflated || !finish_stream())) return false;
            take(row + 1);
            ++rows_read_;
        }
        if (!inflated) return false;
        std::memcpy(previous_.get(), batch_.get() + std::size_t(batch - 1) * line + 1, n);
        rows -= batch;
    }
    return true;
}

}  // namespace preview
