// libtiff's process-wide message handlers and its I/O on a plain descriptor, shared by the
// TIFF reader and writer.
#include "formats/tiff_client.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>

namespace preview {

// libtiff reports through process-wide handlers; each thread keeps its own first message.
thread_local std::string t_tiff_message;
thread_local std::string t_tiff_cut;

namespace {

void on_tiff_error(const char* module, const char* format, va_list args) {
    if (!t_tiff_message.empty()) return;
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    t_tiff_message = module && *module ? std::string(module) + ": " + text : std::string(text);
}

// The codecs' warnings that mean the picture data ran out or broke off: libtiff then fills the
// rest with white (or whatever the codec makes up) and reports success. Those rows are not
// the picture, so such a warning ends the page like an error. Every other warning (an unknown
// tag, a field of an odd type) is harmless and stays unsaid.
bool means_cut_data(const std::string& text) {
    static const char* const kCut[] = {
        "Premature EOF",            // CCITT Group 3 and 4: the strip ends inside a row
        "Premature EOL",            // Group 3: a row ends short
        "Line length mismatch",     // CCITT: a row of the wrong length
        "not terminated with EOI",  // LZW: the strip's code stream stops early
        "Premature end of JPEG",    // JPEG in TIFF: libjpeg's premature end
        "Corrupt JPEG data",        // JPEG in TIFF: bytes lost inside the data
    };
    for (const char* k : kCut)
        if (text.find(k) != std::string::npos) return true;
    return false;
}

void on_tiff_warning(const char* module, const char* format, va_list args) {
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    const std::string m = module && *module ? std::string(module) + ": " + text : std::string(text);
    if (t_tiff_cut.empty() && means_cut_data(m)) t_tiff_cut = m;
}

void install_tiff_handlers() {
    static const bool installed = [] {
        TIFFSetErrorHandler(on_tiff_error);
        TIFFSetWarningHandler(on_tiff_warning);
        return true;
    }();
    (void)installed;
}

// I/O on a plain descriptor, remembering the system's reason for a failed write.
tmsize_t io_read(thandle_t h, void* data, tmsize_t size) {
    auto* io = static_cast<TiffIo*>(h);
    tmsize_t done = 0;
    while (done < size) {
        const ssize_t n = ::read(io->fd, static_cast<char*>(data) + done, std::size_t(size - done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += n;
    }
    return done;
}
tmsize_t io_write(thandle_t h, void* data, tmsize_t size) {
    auto* io = static_cast<TiffIo*>(h);
    tmsize_t done = 0;
    while (done < size) {
        const ssize_t n =
            ::write(io->fd, static_cast<const char*>(data) + done, std::size_t(size - done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (io->error == 0) io->error = n < 0 ? errno : ENOSPC;
            return -1;
        }
        done += n;
    }
    return done;
}
toff_t io_seek(thandle_t h, toff_t offset, int whence) {
    const off_t r = ::lseek(static_cast<TiffIo*>(h)->fd, static_cast<off_t>(offset), whence);
    return r < 0 ? toff_t(-1) : toff_t(r);
}
int io_close(thandle_t) { return 0; }
toff_t io_size(thandle_t h) {
    struct stat st;
    return ::fstat(static_cast<TiffIo*>(h)->fd, &st) == 0 ? toff_t(st.st_size) : 0;
}
int io_map(thandle_t, void**, toff_t*) { return 0; }
void io_unmap(thandle_t, void*, toff_t) {}

}  // namespace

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
