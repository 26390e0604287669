/*
 * Opens a picture from a path or standard input and hands it to the decoder its first bytes call
 * for, whatever its file name says. Those bytes are consumed in the process, so each path accounts
 * for them: JPEG receives them as an argument, PNG continues after them, and TIFF gets a rewound
 * descriptor. Pictures already in memory are offered through the same reader interface.
 */
#include "picture.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "jpeg_io.hpp"
#include "png_io.hpp"
#include "tiff_io.hpp"

namespace preview {

namespace {

// Serves rows from an R, G, B, A buffer or, when that buffer is empty, repeats one fill pixel.
// row_ carries the position from call to call, and nothing checks it against the height, so
// callers must not ask for more rows than the picture has.
class MemoryPicture final : public PictureReader {
   public:
    MemoryPicture(int width, int height, std::vector<std::uint8_t> rgba, std::uint32_t fill)
        : rgba_(std::move(rgba)), fill_(fill) {
        width_ = width;
        height_ = height;
    }
    bool read_rows(std::uint8_t* bgra, int rows, std::size_t row_bytes, std::string&) override {
        const std::size_t w = std::size_t(width_);
        for (int y = 0; y < rows; ++y, ++row_) {
            std::uint8_t* out = bgra + std::size_t(y) * row_bytes;
            if (rgba_.empty()) {
                // The fill is copied as it lies in memory, so it must already be in B, G, R, A
                // order.
                for (std::size_t x = 0; x < w; ++x) std::memcpy(out + x * 4, &fill_, 4);
                continue;
            }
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

// TIFF is read by seeking; standard input or a pipe is first copied to an unnamed file.
int seekable_copy(int fd, const unsigned char* head, std::size_t head_size, std::string& error) {
    // A seekable file is used as it is, and rewinding puts the signature back in front of the
    // decoder. On success the caller owns only the returned descriptor, as `fd` is closed once it
    // has been copied; on failure `fd` stays open for the caller to close.
    if (::lseek(fd, 0, SEEK_SET) == 0) return fd;
    const char* dir = std::getenv("TMPDIR");
    if (!dir || !*dir) dir = "/tmp";
    // A file opened with O_TMPFILE has no name and disappears with its last descriptor, so no exit
    // path has to delete it.
    const int spool = ::open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (spool < 0) {
        error = std::string("cannot make a spool file in ") + dir + ": " + std::strerror(errno);
        return -1;
    }
    std::vector<char> buffer(1 << 20);
    // These bytes have already left the pipe, so they are written first to keep the copy complete.
    bool ok = ::write(spool, head, head_size) == ssize_t(head_size);
    while (ok) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        ok = ::write(spool, buffer.data(), std::size_t(n)) == n;
    }
    if (!ok || ::lseek(spool, 0, SEEK_SET) != 0) {
        error = std::strerror(errno);
        ::close(spool);
        return -1;
    }
    ::close(fd);
    return spool;
}

}  // namespace

std::string one_page(int page) {
    return "has one page; --page " + std::to_string(page) + " does not apply, that page is used";
}

std::unique_ptr<PictureReader> open_picture(const std::string& path, std::string& error,
                                            int page) {
    const bool from_stdin = path == "-";
    // Duplicating standard input lets the reader close its descriptor while descriptor 0 stays
    // open.
    const int fd = from_stdin ? ::dup(STDIN_FILENO) : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = std::strerror(errno);
        return nullptr;
    }
    // The kind from the first bytes, read past no further: a pipe cannot go back.
    unsigned char head[8] = {};
    std::size_t got = 0;
    // A pipe may deliver fewer bytes than asked for, hence the loop. A file shorter than 8 bytes
    // ends it early, and `got` keeps the signature tests to bytes really read.
    while (got < sizeof head) {
        const ssize_t n = ::read(fd, head + got, sizeof head - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = std::strerror(errno);
            ::close(fd);
            return nullptr;
        }
        if (n == 0) break;
        got += std::size_t(n);
    }
    static const unsigned char png_signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    static const unsigned char jpeg_signature[3] = {0xFF, 0xD8, 0xFF};
    const bool is_png = got == 8 && std::memcmp(head, png_signature, 8) == 0;
    const bool is_jpeg = got >= 3 && std::memcmp(head, jpeg_signature, 3) == 0;
    if (is_jpeg) {
        auto reader = open_jpeg(fd, head, got, path, error);
        // Pages 0 and 1 both mean the only page there is, so they pass without a warning.
        if (reader && page > 1) reader->set_warning(one_page(page));
        return reader;
    }
    if (is_png) {
        // From here the stream owns `fd`, which is why it is closed by hand only when fdopen
        // fails. fdopen does not rewind, so open_png starts after the 8 signature bytes.
        std::FILE* file = ::fdopen(fd, "rb");
        if (!file) {
            error = std::strerror(errno);
            ::close(fd);
            return nullptr;
        }
        auto reader = open_png(file, path, error);
        if (reader && page > 1) reader->set_warning(one_page(page));
        return reader;
    }
    auto starts = [&](const char* magic) { return got >= 4 && std::memcmp(head, magic, 4) == 0; };
    // II marks little-endian and MM big-endian files; the number is 42 ('*') for TIFF and 43 ('+')
    // for BigTIFF. The zero byte counts too, which is why memcmp is used rather than a string
    // comparison.
    if (!(starts("II*\0") || starts("MM\0*") || starts("II+\0") || starts("MM\0+"))) {
        ::close(fd);
        error = got == 0 ? "is empty" : "not a PNG, TIFF or JPEG file";
        return nullptr;
    }
    const int seekable = seekable_copy(fd, head, got, error);
    if (seekable < 0) {
        ::close(fd);
        return nullptr;
    }
    return open_tiff(seekable, path, page, error);
}

std::unique_ptr<PictureReader> picture_from_rgba(int width, int height,
                                                 std::vector<std::uint8_t> rgba) {
    return std::make_unique<MemoryPicture>(width, height, std::move(rgba), 0);
}

// The empty buffer is what selects the fill pixel, so a plain picture of any size needs no pixel
// storage.
std::unique_ptr<PictureReader> uniform_picture(int width, int height, std::uint32_t bgra) {
    return std::make_unique<MemoryPicture>(width, height, std::vector<std::uint8_t>(), bgra);
}

}  // namespace preview
