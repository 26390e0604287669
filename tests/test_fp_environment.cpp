// The result must not depend on the calling thread's rounding mode, and the library must
// leave that mode as it found it.
#include <gtest/gtest.h>

#include <cfenv>
#include <vector>

#include "support/plugin_api.hpp"
#include "support/rng.hpp"

using namespace testing_support;

namespace {

// All 65,536 darkness/coverage pairs laid out over 16 one-channel tiles of 64 x 64: tile t
// holds coverages 16t..16t+15, each in a band of 4 rows, with darkness running across. Each
// band is offset so that every pair meets many screen cells.
std::vector<std::uint8_t> run_all_pairs() {
    std::vector<std::uint8_t> results;
    std::vector<std::uint8_t> src(4096), alpha(4096), dst(4096);
    for (int shift = 0; shift < 16; ++shift) {
        for (int t = 0; t < 16; ++t) {
            for (int n = 0; n < 4096; ++n) {
                const int x = n % 64, y = n / 64;
                const int darkness = (x * 4 + (y % 4) + shift * 17) & 255;
                src[std::size_t(n)] = std::uint8_t(255 - darkness);
                alpha[std::size_t(n)] = std::uint8_t(t * 16 + y / 4);
            }
            dst.assign(4096, 0x80);
            plugin().blend(dst.data(), src.data(), alpha.data(), 1, 1, 1, 0, 0);
            results.insert(results.end(), dst.begin(), dst.end());
            std::vector<std::uint8_t> out(8192);
            plugin().merge(out.data(), src.data(), src.data(), alpha.data(), alpha.data(), 1, 1, 1,
                           1, 0, 0);
            results.insert(results.end(), out.begin(), out.end());
        }
    }
    return results;
}

}  // namespace

TEST(FloatingPointEnvironment, EveryRoundingModeGivesTheSameResults) {
    const int saved = std::fegetround();
    ASSERT_EQ(std::fesetround(FE_TONEAREST), 0);
    const auto nearest = run_all_pairs();
    struct Mode { int mode; const char* name; };
    const Mode modes[] = {{FE_DOWNWARD, "downward"}, {FE_UPWARD, "upward"},
                          {FE_TOWARDZERO, "toward zero"}, {FE_TONEAREST, "nearest"}};
    for (const auto& m : modes) {
        ASSERT_EQ(std::fesetround(m.mode), 0) << m.name;
        const auto got = run_all_pairs();
        const int after = std::fegetround();
        std::fesetround(FE_TONEAREST);
        EXPECT_EQ(after, m.mode) << "the library changed the rounding mode";
        EXPECT_TRUE(got == nearest) << "results differ when rounding " << m.name;
    }
    std::fesetround(saved);
}
