// Calls from several threads at once on separate tiles give what serial calls give.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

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
