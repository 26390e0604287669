// Reading and writing a descriptor whole: every transfer the tool makes goes through these, so
// that a signal that interrupts a call (EINTR) or a call that moves fewer bytes than asked (a
// pipe, a signal in the middle, a file system's own limit) is handled in one place.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace preview {

// One read of up to `size` bytes, as a stream gives them: how many were read (0 at the end), or
// -1 with errno set. Only an interruption (EINTR) is retried.
ssize_t read_some(int fd, void* data, std::size_t size);
// Reads until `size` bytes are in or the data end. Returns how many were read (less than
// `size` only at the end), or -1 with errno set.
ssize_t read_all(int fd, void* data, std::size_t size);
// The same at `offset`, leaving the descriptor's position as it is.
ssize_t pread_all(int fd, void* data, std::size_t size, off_t offset);

// Writes all `size` bytes. False with errno set when they cannot be (ENOSPC for a descriptor
// that takes no more without saying why).
bool write_all(int fd, const void* data, std::size_t size);
// The same at `offset`, leaving the descriptor's position as it is.
bool pwrite_all(int fd, const void* data, std::size_t size, off_t offset);

}  // namespace preview
