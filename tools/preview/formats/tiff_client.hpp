// libtiff's I/O for the TIFF reader and writer: the message handlers (each thread keeps its own
// first error, and a count of reports; warnings are not kept) and the client I/O, which reads
// from a Source (a file, a spooled stream or memory) and writes to a plain descriptor,
// remembering the system's reason for a failed write.
#pragma once

#include <sys/types.h>
#include <tiffio.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "formats/source.hpp"

namespace preview {

struct TiffIo {
    // Read from, when given: at offsets, so it must be seekable (Source::make_seekable). Held
    // by the caller, or by `owned` (take()).
    Source* source = nullptr;
    std::unique_ptr<Source> owned;
    std::uint64_t offset = 0;  // where libtiff reads next
    // Written to, when there is no source.
    int fd = -1;
    int error = 0;

    // As pread(2) on what is read: `size` bytes at `offset`, fewer at its end; -1 with errno set
    // when reading fails.
    ssize_t pread(void* out, std::size_t size, off_t at) const;
    // Reads from `s`, kept until this is gone.
    void take(std::unique_ptr<Source> s) {
        owned = std::move(s);
        source = owned.get();
    }
};

// The calling thread's first libtiff error since it was last taken.
extern thread_local std::string t_tiff_message;
// The calling thread's first warning from libjpeg inside a JPEG or old-style JPEG codec, as
// libjpeg words it, since it was last cleared.
extern thread_local std::string t_tiff_jpeg_warning;

// How many errors and warnings libtiff has reported on the calling thread.
unsigned tiff_reports();

// The first error since the last call, or `fallback`; clears it.
std::string take_tiff_message(const char* fallback);

// Opens `io` through libtiff with no single allocation (nor, where libtiff counts it, all of
// them together) above `memory_budget`. The calling thread's first error is cleared first.
TIFF* open_tiff_client(TiffIo* io, const std::string& name, const char* mode,
                       std::size_t memory_budget);

}  // namespace preview
