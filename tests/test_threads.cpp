// Calls from several threads at once on separate tiles give what serial calls give, also where
// the tiles share one buffer.
#include <gtest/gtest.h>

#include <cstdio>
#include <thread>
#include <vector>

#include "support/concurrent_tiles.hpp"
#include "support/plugin_api.hpp"
#include "support/rng.hpp"
#include "support/tile_cases.hpp"

using namespace testing_support;

TEST(Threads, ConcurrentCallsMatchSerialCalls) {
    constexpr int kThreads = 8, kPerThread = 40;
    std::vector<std::vector<BlendCase>> blends(kThreads);
    std::vector<std::vector<MergeCase>> merges(kThreads);
    Rng rng(77);
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kPerThread; ++i) {
            blends[std::size_t(t)].push_back(random_blend_case(rng, Layout::separate));
            merges[std::size_t(t)].push_back(random_merge_case(rng, Layout::separate));
        }
    auto serial_b = blends;
    auto serial_m = merges;

    // The concurrent calls come first, so that they also race for the library's first look at
    // the processor (its one cached word).
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t)
        workers.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                run_plugin(plugin(), blends[std::size_t(t)][std::size_t(i)]);
                run_plugin(plugin(), merges[std::size_t(t)][std::size_t(i)]);
            }
        });
    for (auto& w : workers) w.join();
    for (auto& v : serial_b)
        for (auto& c : v) run_plugin(plugin(), c);
    for (auto& v : serial_m)
        for (auto& c : v) run_plugin(plugin(), c);
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kPerThread; ++i) {
            const auto ti = std::size_t(t), ii = std::size_t(i);
            EXPECT_EQ(blends[ti][ii].arena, serial_b[ti][ii].arena) << blends[ti][ii].describe();
            EXPECT_EQ(merges[ti][ii].arena, serial_m[ti][ii].arena) << merges[ti][ii].describe();
        }
}

namespace {

BlendCall exported_blend() {
    return [](std::uint8_t* dst, const std::uint8_t* src, const std::uint8_t* alpha, int stride,
              int channels) { plugin().blend(dst, src, alpha, stride, 1, channels, 0, 0); };
}

// The host layouts (a kernel row's where the processor has one) and two the plain walk serves.
struct HostLayout {
    int channels, stride;
};
constexpr HostLayout kSharedLayouts[] = {{1, 1}, {3, 3}, {3, 4}, {1, 2}, {3, 5}};

}  // namespace

// Tiles of one buffer whose calls write disjoint bytes (each covering what the other leaves
// uncovered; a grey tile in a colour tile's fourth bytes), started together on two threads,
// give what the calls give one after the other. Only a store of a byte the call must not write
// can make them differ.
TEST(Threads, InterleavedTilesInOneBufferMatchSerialCalls) {
    if (!kHaveThreads) GTEST_SKIP() << "no threads here";
    for (const auto& [channels, stride] : kSharedLayouts) {
        std::vector<Interleaving> kinds{Interleaving::complementary_coverage};
        if (stride >= 4) kinds.push_back(Interleaving::grey_in_fourth_bytes);
        for (Interleaving kind : kinds) {
            const RaceCount c = interleaved_tiles(exported_blend(), channels, stride, kind,
                                                  race_rounds(2000), 0x7117 + unsigned(stride));
            std::printf("[ interleaved ] %d/%d, %s: %ld of %ld rounds differ\n", channels, stride,
                        c.what.c_str(), c.failures, c.rounds);
            EXPECT_EQ(c.failures, 0) << channels << "/" << stride << ", " << c.what;
        }
    }
}

// A thread writing the bytes blend must leave alone (uncovered pixels, bytes past the colour
// bytes) while blend runs on the same buffer loses none of its writes.
TEST(Threads, WritesToBytesBlendLeavesAloneAreNotLost) {
    if (!kHaveThreads) GTEST_SKIP() << "no threads here";
    for (const auto& [channels, stride] : kSharedLayouts) {
        std::vector<Untouched> targets{Untouched::uncovered_pixels};
        if (stride > channels) targets.push_back(Untouched::fourth_bytes);
        for (Untouched target : targets) {
            const RaceCount c = concurrent_writer(exported_blend(), channels, stride, target,
                                                  race_rounds(200), 0x3B1 + unsigned(stride));
            std::printf("[ lost writes ] %d/%d, %s: %ld of %ld writes lost during %ld calls\n",
                        channels, stride, c.what.c_str(), c.failures, c.rounds, c.calls);
            EXPECT_EQ(c.failures, 0) << channels << "/" << stride << ", " << c.what;
            EXPECT_GT(c.calls, 0);
        }
    }
}
