// merge through the loaded plug-in: its documented cases.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <vector>

#include "support/guarded_buffer.hpp"
#include "support/plugin_api.hpp"
#include "support/reference_model.hpp"
#include "support/rng.hpp"
#include "support/tiles.hpp"

using namespace testing_support;

namespace {

// Runs one merge with tightly packed alpha planes (stride 1) and the bypass flag at 0, and returns
// the whole output buffer, including what the call left alone. Pixel n of src and base is read at
// byte n * stride, so both must reach the last of 4096 pixels at that stride.
std::vector<std::uint8_t> call_merge(const std::vector<std::uint8_t>& src,
                                     const std::vector<std::uint8_t>& base,
                                     const std::vector<std::uint8_t>& src_alpha,
                                     const std::vector<std::uint8_t>& base_alpha, int stride,
                                     int channels, std::uint8_t out_fill = 0x3C) {
    // Sized for the largest tile, 4096 pixels of three channels plus alpha. One channel packs into
    // 8192 bytes, so the upper half must still hold out_fill afterwards.
    std::vector<std::uint8_t> out(4096u * 4u, out_fill);
    plugin().merge(out.data(), src.data(), base.data(), src_alpha.data(), base_alpha.data(), stride,
                   1, 1, channels, 0, 0);
    return out;
}

}  // namespace

// All buffers are valid and the coverage is 255 throughout, so only the bypass flag or the channel
// count can be the reason for the output staying as it was.
TEST(Merge, CallsThatMustLeaveTheOutputAlone) {
    struct Case {
        const char* what;
        int channels, bypass;
    };
    const Case cases[] = {{"bypass 1", 3, 1},
                          {"bypass 2", 1, 2},
                          {"channels 0", 0, 0},
                          {"channels 2", 2, 0},
                          {"channels 4", 4, 0}};
    Rng rng(21);
    std::vector<std::uint8_t> src(4096 * 4), base(4096 * 4), ba(4096);
    rng.fill(src);
    rng.fill(base);
    rng.fill(ba);
    for (const auto& c : cases) {
        std::vector<std::uint8_t> out(4096 * 4);
        // Fresh random bytes for each case, so that a stray write shows against the copy taken
        // next, whatever constant it might write.
        rng.fill(out);
        const auto before = out;
        const auto sa = plane(255);
        plugin().merge(out.data(), src.data(), base.data(), sa.data(), ba.data(), 4, 1, 1,
                       c.channels, 0, c.bypass);
        EXPECT_EQ(out, before) << c.what;
    }
}

// A set bypass flag (any value but 0) or an unsupported channel count: the call reads and
// writes nothing at all. Every pointer lies on an inaccessible page, so one access faults.
TEST(Merge, IgnoredCallsTouchNoBuffer) {
    if (!kHaveGuardPages) GTEST_SKIP() << "no page protection here";
    InaccessiblePages pages(32);
    std::uint8_t* p = pages.data();
    for (const auto& c : kIgnoredCalls)
        for (int stride : {1, 3, 4}) {
            // The offsets keep the five buffers apart: at stride 4 a tile spans 16384 bytes, less
            // than the 20000 between the pixel buffers, and an alpha plane spans 4096.
            plugin().merge(p, p + 20000, p + 40000, p + 60000, p + 70000, stride, 1, 1, c.channels,
                           0, c.bypass);
            plugin().merge(p, p + 20000, p, p + 60000, p + 70000, stride, 1, 1, c.channels, 7,
                           c.bypass);  // out over base
        }
    // Reaching this line is the check itself: a touched page would fault and end the process, not
    // fail an expectation.
    SUCCEED() << "no call touched its buffers";
}

