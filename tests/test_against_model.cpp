// The plug-in held to the reference model: every darkness/coverage pair at every threshold,
// and seeded random tiles with random strides and aliasing.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "support/plugin_api.hpp"
#include "support/reference_model.hpp"
#include "support/rng.hpp"
#include "support/tile_cases.hpp"

using namespace testing_support;

// Through the library as a host loads it, at the layouts of its kernels; every kernel row is
// also swept on its own (test_kernels.cpp).
TEST(AgainstModel, EveryDarknessAndCoveragePairBothOperations) {
    long mismatched_tiles = 0;
    std::vector<std::uint8_t> colour, coverage, lib, model, base(4096 * 4, 0x42), ba(4096, 0x99);
    for (const auto& [channels, stride] : kKernelLayouts) {
        for (int batch = 0; batch < kSweepTiles; ++batch) {
            sweep_tile(batch, stride, channels, colour, coverage);
            lib = model = colour;  // blend in place of a copy of the layer
            plugin().blend(lib.data(), colour.data(), coverage.data(), stride, 1, channels, 0, 0);
            ref::blend(model.data(), colour.data(), coverage.data(), stride, 1, channels, 0);
            if (lib != model) ++mismatched_tiles;

            lib.assign(4096 * 4, 0xEE);
            model = lib;
            plugin().merge(lib.data(), colour.data(), base.data(), coverage.data(), ba.data(),
                           stride, 1, 1, channels, 0, 0);
            ref::merge(model.data(), colour.data(), base.data(), coverage.data(), ba.data(), stride,
                       1, 1, channels, 0);
            if (lib != model) ++mismatched_tiles;
        }
    }
    EXPECT_EQ(mismatched_tiles, 0);
}

TEST(AgainstModel, RandomTilesWithStridesAndAliasing) {
    Rng rng(0xD07Full);
    const Layout layouts[] = {Layout::separate, Layout::same_buffer, Layout::overlapping};
    for (int i = 0; i < 1500; ++i) {
        const Layout layout = layouts[i % 3];
        BlendCase b = random_blend_case(rng, layout);
        BlendCase b_model = b;
        run_plugin(plugin(), b);
        run_reference(b_model);
        ASSERT_EQ(first_difference(b.arena, b_model.arena), -1) << b.describe();

        MergeCase m = random_merge_case(rng, layout);
        MergeCase m_model = m;
        run_plugin(plugin(), m);
        run_reference(m_model);
        ASSERT_EQ(first_difference(m.arena, m_model.arena), -1) << m.describe();
    }
}

TEST(AgainstModel, NegativeStridesWalkBackwards) {
    // Pixel n sits at byte n * stride whatever the sign; a host may hand the last pixel's
    // address with a negative stride.
    Rng rng(31);
    std::vector<std::uint8_t> src(4096 * 3), alpha(4096);
    rng.fill(src);
    rng.fill_coverage(alpha);
    auto lib = src, model = src;
    const std::size_t last = 4095 * 3;
    plugin().blend(lib.data() + last, src.data() + last, alpha.data() + 4095, -3, -1, 3, 0, 0);
    ref::blend(model.data() + last, src.data() + last, alpha.data() + 4095, -3, -1, 3, 0);
    EXPECT_EQ(lib, model);
    EXPECT_NE(lib, src);
}
