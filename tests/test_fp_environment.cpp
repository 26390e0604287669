// The result must not depend on the calling thread's floating-point settings (rounding mode,
// unmasked exceptions, denormals flushed to zero), and the library must leave them as it found
// them.
#include <gtest/gtest.h>

#include <cfenv>
#include <cstdint>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#define DOTW_TEST_X86_FP_CONTROL 1
#else
#define DOTW_TEST_X86_FP_CONTROL 0
#endif

#include "support/plugin_api.hpp"
#include "support/tile_cases.hpp"

using namespace testing_support;

namespace {

// `n` seeded random blend and merge tiles, and what the reference model makes of each.
struct RandomTiles {
    std::vector<BlendCase> blends, expect_b;
    std::vector<MergeCase> merges, expect_m;
};
RandomTiles random_tiles(std::uint64_t seed, int n) {
    Rng rng(seed);
    RandomTiles t;
    for (int i = 0; i < n; ++i) {
        t.blends.push_back(random_blend_case(rng, Layout::separate));
        t.merges.push_back(random_merge_case(rng, Layout::separate));
    }
    t.expect_b = t.blends;
    t.expect_m = t.merges;
    for (auto& c : t.expect_b) run_reference(c);
    for (auto& c : t.expect_m) run_reference(c);
    return t;
}

}  // namespace

TEST(FloatingPointEnvironment, EveryRoundingModeGivesTheSameResults) {
    const int saved = std::fegetround();
    ASSERT_EQ(std::fesetround(FE_TONEAREST), 0);
    const auto nearest = run_pair_sweep(plugin());
    struct Mode {
        int mode;
        const char* name;
    };
    const Mode modes[] = {{FE_DOWNWARD, "downward"},
                          {FE_UPWARD, "upward"},
                          {FE_TOWARDZERO, "toward zero"},
                          {FE_TONEAREST, "nearest"}};
    for (const auto& m : modes) {
        ASSERT_EQ(std::fesetround(m.mode), 0) << m.name;
        const auto got = run_pair_sweep(plugin());
        const int after = std::fegetround();
        std::fesetround(FE_TONEAREST);
        EXPECT_EQ(after, m.mode) << "the library changed the rounding mode";
        EXPECT_TRUE(got == nearest) << "results differ when rounding " << m.name;
    }
    std::fesetround(saved);
}

TEST(FloatingPointEnvironment, RandomTilesAreTheSameInEveryRoundingMode) {
    auto [blends, expect_b, merges, expect_m] = random_tiles(0xFE, 200);
    for (int mode : {FE_DOWNWARD, FE_UPWARD, FE_TOWARDZERO}) {
        auto got_b = blends;
        auto got_m = merges;
        ASSERT_EQ(std::fesetround(mode), 0);
        for (auto& c : got_b) run_plugin(plugin(), c);
        for (auto& c : got_m) run_plugin(plugin(), c);
        std::fesetround(FE_TONEAREST);
        for (std::size_t i = 0; i < blends.size(); ++i) {
            ASSERT_EQ(got_b[i].arena, expect_b[i].arena)
                << "mode " << mode << " " << got_b[i].describe();
            ASSERT_EQ(got_m[i].arena, expect_m[i].arena)
                << "mode " << mode << " " << got_m[i].describe();
        }
    }
}

#if DOTW_TEST_X86_FP_CONTROL
namespace {

// The SSE control and status register and the x87 control word, as a host may set them.
struct FpControl {
    unsigned mxcsr;
    std::uint16_t x87;
};
FpControl read_fp_control() {
    FpControl c{_mm_getcsr(), 0};
    __asm__ __volatile__("fnstcw %0" : "=m"(c.x87));
    return c;
}
void write_fp_control(FpControl c) {
    _mm_setcsr(c.mxcsr);
    __asm__ __volatile__("fldcw %0" : : "m"(c.x87));
}

constexpr unsigned kMxcsrMasks =
    0x1F80;  // invalid, denormal, divide, overflow, underflow, precision
constexpr unsigned kFlushToZero = 0x8000, kDenormalsAreZero = 0x0040;
constexpr std::uint16_t kX87Masks = 0x3F;

}  // namespace
#endif

// Every floating-point exception unmasked (SSE and x87: any such operation in a call would trap
// at once) and denormals flushed to zero and read as zero: the same bytes as the reference
// model gives in the default environment, and the settings as they were.
TEST(FloatingPointEnvironment, UnmaskedExceptionsAndFlushedDenormals) {
#if !DOTW_TEST_X86_FP_CONTROL
    GTEST_SKIP() << "no x86 floating-point control here";
#else
    auto [blends, expect_b, merges, expect_m] = random_tiles(0xF7, 100);
    const auto sweep_expected = run_pair_sweep(plugin());

    const FpControl saved = read_fp_control();
    std::feclearexcept(FE_ALL_EXCEPT);  // a pending flag would trap as soon as it is unmasked
    const FpControl strict{(saved.mxcsr & ~kMxcsrMasks) | kFlushToZero | kDenormalsAreZero,
                           static_cast<std::uint16_t>(saved.x87 & ~kX87Masks)};
    write_fp_control(strict);
    for (auto& c : blends) run_plugin(plugin(), c);
    for (auto& c : merges) run_plugin(plugin(), c);
    const auto sweep = run_pair_sweep(plugin());
    const FpControl after = read_fp_control();
    write_fp_control(saved);

    EXPECT_EQ(after.mxcsr & ~0x3Fu, strict.mxcsr & ~0x3Fu) << "the library changed MXCSR";
    EXPECT_EQ(after.x87, strict.x87) << "the library changed the x87 control word";
    EXPECT_TRUE(sweep == sweep_expected);
    for (std::size_t i = 0; i < blends.size(); ++i) {
        ASSERT_EQ(blends[i].arena, expect_b[i].arena) << blends[i].describe();
        ASSERT_EQ(merges[i].arena, expect_m[i].arena) << merges[i].describe();
    }
#endif
}