// Every stride negative, or some: pixel n sits at byte n * stride of each buffer, so a host may
// hand the last pixel's address and walk backwards. Against the reference model, with guard
// bytes around the output.
TEST(Merge, NegativeStridesWalkBackwards) {
    struct Case {
        int pixel_stride, src_alpha_stride, base_alpha_stride, channels;
    };
    // The signs are mixed because each buffer has its own stride, and a size such as 5 with three
    // channels leaves unused bytes between pixels.
    const Case cases[] = {{-4, -1, -1, 3}, {-3, -1, -1, 3}, {-3, 1, -1, 3}, {-1, -1, -1, 1},
                          {-2, -3, 2, 1},  {-4, -1, 1, 1},  {4, -1, -1, 3}, {-5, 1, 1, 3}};
    Rng rng(25);
    for (const auto& c : cases) {
        // The last pixel starts 4095 strides from the first, in either direction, and the 4 more
        // bytes leave room for its samples: stride -3 gives 12285 + 4 = 12289.
        const auto span = [](int stride) { return 4095u * unsigned(std::abs(stride)) + 4u; };
        // Address of pixel 0. With a negative stride it lies near the end, so that pixel 4095
        // lands on byte 0: for stride -3 it is byte 12285. Starting at data() instead would walk
        // off the front of the vector.
        const auto first = [](std::vector<std::uint8_t>& v, int stride) {
            return v.data() + (stride < 0 ? 4095u * unsigned(-stride) : 0u);
        };
        std::vector<std::uint8_t> src(span(c.pixel_stride)), base(span(c.pixel_stride)),
            sa(span(c.src_alpha_stride)), ba(span(c.base_alpha_stride));
        rng.fill(src);
        rng.fill(base);
        rng.fill_coverage(sa);
        rng.fill(ba);
        const std::size_t out_size = 4096u * unsigned(c.channels + 1);
        // The tile starts 32 bytes in, leaving 32 guard bytes on each side. Both buffers begin
        // identical, so comparing them whole checks the guards along with the pixels.
        std::vector<std::uint8_t> lib(out_size + 64, 0x5C), model = lib;
        plugin().merge(lib.data() + 32, first(src, c.pixel_stride), first(base, c.pixel_stride),
                       first(sa, c.src_alpha_stride), first(ba, c.base_alpha_stride),
                       c.pixel_stride, c.src_alpha_stride, c.base_alpha_stride, c.channels, 0, 0);
        ref::merge(model.data() + 32, first(src, c.pixel_stride), first(base, c.pixel_stride),
                   first(sa, c.src_alpha_stride), first(ba, c.base_alpha_stride), c.pixel_stride,
                   c.src_alpha_stride, c.base_alpha_stride, c.channels, 0);
        EXPECT_EQ(lib, model) << "strides " << c.pixel_stride << ", " << c.src_alpha_stride << ", "
                              << c.base_alpha_stride << ", channels " << c.channels;
    }
}

// One buffer is null per call while the rest stay valid. For the null output the test can only
// show that the call returns; the other four must also leave out unchanged.
TEST(Merge, NullBuffersDoNothing) {
    std::vector<std::uint8_t> out(4096 * 4, 9), src(4096 * 4, 0), base(4096 * 4, 1);
    // With coverage 0 a merge that did run would copy the base, writing 1s and 200s over the 9s in
    // out, so it could not pass unnoticed.
    const auto sa = plane(0), ba = plane(200);
    const auto before = out;
    std::uint8_t* o = out.data();
    const std::uint8_t *s = src.data(), *b = base.data(), *a = sa.data(), *c = ba.data();
    plugin().merge(nullptr, s, b, a, c, 4, 1, 1, 3, 0, 0);
    plugin().merge(o, nullptr, b, a, c, 4, 1, 1, 3, 0, 0);
    plugin().merge(o, s, nullptr, a, c, 4, 1, 1, 3, 0, 0);
    plugin().merge(o, s, b, nullptr, c, 4, 1, 1, 3, 0, 0);
    plugin().merge(o, s, b, a, nullptr, 4, 1, 1, 3, 0, 0);
    EXPECT_EQ(out, before);
}

