/*
 * Gives callers a descriptor they can seek in: the one they have when it rewinds, or else a
 * nameless temporary file filled from it.
 */
#include "files/spool_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace preview {

int make_spool_file(std::string& error) {
    const char* dir = std::getenv("TMPDIR");
    if (!dir || !*dir) dir = "/tmp";
    const int fd = ::open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0)
        error = std::string("cannot make a spool file in ") + dir + ": " + std::strerror(errno);
    return fd;
}

int seekable_copy(int fd, const unsigned char* head, std::size_t head_size, std::string& error) {
    // Rewinding also brings back the bytes in `head`, so they need no copying; a pipe fails here.
    if (::lseek(fd, 0, SEEK_SET) == 0) return fd;
    const int spool = make_spool_file(error);
    if (spool < 0) return -1;
    std::vector<char> buffer(1 << 20);
    // `head` was already taken from `fd`, so it goes in first to keep the byte order.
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
    // The writes left the offset at the end; the caller reads from the first byte.
    if (!ok || ::lseek(spool, 0, SEEK_SET) != 0) {
        error = std::strerror(errno);
        ::close(spool);
        return -1;
    }
    ::close(fd);
    return spool;
}

}  // namespace preview
