// Whether this test program is built with AddressSanitizer or ThreadSanitizer: their shadow
// memory reserves far more address space than any limit allows, and peaks say nothing.
#pragma once

namespace testing_support {

// GCC says so with macros of its own, clang through __has_feature.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define DOTW_TEST_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(DOTW_TEST_SANITIZED)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

}  // namespace testing_support
