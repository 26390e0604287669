// blend through the loaded plug-in: its documented cases.
#include <gtest/gtest.h>

#include <climits>
#include <vector>

#include "support/guarded_buffer.hpp"
#include "support/plugin_api.hpp"
#include "support/rng.hpp"
#include "support/tiles.hpp"

using namespace testing_support;

namespace {

// Coverage stride is fixed at 1, so `alpha` must hold 4096 bytes, and both colour vectors must
// reach pixel 4095 at `stride`; nothing here checks the sizes.
void call_blend(std::vector<std::uint8_t>& dst, const std::vector<std::uint8_t>& src,
                const std::vector<std::uint8_t>& alpha, int stride, int channels, int reserved = 0,
                int bypass = 0) {
    plugin().blend(dst.data(), src.data(), alpha.data(), stride, 1, channels, reserved, bypass);
}

}  // namespace

TEST(Blend, CallsThatMustLeaveTheDestinationAlone) {
    struct Case {
        const char* what;
        int channels, bypass;
    };
    const Case cases[] = {{"bypass 1", 3, 1},   {"bypass -1", 1, -1}, {"channels 0", 0, 0},
                          {"channels 2", 2, 0}, {"channels 4", 4, 0}, {"channels -3", -3, 0}};
    Rng rng(11);
    // Random bytes in both buffers with full coverage: a call that painted would turn pixels to 0
    // or 255, so comparing with the copy taken beforehand shows it.
    for (const auto& c : cases) {
        std::vector<std::uint8_t> dst(4096 * 4), src(4096 * 4);
        rng.fill(dst);
        rng.fill(src);
        const auto before = dst;
        call_blend(dst, src, plane(255), 4, c.channels, 0, c.bypass);
        EXPECT_EQ(dst, before) << c.what;
    }
}

// A set bypass flag (any value but 0) or an unsupported channel count: the call reads and
// writes nothing at all. Every pointer lies on an inaccessible page, so one access faults.
TEST(Blend, IgnoredCallsTouchNoBuffer) {
    if (!kHaveGuardPages) GTEST_SKIP() << "no page protection here";
    InaccessiblePages pages(16);
    std::uint8_t* p = pages.data();
    for (const auto& c : kIgnoredCalls)
        for (int stride : {1, 3, 4}) {
            // At stride 4 a colour buffer spans 16,384 bytes, so steps of 20,000 keep the three
            // buffers apart. The second call shares one address for destination and layer and sets
            // `reserved`, in case either selects another path.
            plugin().blend(p, p + 20000, p + 40000, stride, 1, c.channels, 0, c.bypass);
            plugin().blend(p, p, p + 40000, stride, 1, c.channels, 7, c.bypass);  // in place
        }
    // Reached only if no access faulted; the calls have no result to compare.
    SUCCEED() << "no call touched its buffers";
}

TEST(Blend, NullBuffersDoNothing) {
    std::vector<std::uint8_t> dst(4096 * 3, 9), src(4096 * 3, 0);
    const auto alpha = plane(255);
    const auto before = dst;
    // One pointer is null in each call and the other two are usable. The layer is black at full
    // coverage, so painting through a valid destination would turn its 9s into 0s.
    plugin().blend(nullptr, src.data(), alpha.data(), 3, 1, 3, 0, 0);
    plugin().blend(dst.data(), nullptr, alpha.data(), 3, 1, 3, 0, 0);
    plugin().blend(dst.data(), src.data(), nullptr, 3, 1, 3, 0, 0);
    EXPECT_EQ(dst, before);
}

TEST(Blend, ZeroCoverageKeepsTheDestinationEvenUnderBlack) {
    Rng rng(12);
    for (int channels : {1, 3}) {
        std::vector<std::uint8_t> dst(4096 * 4);
        rng.fill(dst);
        const auto before = dst;
        call_blend(dst, uniform(4, channels, {0, 0, 0}), plane(0), 4, channels);
        EXPECT_EQ(dst, before) << channels << " channels";
    }
}

// The destination's fourth bytes are random and the layer's are the filler 0xA5, so both clearing
// the fourth byte and copying it from the layer would show.
TEST(Blend, SolidBlackAtStrideFourLeavesTheFourthByte) {
    Rng rng(13);
    std::vector<std::uint8_t> dst(4096 * 4);
    rng.fill(dst);
    const auto before = dst;
    call_blend(dst, uniform(4, 3, {0, 0, 0}), plane(255), 4, 3);
    for (int n = 0; n < 4096; ++n) {
        for (int c = 0; c < 3; ++c) ASSERT_EQ(dst[std::size_t(n * 4 + c)], 0) << "pixel " << n;
        ASSERT_EQ(dst[std::size_t(n * 4 + 3)], before[std::size_t(n * 4 + 3)]) << "pixel " << n;
    }
}

