#include "files/process_limits.hpp"

#include <malloc.h>
#include <pthread.h>

#include <cstddef>

namespace preview {

namespace {
// One arena: the threads allocate little, so sharing it costs nothing measurable.
constexpr int kArenas = 1;
constexpr std::size_t kThreadStack = std::size_t(2) << 20;
}  // namespace

void keep_address_space_small() {
    mallopt(M_ARENA_MAX, kArenas);
    pthread_attr_t attr;
    if (pthread_getattr_default_np(&attr) != 0) return;
    std::size_t stack = 0;
    if (pthread_attr_getstacksize(&attr, &stack) == 0 && stack > kThreadStack &&
        pthread_attr_setstacksize(&attr, kThreadStack) == 0)
        pthread_setattr_default_np(&attr);
    pthread_attr_destroy(&attr);
}

}  // namespace preview
