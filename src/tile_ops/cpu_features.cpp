#include "tile_ops/cpu_features.hpp"

#include <atomic>

#if defined(__i386__) || defined(__x86_64__)
#include <cpuid.h>
#define DOTW_X86 1
#else
#define DOTW_X86 0
#endif

namespace dotw {

namespace {

#if DOTW_X86
struct ProcessorProbe {
    CpuidResult cpuid(std::uint32_t leaf, std::uint32_t subleaf) {
        CpuidResult r{};
        __cpuid_count(leaf, subleaf, r.eax, r.ebx, r.ecx, r.edx);
        return r;
    }
    std::uint64_t xgetbv0() {
        std::uint32_t lo, hi;
        __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
        return (std::uint64_t{hi} << 32) | lo;
    }
};
#endif

// The cached answer; kProbed marks it as taken. Threads that race to probe all write the same
// value, so relaxed order is enough: any value read is either "not yet" or the answer.
constexpr unsigned kProbed = 1u << 31;
std::atomic<unsigned> cached_features{0};

}  // namespace

unsigned cpu_features() {
    unsigned word = cached_features.load(std::memory_order_relaxed);
    if (word == 0) {
#if DOTW_X86
        ProcessorProbe probe;
        word = features_from(probe) | kProbed;
#elif defined(DOTW_BUILD_SIMD128) && DOTW_BUILD_SIMD128
        word = isa_simd128 | kProbed;
#else
        word = kProbed;
#endif
        cached_features.store(word, std::memory_order_relaxed);
    }
    return word & ~kProbed;
}

}  // namespace dotw
