// Whether this build has threads, and the one way the tool starts one. A WebAssembly build
// without pthreads has none: there every thread the tool would start fails to start, and each
// place that starts threads does its work on the calling thread instead, with the same bytes.
#pragma once

#include <functional>
#include <system_error>
#include <thread>
#include <utility>

namespace preview {

#if defined(__EMSCRIPTEN__) && !defined(__EMSCRIPTEN_PTHREADS__)
constexpr bool kThreadsBuilt = false;
#else
constexpr bool kThreadsBuilt = true;
#endif

// Starts a thread running `body`; throws std::system_error when the system will not.
using ThreadStarter = std::function<std::thread(std::function<void()>)>;

// A thread through `start` (none given: std::thread). Throws std::system_error when the system
// starts none, and always in a build without threads.
inline std::thread start_thread(const ThreadStarter& start, std::function<void()> body) {
    if (!kThreadsBuilt)
        throw std::system_error(std::make_error_code(std::errc::operation_not_supported),
                                "built without threads");
    return start ? start(std::move(body)) : std::thread(std::move(body));
}

}  // namespace preview
