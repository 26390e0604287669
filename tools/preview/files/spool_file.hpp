// Unnamed scratch files: what the tool keeps for a while where it needs to seek (a TIFF read
// from a pipe, a TIFF written to one). They are gone when closed, whatever ends the process.
#pragma once

#include <cstddef>
#include <string>

namespace preview {

// An unnamed file in TMPDIR (or /tmp), open for reading and writing; -1 with the reason in
// `error`.
int make_spool_file(std::string& error);

// `fd` itself when it can seek back to its start; otherwise a spool file that holds `head` and
// the rest of `fd`, which is closed. -1 with the reason in `error`; `fd` is then still open.
int seekable_copy(int fd, const unsigned char* head, std::size_t head_size, std::string& error);

}  // namespace preview
