// The plug-in held to the reference model: every darkness/coverage pair at every threshold,
// and seeded random tiles with random strides and aliasing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "support/guarded_buffer.hpp"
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

// Every buffer of both calls in turn of exactly the size the call's contract gives it, right
// against an inaccessible page (after its last byte, then before its first), the others
// ordinary: through the exported functions, at the layouts of the kernel rows (whichever row
// this processor takes) and at layouts the plain walk serves, negative strides included.
TEST(AgainstModel, ExactBuffersAgainstInaccessiblePages) {
    if (!kHaveGuardPages) GTEST_SKIP() << "no page protection here";
    struct Case {
        int channels, pixel_stride, alpha_stride;
    };
    const Case cases[] = {{1, 1, 1}, {3, 3, 1}, {3, 4, 1},   {1, 2, 1},
                          {3, 5, 1}, {3, 3, 2}, {3, -4, -1}, {1, -1, 1}};
    Rng rng(0x6A6F);
    // The bytes a buffer spans, and the address of its pixel 0 within them.
    const auto span = [](int stride, int bytes) {
        return 4095u * unsigned(std::abs(stride)) + unsigned(bytes);
    };
    const auto pixel0 = [](std::uint8_t* p, int stride) {
        return p + (stride < 0 ? 4095u * unsigned(-stride) : 0u);
    };
    for (const auto& c : cases) {
        const int ps = c.pixel_stride, as = c.alpha_stride, ch = c.channels;
        const std::size_t colour = span(ps, ch), plane = span(as, 1);
        const std::size_t out_size = 4096u * unsigned(ch + 1);
        for (auto guard : {GuardedBuffer::Guard::after, GuardedBuffer::Guard::before}) {
            for (int which = 0; which < 5; ++which) {
                std::vector<std::uint8_t> src(colour), base(colour), sa(plane), ba(plane),
                    dst(colour);
                rng.fill(src);
                rng.fill(base);
                rng.fill_coverage(sa);
                rng.fill(ba);
                rng.fill(dst);
                std::vector<std::uint8_t> blend_model = dst;
                ref::blend(pixel0(blend_model.data(), ps), pixel0(src.data(), ps),
                           pixel0(sa.data(), as), ps, as, ch, 0);
                std::vector<std::uint8_t> merge_model(out_size, 0x11);
                ref::merge(merge_model.data(), pixel0(src.data(), ps), pixel0(base.data(), ps),
                           pixel0(sa.data(), as), pixel0(ba.data(), as), ps, as, as, ch, 0);
                const auto what = [&](const char* op) {
                    return std::string(op) + " channels " + std::to_string(ch) + " strides " +
                           std::to_string(ps) + "," + std::to_string(as) + " buffer " +
                           std::to_string(which) +
                           (guard == GuardedBuffer::Guard::after ? " (page after)"
                                                                 : " (page before)");
                };
                // blend: 0 dst, 1 src, 2 coverage.
                if (which < 3) {
                    std::vector<std::uint8_t>* owner[3] = {&dst, &src, &sa};
                    GuardedBuffer g(owner[which]->size(), guard);
                    g.fill_from(owner[which]->data());
                    std::uint8_t* ptr[3] = {dst.data(), src.data(), sa.data()};
                    ptr[which] = g.data();
                    plugin().blend(pixel0(ptr[0], ps), pixel0(ptr[1], ps), pixel0(ptr[2], as), ps,
                                   as, ch, 0, 0);
                    const std::uint8_t* result = which == 0 ? g.data() : dst.data();
                    EXPECT_EQ(std::vector<std::uint8_t>(result, result + colour), blend_model)
                        << what("blend");
                }
                // merge: 0 out, 1 src, 2 base, 3 coverage, 4 base alpha.
                std::vector<std::uint8_t> out(out_size, 0x11);
                std::vector<std::uint8_t>* owner[5] = {&out, &src, &base, &sa, &ba};
                GuardedBuffer g(owner[which]->size(), guard);
                g.fill_from(owner[which]->data());
                std::uint8_t* ptr[5] = {out.data(), src.data(), base.data(), sa.data(), ba.data()};
                ptr[which] = g.data();
                plugin().merge(ptr[0], pixel0(ptr[1], ps), pixel0(ptr[2], ps), pixel0(ptr[3], as),
                               pixel0(ptr[4], as), ps, as, as, ch, 0, 0);
                const std::uint8_t* result = which == 0 ? g.data() : out.data();
                EXPECT_EQ(std::vector<std::uint8_t>(result, result + out_size), merge_model)
                    << what("merge");
            }
        }
    }
}
