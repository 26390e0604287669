// libtiff on a plain descriptor, for the TIFF reader and writer: the message handlers (each
// thread keeps its own first error, and a count of reports; warnings are not kept) and the client I/O, which remembers
// the system's reason for a failed write.
#pragma once

#include <tiffio.h>

#include <cstddef>
#include <string>

namespace preview {

struct TiffIo {
    int fd = -1;
    int error = 0;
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
// them together) above `memory_budget`.
TIFF* open_tiff_client(TiffIo* io, const std::string& name, const char* mode,
                       std::size_t memory_budget);

}  // namespace preview
