// What the processor offers the kernels: on x86 asked of the processor itself with CPUID, in
// WebAssembly fixed when the module is built.
//
// The answer is a fact about the machine: it is probed once and kept in one word, the only
// mutable state of the library. Every result stays a function of the call's arguments, since
// every kernel gives the bytes of the plain walk. Probing once matters because CPUID traps to
// the hypervisor in a virtual machine and costs about as much as a whole tile there.
#pragma once

#include <cstdint>

namespace dotw {

// Instruction sets, as bits of the feature word.
enum Isa : unsigned {
    isa_ssse3 = 1u << 0,
    isa_avx2 = 1u << 1,
    // WebAssembly's 128-bit SIMD: fixed when the module is built (-msimd128), since an engine
    // without it rejects the whole module. Nothing is probed.
    isa_simd128 = 1u << 2,
    // AVX-512 Foundation, Byte and Word, and Vector Length (mask registers, byte-masked stores,
    // 512-bit vectors and 256-bit ones); counted only with AVX2, whose instructions the same
    // kernels use.
    isa_avx512 = 1u << 3,
};

struct CpuidResult {
    std::uint32_t eax, ebx, ecx, edx;
};

namespace cpuid_bits {
constexpr std::uint32_t leaf1_ecx_ssse3 = 1u << 9;
constexpr std::uint32_t leaf1_ecx_osxsave = 1u << 27;
constexpr std::uint32_t leaf1_ecx_avx = 1u << 28;
constexpr std::uint32_t leaf7_ebx_avx2 = 1u << 5;
constexpr std::uint32_t leaf7_ebx_avx512f = 1u << 16;
constexpr std::uint32_t leaf7_ebx_avx512bw = 1u << 30;
constexpr std::uint32_t leaf7_ebx_avx512vl = 1u << 31;
constexpr std::uint32_t leaf7_ebx_avx512 =
    leaf7_ebx_avx512f | leaf7_ebx_avx512bw | leaf7_ebx_avx512vl;
constexpr std::uint64_t xcr0_xmm_ymm = 0x6;  // SSE and AVX register state saved by the system
// ... and the AVX-512 state besides: the mask registers (bit 5), the upper halves of ZMM0-15
// (bit 6) and ZMM16-31 (bit 7).
constexpr std::uint64_t xcr0_avx512 = xcr0_xmm_ymm | 0xE0;
}  // namespace cpuid_bits

// The feature word from what the processor answers. `probe` offers cpuid(leaf, subleaf) and
// xgetbv0() (XCR0); xgetbv is asked only where CPUID says the system enabled it (OSXSAVE),
// since the instruction faults otherwise. AVX2 counts only where the system saves the YMM
// registers on a thread switch: a processor with AVX2 under a system that does not would
// lose the upper halves of the registers. AVX-512 likewise needs the system to save the mask
// registers and the upper halves of all 32 vector registers, any of which a kernel built for
// AVX-512 may use.
template <typename Probe>
unsigned features_from(Probe& probe) {
    using namespace cpuid_bits;
    const std::uint32_t max_leaf = probe.cpuid(0, 0).eax;
    if (max_leaf < 1) return 0;
    const CpuidResult leaf1 = probe.cpuid(1, 0);
    unsigned features = 0;
    if (leaf1.ecx & leaf1_ecx_ssse3) features |= isa_ssse3;
    const bool has_xgetbv = (leaf1.ecx & leaf1_ecx_osxsave) && (leaf1.ecx & leaf1_ecx_avx);
    const std::uint64_t xcr0 = has_xgetbv ? probe.xgetbv0() : 0;
    if ((xcr0 & xcr0_xmm_ymm) != xcr0_xmm_ymm || max_leaf < 7) return features;
    const std::uint32_t leaf7_ebx = probe.cpuid(7, 0).ebx;
    if (!(leaf7_ebx & leaf7_ebx_avx2)) return features;
    features |= isa_avx2;
    if ((leaf7_ebx & leaf7_ebx_avx512) == leaf7_ebx_avx512 && (xcr0 & xcr0_avx512) == xcr0_avx512)
        features |= isa_avx512;
    return features;
}

// The instruction sets this processor and system support, probed on first use.
unsigned cpu_features();

}  // namespace dotw