// Coverage 0 everywhere must give the base's colour bytes and its alpha unchanged, moved from
// stride 4 to channels + 1. With one channel, pixel 10 goes from base[40] and ba[10] to out[20]
// and out[21].
TEST(Merge, UncoveredRepacksTheLowerLayer) {
    Rng rng(22);
    std::vector<std::uint8_t> src(4096 * 4), base(4096 * 4), ba(4096);
    rng.fill(src);
    rng.fill(base);
    rng.fill(ba);
    for (int n = 0; n < 64; ++n) ba[std::size_t(n)] = 0;  // transparent base keeps its colour
    for (int channels : {1, 3}) {
        const auto out = call_merge(src, base, plane(0), ba, 4, channels);
        const int o = channels + 1;
        for (int n = 0; n < 4096; ++n) {
            for (int c = 0; c < channels; ++c)
                ASSERT_EQ(out[std::size_t(n * o + c)], base[std::size_t(n * 4 + c)]) << n;
            ASSERT_EQ(out[std::size_t(n * o + channels)], ba[std::size_t(n)]) << n;
        }
        // Has bytes to check only for one channel, from 8192 on; with three channels the tile
        // fills the buffer and the loop does not run.
        for (std::size_t i = 4096u * unsigned(o); i < out.size(); ++i)
            ASSERT_EQ(out[i], 0x3C) << "byte past the packed tile";
    }
}

TEST(Merge, CoveredPixelsAreOpaqueBlackOrWhiteOverAnyBase) {
    struct Case {
        const char* what;
        std::uint8_t grey, coverage;
        // Black pixels expected in each block of 256: solid black gives all 256, white gives 0.
        int black_per_block;
    };
    const Case cases[] = {{"black", 0, 255, 256},
                          {"white", 255, 255, 0},
                          {"black at coverage 1", 0, 1, 1},
                          {"grey 170 at 147", 170, 147, 48}};
    Rng rng(23);
    std::vector<std::uint8_t> base(4096 * 3);
    rng.fill(base);
    // The base's alpha is 0, so the 255 expected in the output alpha must come from the upper
    // layer, even at coverage 1.
    const auto transparent = plane(0);
    for (const auto& c : cases) {
        for (int channels : {1, 3}) {
            const auto src = uniform(3, channels, {c.grey, c.grey, c.grey});
            const int o = channels + 1;
            const auto out = call_merge(src, base, plane(c.coverage), transparent, 3, channels);
            for (int count : black_per_block(out, o)) {
                EXPECT_EQ(count, c.black_per_block) << c.what;
            }
            for (int n = 0; n < 4096; ++n) {
                const std::uint8_t v = out[std::size_t(n * o)];
                ASSERT_TRUE(v == 0 || v == 255) << c.what;
                for (int ch = 1; ch < channels; ++ch) ASSERT_EQ(out[std::size_t(n * o + ch)], v);
                ASSERT_EQ(out[std::size_t(n * o + channels)], 255) << c.what;
            }
            // At coverage 1 a block holds a single black pixel, and the count alone would accept
            // it anywhere; this pins it to the same position in each block.
            if (c.coverage == 1) {
                EXPECT_TRUE(black_in_every_block(out, o, 7, 0));
            }
        }
    }
}

// The input stride equals the output's channels + 1, so each pixel is read from the bytes it is
// written to. The expected result comes from the plug-in too: this checks that overlap changes
// nothing, not that the values are right.
TEST(Merge, InPlaceOverTheLowerLayer) {
    Rng rng(24);
    for (int channels : {1, 3}) {
        const int o = channels + 1;
        std::vector<std::uint8_t> src(4096u * unsigned(o)), base(4096u * unsigned(o)), sa(4096),
            ba(4096);
        rng.fill(src);
        rng.fill(base);
        rng.fill_coverage(sa);
        rng.fill(ba);
        // Has to be filled before the in-place call, which overwrites base and with it the input
        // both calls share.
        std::vector<std::uint8_t> separate(4096u * unsigned(o));
        plugin().merge(separate.data(), src.data(), base.data(), sa.data(), ba.data(), o, 1, 1,
                       channels, 0, 0);
        plugin().merge(base.data(), src.data(), base.data(), sa.data(), ba.data(), o, 1, 1,
                       channels, 0, 0);
        EXPECT_EQ(base, separate) << channels << " channels";
    }
}
