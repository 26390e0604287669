/* Loaded before the C library into dotw-preview by its tests: unnamed files (O_TMPFILE) are
   refused as on a file system without them, so that the tool's named temporaries are made and
   can be seen. Every other open goes through. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>

typedef int (*open_function)(const char*, int, ...);
typedef int (*openat_function)(int, const char*, int, ...);

/* The C library's own, found once at load time, before any thread of the tool runs. */
static open_function real_open, real_open64;
static openat_function real_openat, real_openat64;

__attribute__((constructor)) static void find_the_real_ones(void) {
    real_open = (open_function)dlsym(RTLD_NEXT, "open");
    real_open64 = (open_function)dlsym(RTLD_NEXT, "open64");
    real_openat = (openat_function)dlsym(RTLD_NEXT, "openat");
    real_openat64 = (openat_function)dlsym(RTLD_NEXT, "openat64");
}

static int unnamed(int flags) { return (flags & O_TMPFILE) == O_TMPFILE; }

#define MODE_ARGUMENT(flags, mode)                        \
    do {                                                  \
        if ((flags) & (O_CREAT | O_TMPFILE)) {            \
            va_list ap;                                   \
            va_start(ap, flags);                          \
            mode = (mode_t)va_arg(ap, int);               \
            va_end(ap);                                   \
        }                                                 \
    } while (0)

#define OPEN(name)                                                              \
    int name(const char* path, int flags, ...) {                                \
        mode_t mode = 0;                                                        \
        MODE_ARGUMENT(flags, mode);                                             \
        if (unnamed(flags)) {                                                   \
            errno = EOPNOTSUPP;                                                 \
            return -1;                                                          \
        }                                                                       \
        return real_##name(path, flags, mode);                                  \
    }

#define OPENAT(name)                                                            \
    int name(int dir, const char* path, int flags, ...) {                       \
        mode_t mode = 0;                                                        \
        MODE_ARGUMENT(flags, mode);                                             \
        if (unnamed(flags)) {                                                   \
            errno = EOPNOTSUPP;                                                 \
            return -1;                                                          \
        }                                                                       \
        return real_##name(dir, path, flags, mode);                             \
    }

OPEN(open)
OPEN(open64)
OPENAT(openat)
OPENAT(openat64)
