// The plug-in held to the reference model: every darkness/coverage pair at every threshold,
// and seeded random tiles with random strides and aliasing.
#include <gtest/gtest.h>

#include <iostream>
#include <vector>

#include "support/plugin_api.hpp"
#include "support/reference_model.hpp"
#include "support/rng.hpp"
#include "support/tile_cases.hpp"

using namespace testing_support;

namespace {

// Tile `batch` of the exhaustive sweep: each 16 x 16 block holds one darkness/coverage pair,
// so the block meets all 256 cells of the screen. 4096 tiles cover all 65,536 pairs.
void sweep_tile(int batch, int stride, int channels, std::vector<std::uint8_t>& colour,
                std::vector<std::uint8_t>& coverage) {
    colour.assign(4096u * unsigned(stride), 0x77);
    coverage.assign(4096, 0);
    for (int n = 0; n < 4096; ++n) {
        const int block = (n / 64 / 16) * 4 + (n % 64) / 16;
        const int pair = batch * 16 + block;
        const auto grey = static_cast<std::uint8_t>(255 - (pair & 255));
        for (int c = 0; c < channels; ++c) colour[std::size_t(n * stride + c)] = grey;
        coverage[std::size_t(n)] = static_cast<std::uint8_t>(pair >> 8);
    }
}

}  // namespace

TEST(AgainstModel, EveryDarknessAndCoveragePairBothOperations) {
    long pixels = 0, black = 0, mismatched_tiles = 0;
    std::vector<std::uint8_t> colour, coverage, lib, model, base(4096 * 4, 0x42), ba(4096, 0x99);
    for (int channels : {1, 3}) {
        const int stride = channels == 1 ? 1 : 4;
        for (int batch = 0; batch < 4096; ++batch) {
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
            for (int n = 0; n < 4096; ++n) {
                if (coverage[std::size_t(n)] != 0 && lib[std::size_t(n * (channels + 1))] == 0)
                    ++black;
            }
            pixels += 4096;
        }
    }
    EXPECT_EQ(mismatched_tiles, 0);
    std::cout << "[ figures ] " << pixels << " pixels per operation over 65,536 pairs x 256 "
              << "cells x 2 layouts, " << black << " black dots, " << mismatched_tiles
              << " tiles differing from the model\n";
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
