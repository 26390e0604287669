// libtiff's process-wide message handlers and its I/O, shared by the TIFF reader and writer.
#include "formats/tiff_client.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "files/io.hpp"

namespace preview {

// libtiff reports through process-wide handlers; each thread keeps its own first message.
thread_local std::string t_tiff_message;
thread_local std::string t_tiff_jpeg_warning;

namespace {

thread_local unsigned t_tiff_reports = 0;

void on_tiff_error(const char* module, const char* format, va_list args) {
    ++t_tiff_reports;
    if (!t_tiff_message.empty()) return;
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    t_tiff_message = module && *module ? std::string(module) + ": " + text : std::string(text);
}

// Warnings stay unsaid: whether a strip or tile came out whole is judged by the reader from
// what the codec did (its return value, the rows it decoded, where its data ends), never from
// a warning's words, which sound files produce too (a Group 3 file without EOL codes). Only
// their number is kept, and the first of libjpeg's words (passed on by both JPEG codecs), which
// the reader judges as it judges them in a JPEG file.
void on_tiff_warning(const char* module, const char* format, va_list args) {
    ++t_tiff_reports;
    if (!t_tiff_jpeg_warning.empty() || !module) return;
    if (std::strcmp(module, "JPEGLib") != 0 && std::strcmp(module, "LibJpeg") != 0) return;
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    t_tiff_jpeg_warning = text;
}

void install_tiff_handlers() {
    static const bool installed = [] {
        TIFFSetErrorHandler(on_tiff_error);
        TIFFSetWarningHandler(on_tiff_warning);
        return true;
    }();
    (void)installed;
}

// Reading from the source at libtiff's offset; writing to a plain descriptor, remembering the
// system's reason for a failed write.
tmsize_t io_read(thandle_t h, void* data, tmsize_t size) {
    auto* io = static_cast<TiffIo*>(h);
    if (io->source) {
        const std::size_t got = io->source->read_at(data, std::size_t(size), io->offset);
        io->offset += got;
        return tmsize_t(got);
    }
    const ssize_t n = read_all(io->fd, data, std::size_t(size));
    return n < 0 ? 0 : tmsize_t(n);
}
tmsize_t io_write(thandle_t h, void* data, tmsize_t size) {
    auto* io = static_cast<TiffIo*>(h);
    if (!write_all(io->fd, data, std::size_t(size))) {
        if (io->error == 0) io->error = errno;
        return -1;
    }
    return size;
}
toff_t io_seek(thandle_t h, toff_t offset, int whence) {
    auto* io = static_cast<TiffIo*>(h);
    if (io->source) {
        // libtiff hands negative moves over as their two's complement.
        std::uint64_t from = 0;
        if (whence == SEEK_CUR) from = io->offset;
        if (whence == SEEK_END) from = io->source->size();
        io->offset = from + offset;
        return io->offset;
    }
    const off_t r = ::lseek(io->fd, static_cast<off_t>(offset), whence);
    return r < 0 ? toff_t(-1) : toff_t(r);
}
int io_close(thandle_t) { return 0; }
toff_t io_size(thandle_t h) {
    auto* io = static_cast<TiffIo*>(h);
    if (io->source) return io->source->size();
    struct stat st;
    return ::fstat(io->fd, &st) == 0 ? toff_t(st.st_size) : 0;
}
int io_map(thandle_t, void**, toff_t*) { return 0; }
void io_unmap(thandle_t, void*, toff_t) {}

}  // namespace

ssize_t TiffIo::pread(void* out, std::size_t size, off_t at) const {
    if (at < 0) {
        errno = EINVAL;
        return -1;
    }
    const std::size_t got = source->read_at(out, size, std::uint64_t(at));
    if (got < size && source->failure()) {
        errno = source->failure();
        return -1;
    }
    return ssize_t(got);
}

unsigned tiff_reports() { return t_tiff_reports; }

std::string take_tiff_message(const char* fallback) {
    std::string m = t_tiff_message.empty() ? std::string(fallback) : t_tiff_message;
    t_tiff_message.clear();
    return m;
}

// No single allocation inside libtiff may exceed the memory budget, nor all of them together
// where libtiff can count that: a header's claim is not a reason to reserve gigabytes. The
// largest strip this tool writes is far smaller.
TIFF* open_tiff_client(TiffIo* io, const std::string& name, const char* mode,
                       std::size_t memory_budget) {
    install_tiff_handlers();
    // What libtiff said of a file opened before on this thread and was never taken (a tag
    // asked of a codec that has none) is not this file's.
    t_tiff_message.clear();
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    if (!options) return nullptr;
    TIFFOpenOptionsSetMaxSingleMemAlloc(options, tmsize_t(memory_budget));
#if defined(DOTW_HAVE_TIFF_CUMULATED_LIMIT)
    TIFFOpenOptionsSetMaxCumulatedMemAlloc(options, tmsize_t(memory_budget));
#endif
    TIFF* tif = TIFFClientOpenExt(name.c_str(), mode, io, io_read, io_write, io_seek, io_close,
                                  io_size, io_map, io_unmap, options);
    TIFFOpenOptionsFree(options);
    return tif;
}

}  // namespace preview
