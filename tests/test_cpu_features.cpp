// The decision of which instruction sets to use, from canned CPUID and XGETBV answers, and the
// library's own probe on this processor.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <utility>

#include "tile_ops/cpu_features.hpp"

namespace {

using dotw::CpuidResult;

// A processor that answers from a table; it records what it was asked.
struct CannedProcessor {
    std::map<std::uint32_t, CpuidResult> leaves;
    std::uint64_t xcr0 = 0;
    bool xgetbv_executed = false;
    std::set<std::uint32_t> leaves_asked;

    CpuidResult cpuid(std::uint32_t leaf, std::uint32_t /*subleaf*/) {
        leaves_asked.insert(leaf);
        const auto it = leaves.find(leaf);
        return it == leaves.end() ? CpuidResult{0, 0, 0, 0} : it->second;
    }
    std::uint64_t xgetbv0() {
        xgetbv_executed = true;
        return xcr0;
    }
};

constexpr std::uint32_t kSsse3 = 1u << 9, kOsxsave = 1u << 27, kAvx = 1u << 28, kAvx2 = 1u << 5;
constexpr std::uint32_t kAvx512f = 1u << 16, kAvx512bw = 1u << 30, kAvx512vl = 1u << 31;
constexpr std::uint32_t kAvx512 = kAvx2 | kAvx512f | kAvx512bw | kAvx512vl;  // leaf 7's EBX
// XCR0: x87, SSE and AVX state, the opmask registers, the upper halves of ZMM0-15, ZMM16-31.
constexpr std::uint64_t kXcr0Avx512 = 0x1 | 0x2 | 0x4 | 0x20 | 0x40 | 0x80;
constexpr std::uint32_t kLeaf1Avx = kSsse3 | kOsxsave | kAvx;

CannedProcessor processor(std::uint32_t max_leaf, std::uint32_t leaf1_ecx, std::uint64_t xcr0,
                          std::uint32_t leaf7_ebx) {
    CannedProcessor p;
    p.leaves[0] = {max_leaf, 0x68747541, 0x444D4163, 0x69746E65};
    p.leaves[1] = {0x00A20F10, 0, leaf1_ecx, 0x178BFBFF};
    p.leaves[7] = {0, leaf7_ebx, 0, 0};
    p.xcr0 = xcr0;
    return p;
}

}  // namespace

