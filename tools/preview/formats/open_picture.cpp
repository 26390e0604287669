// Opening a picture file: its kind from its first bytes, asked of each format's reader in turn.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "files/spool_file.hpp"
#include "formats/jpeg_reader.hpp"
#include "formats/orientation.hpp"
#include "formats/picture.hpp"
#include "formats/png_reader.hpp"
#include "formats/tiff_reader.hpp"

namespace preview {

// Takes unsigned long long so that a size too large for int is still reported as the header gave
// it. The text starts with a verb, to follow a file's name.
std::string side_refusal(unsigned long long width, unsigned long long height) {
    return "is " + std::to_string(width) + "x" + std::to_string(height) +
           " pixels; this tool takes 1 to " + std::to_string(kMaxSide) + " on a side";
}

// A negative rows_read means that counting rows says nothing useful, and `unfinished` then words
// the place; it is not touched otherwise. With 12 rows read of a 30x40 picture in 900 bytes:
// "truncated: the file ends after 12 of its 40 rows (900 bytes, the header claims 30x40 pixels)".
std::string truncated_text(int rows_read, int width, int height, unsigned long long bytes,
                           const char* unfinished) {
    std::string where = rows_read >= 0 ? "after " + std::to_string(rows_read) + " of its " +
                                             std::to_string(height) + " rows"
                                       : std::string(unfinished);
    // No height yet means the header itself was cut, which overrides both wordings above.
    if (height == 0) where = "in its header";
    return "truncated: the file ends " + where + " (" + std::to_string(bytes) + " bytes" +
           (width ? ", the header claims " + std::to_string(width) + "x" +
                        std::to_string(height) + " pixels"
                  : std::string()) +
           ")";
}

std::string one_page(int page) {
    return "has one page; --page " + std::to_string(page) + " does not apply, that page is used";
}

namespace {

std::unique_ptr<PictureReader> open_stored(const std::string& path, std::string& error,
                                           const ReadOptions& options) {
    const bool from_stdin = path == "-";
    // Standard input is duplicated, so that closing this descriptor later leaves the process's own
    // one open.
    const int fd = from_stdin ? ::dup(STDIN_FILENO) : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = std::strerror(errno);
        return nullptr;
    }
    // The kind from the first bytes, read past no further: a pipe cannot go back.
    unsigned char head[8] = {};
    std::size_t got = 0;
    // A pipe may hand over fewer bytes than asked, so reading goes on until eight are in or the
    // file ends; `got` may stay below eight, and every test below is given it.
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
    const int page = options.page;
    if (is_jpeg(head, got)) {
        // The descriptor now belongs to the reader, so it is not closed here even when opening
        // fails.
        auto reader = open_jpeg(fd, head, got, path, options.memory_budget, error);
        // The file's own word (stray bytes in its header), if any, is kept before this one.
        if (reader && page > 1)
            reader->set_warning(reader->warning().empty() ? one_page(page)
                                                          : reader->warning() + "; " + one_page(page));
        return reader;
    }
    if (is_png(head, got)) {
        // The stream takes over the descriptor at its present position, just past the bytes in
        // `head`. If fdopen fails, the descriptor is still ours to close, after errno has been
        // saved.
        std::FILE* file = ::fdopen(fd, "rb");
        if (!file) {
            error = std::strerror(errno);
            ::close(fd);
            return nullptr;
        }
        auto reader = open_png(file, path, options.memory_budget, error);
        if (reader && page > 1) reader->set_warning(one_page(page));
        return reader;
    }
    if (!is_tiff(head, got)) {
        ::close(fd);
        error = got == 0 ? "is empty" : "not a PNG, TIFF or JPEG file";
        return nullptr;
    }
    // TIFF is read by seeking; standard input or a pipe is first copied to an unnamed file.
    const int seekable = seekable_copy(fd, head, got, error);
    // On failure the original descriptor is still open and is closed here; on success only
    // `seekable` is used from here on.
    if (seekable < 0) {
        ::close(fd);
        return nullptr;
    }
    // The page number goes to the reader itself, as only a TIFF can have more than one.
    return open_tiff(seekable, path, page, options.memory_budget, error);
}

}  // namespace

std::unique_ptr<PictureReader> open_picture(const std::string& path, std::string& error,
                                            const ReadOptions& options) {
    std::unique_ptr<PictureReader> reader = open_stored(path, error, options);
    // A null reader passes straight through with its error already set, and orientation 1 needs no
    // wrapper; anything else is handed over to upright().
    if (!reader || reader->orientation() == 1) return reader;
    return upright(std::move(reader), options.memory_budget, error);
}

}  // namespace preview
