#include "files/io.hpp"

#include <unistd.h>

#include <cerrno>

namespace preview {

namespace {

// `transfer(p, n, at)` moves up to n bytes at p, at `at` bytes into the whole; repeated until
// all are moved, the data end (`stop_at_end`), or it fails.
template <typename Transfer>
ssize_t all_of(Transfer transfer, std::size_t size, bool stop_at_end) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = transfer(done, size - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (n == 0) {
            if (stop_at_end) break;
            errno = ENOSPC;
            return -1;
        }
        done += std::size_t(n);
    }
    return ssize_t(done);
}

}  // namespace

ssize_t read_some(int fd, void* data, std::size_t size) {
    for (;;) {
        const ssize_t n = ::read(fd, data, size);
        if (n >= 0 || errno != EINTR) return n;
    }
}

ssize_t read_all(int fd, void* data, std::size_t size) {
    auto* p = static_cast<unsigned char*>(data);
    return all_of([&](std::size_t at, std::size_t n) { return ::read(fd, p + at, n); }, size, true);
}

ssize_t pread_all(int fd, void* data, std::size_t size, off_t offset) {
    auto* p = static_cast<unsigned char*>(data);
    return all_of(
        [&](std::size_t at, std::size_t n) { return ::pread(fd, p + at, n, offset + off_t(at)); },
        size, true);
}

bool write_all(int fd, const void* data, std::size_t size) {
    const auto* p = static_cast<const unsigned char*>(data);
    return all_of([&](std::size_t at, std::size_t n) { return ::write(fd, p + at, n); }, size,
                  false) >= 0;
}

bool pwrite_all(int fd, const void* data, std::size_t size, off_t offset) {
    const auto* p = static_cast<const unsigned char*>(data);
    return all_of([&](std::size_t at,
                      std::size_t n) { return ::pwrite(fd, p + at, n, offset + off_t(at)); },
                  size, false) >= 0;
}

}  // namespace preview
