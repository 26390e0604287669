/* Loaded before the C library into dotw-preview by its tests: every fsync fails as on a disk
   that lost the data, so that the tool's answer to that can be seen. */
#include <errno.h>

int fsync(int fd) {
    (void)fd;
    errno = EIO;
    return -1;
}

int fdatasync(int fd) {
    (void)fd;
    errno = EIO;
    return -1;
}