TEST(CpuFeatures, DecisionFromCannedRegisters) {
    struct Case {
        const char* what;
        CannedProcessor cpu;
        unsigned expected;
        bool xgetbv_executed;
    };
    const unsigned both = dotw::isa_ssse3 | dotw::isa_avx2;
    const unsigned all = both | dotw::isa_avx512;
    Case cases[] = {
        {"AVX2 with the system saving XMM and YMM",
         processor(13, kSsse3 | kOsxsave | kAvx, 0x7, kAvx2), both, true},
        {"AVX2 bit set but YMM state not enabled",
         processor(13, kSsse3 | kOsxsave | kAvx, 0x3, kAvx2), dotw::isa_ssse3, true},
        {"YMM enabled but XMM state not", processor(13, kSsse3 | kOsxsave | kAvx, 0x4, kAvx2),
         dotw::isa_ssse3, true},
        {"OSXSAVE clear: XGETBV would fault", processor(13, kSsse3 | kAvx, 0x7, kAvx2),
         dotw::isa_ssse3, false},
        {"AVX clear", processor(13, kSsse3 | kOsxsave, 0x7, kAvx2), dotw::isa_ssse3, false},
        {"leaf 7 beyond the highest leaf", processor(6, kSsse3 | kOsxsave | kAvx, 0x7, kAvx2),
         dotw::isa_ssse3, true},
        {"AVX without AVX2", processor(13, kSsse3 | kOsxsave | kAvx, 0x7, 0), dotw::isa_ssse3,
         true},
        {"SSE2 only", processor(13, 0, 0, 0), 0, false},
        {"no leaf 1", processor(0, kSsse3 | kOsxsave | kAvx, 0x7, kAvx2), 0, false},
        // AVX-512: all three of F, BW and VL, and the system saving the mask registers and
        // the upper halves of all 32 vector registers.
        {"AVX-512 with the system saving its state", processor(13, kLeaf1Avx, kXcr0Avx512, kAvx512),
         all, true},
        {"AVX-512, highest leaf exactly 7", processor(7, kLeaf1Avx, kXcr0Avx512, kAvx512), all,
         true},
        {"AVX-512, highest leaf 6: leaf 7 not asked", processor(6, kLeaf1Avx, kXcr0Avx512, kAvx512),
         dotw::isa_ssse3, true},
        {"AVX-512 without AVX512F", processor(13, kLeaf1Avx, kXcr0Avx512, kAvx512 & ~kAvx512f),
         both, true},
        {"AVX-512 without AVX512BW", processor(13, kLeaf1Avx, kXcr0Avx512, kAvx512 & ~kAvx512bw),
         both, true},
        {"AVX-512 without AVX512VL", processor(13, kLeaf1Avx, kXcr0Avx512, kAvx512 & ~kAvx512vl),
         both, true},
        {"AVX-512 without AVX2", processor(13, kLeaf1Avx, kXcr0Avx512, kAvx512 & ~kAvx2),
         dotw::isa_ssse3, true},
        {"AVX-512, XCR0 without SSE state (bit 1)",
         processor(13, kLeaf1Avx, kXcr0Avx512 & ~0x2ull, kAvx512), dotw::isa_ssse3, true},
        {"AVX-512, XCR0 without AVX state (bit 2)",
         processor(13, kLeaf1Avx, kXcr0Avx512 & ~0x4ull, kAvx512), dotw::isa_ssse3, true},
        {"AVX-512, XCR0 without the mask registers (bit 5)",
         processor(13, kLeaf1Avx, kXcr0Avx512 & ~0x20ull, kAvx512), both, true},
        {"AVX-512, XCR0 without the upper halves of ZMM0-15 (bit 6)",
         processor(13, kLeaf1Avx, kXcr0Avx512 & ~0x40ull, kAvx512), both, true},
        {"AVX-512, XCR0 without ZMM16-31 (bit 7)",
         processor(13, kLeaf1Avx, kXcr0Avx512 & ~0x80ull, kAvx512), both, true},
        {"AVX-512, OSXSAVE clear", processor(13, kSsse3 | kAvx, kXcr0Avx512, kAvx512),
         dotw::isa_ssse3, false},
    };
    for (auto& c : cases) {
        EXPECT_EQ(dotw::features_from(c.cpu), c.expected) << c.what;
        EXPECT_EQ(c.cpu.xgetbv_executed, c.xgetbv_executed) << c.what;
        const std::uint32_t max_leaf = c.cpu.leaves[0].eax;
        for (std::uint32_t leaf : c.cpu.leaves_asked)
            EXPECT_LE(leaf, max_leaf) << c.what << ": leaf " << leaf;
    }
}

// The probe on this processor agrees with what the compiler's runtime reads from CPUID, and
// the cached word gives the same answer every time.
TEST(CpuFeatures, ThisProcessor) {
    const unsigned features = dotw::cpu_features();
#if defined(__i386__) || defined(__x86_64__)
    __builtin_cpu_init();
    EXPECT_EQ((features & dotw::isa_ssse3) != 0, __builtin_cpu_supports("ssse3") != 0);
    EXPECT_EQ((features & dotw::isa_avx2) != 0, __builtin_cpu_supports("avx2") != 0);
    // The compiler's runtime also asks the system about the registers (XCR0) for AVX-512.
    const bool avx512 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("avx512f") &&
                        __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl");
    EXPECT_EQ((features & dotw::isa_avx512) != 0, avx512);
#endif
    EXPECT_EQ(dotw::cpu_features(), features);
    std::printf("[ processor ] SSSE3 %s, AVX2 %s, AVX-512 %s\n",
                (features & dotw::isa_ssse3) ? "yes" : "no",
                (features & dotw::isa_avx2) ? "yes" : "no",
                (features & dotw::isa_avx512) ? "yes" : "no");
}
