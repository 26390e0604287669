/* Loaded into dotw-preview by its tests: getrandom fills its Nth call's buffer (from 0) with the
   byte N, so that the names the tool draws for its temporaries are known beforehand and a test
   can put something at them first. */
#include <stddef.h>
#include <string.h>
#include <sys/types.h>

static unsigned char calls;

ssize_t getrandom(void* buffer, size_t length, unsigned int flags) {
    (void)flags;
    memset(buffer, calls++, length);
    return (ssize_t)length;
}