TEST(Blend, WhiteLayerPaintsBlackDestinationWhite) {
    for (int channels : {1, 3}) {
        std::vector<std::uint8_t> dst(4096 * 3, 0);
        call_blend(dst, uniform(3, channels, {255, 255, 255}), plane(255), 3, channels);
        for (int n = 0; n < 4096; ++n)
            for (int c = 0; c < channels; ++c) ASSERT_EQ(dst[std::size_t(n * 3 + c)], 255);
    }
}

// Uniform tiles: how many pixels of each 16 x 16 block turn black, and one cell that must be
// (or must not be) among them.
TEST(Blend, UniformTilesGiveTheScreensDotCounts) {
    // `black` is the expected count among a block's 256 pixels; `row` and `col` pick one pixel
    // inside the block, and `cell_black` says whether it belongs to that count.
    struct Case {
        const char* what;
        std::array<std::uint8_t, 3> bgr;
        int channels;
        std::uint8_t coverage;
        int black, row, col;
        bool cell_black;
    };
    // Darkness is 255 minus luminance. Up to 127 the count equals the darkness at full coverage;
    // from 128 it is one more, because two cells share 128. Grey 128 has darkness 127 and gives
    // 127 dots, grey 127 has 128 and gives 129. Pure red has luminance 77 * 255 / 256 = 76,
    // darkness 179, hence 180 dots.
    const Case cases[] = {
        {"white", {255, 255, 255}, 1, 255, 0, 7, 0, false},
        {"black", {0, 0, 0}, 3, 255, 256, 7, 8, true},
        {"grey 127 includes both 128s", {127, 127, 127}, 1, 255, 129, 3, 12, true},
        {"grey 128", {128, 128, 128}, 3, 255, 127, 3, 4, false},
        {"black at coverage 1", {0, 0, 0}, 1, 1, 1, 7, 0, true},
        {"grey 170 at coverage 147 stays below 49", {170, 170, 170}, 1, 147, 48, 6, 2, false},
        {"black at coverage 33 reaches 33", {0, 0, 0}, 3, 33, 33, 7, 2, true},
        {"pure red is darkness 179", {0, 0, 255}, 3, 255, 180, 4, 7, true},
        {"pure blue is darkness 227", {255, 0, 0}, 3, 255, 228, 6, 6, true},
    };
    for (const auto& c : cases) {
        // 0x5A is neither black nor white, so a pixel the call skipped fails the last loop.
        std::vector<std::uint8_t> dst(4096 * 3, 0x5A);
        call_blend(dst, uniform(3, c.channels, c.bgr), plane(c.coverage), 3, c.channels);
        for (int count : black_per_block(dst, 3)) {
            EXPECT_EQ(count, c.black) << c.what;
        }
        EXPECT_EQ(black_in_every_block(dst, 3, c.row, c.col), c.cell_black) << c.what;
        for (int n = 0; n < 4096; ++n) {  // every covered pixel is pure black or pure white
            const std::uint8_t v = dst[std::size_t(n * 3)];
            ASSERT_TRUE(v == 0 || v == 255) << c.what;
            for (int ch = 1; ch < c.channels; ++ch) ASSERT_EQ(dst[std::size_t(n * 3 + ch)], v);
        }
    }
}

TEST(Blend, ReservedHasNoEffect) {
    Rng rng(14);
    std::vector<std::uint8_t> src(4096 * 3), alpha(4096), a(4096 * 3), b;
    rng.fill(src);
    rng.fill_coverage(alpha);
    rng.fill(a);
    b = a;
    // `a` and `b` start equal and the calls differ only in `reserved`, so a difference can come
    // from nothing else.
    call_blend(a, src, alpha, 3, 3, 0);
    call_blend(b, src, alpha, 3, 3, 7);
    EXPECT_EQ(a, b);
}

TEST(Blend, InPlaceEqualsSeparateBuffers) {
    Rng rng(15);
    for (int stride : {3, 4}) {
        std::vector<std::uint8_t> src(4096u * unsigned(stride)), alpha(4096);
        rng.fill(src);
        rng.fill_coverage(alpha);
        // The separate destination starts as a copy of the layer, which is what the in-place call
        // sees too; aliasing is the only difference between the two runs.
        auto separate = src;
        call_blend(separate, src, alpha, stride, 3);
        auto in_place = src;
        plugin().blend(in_place.data(), in_place.data(), alpha.data(), stride, 1, 3, 0, 0);
        EXPECT_EQ(in_place, separate) << "stride " << stride;
    }
}
