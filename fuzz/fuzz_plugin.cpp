// The plug-in's two tile calls, loaded as a host loads it, with parameters and bytes from the
// fuzzer: any layout inside the documented contract (separate, shared and overlapping buffers,
// strides 0 to 16, every channel count, bypass), held to the reference model byte for byte
// over the whole arena, so a write outside the call's bytes is caught as well as a wrong dot.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "support/plugin_api.hpp"
#include "support/tile_cases.hpp"

using namespace testing_support;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 9) return -1;
    const unsigned op = data[0];
    std::uint64_t seed = 0;
    std::memcpy(&seed, data + 1, 8);
    data += 9;
    size -= 9;
    Rng rng(seed);
    CaseOptions options;
    options.max_stride = 16;
    options.unsupported_percent = 10;
    options.bypass_percent = 5;
    const Layout layout = static_cast<Layout>((op >> 1) % 3);
    // The fuzzer's bytes over the arena, where the coverage plane was drawn too: every value of
    // colour and coverage is reachable.
    auto overlay = [&](std::vector<std::uint8_t>& arena) {
        if (size == 0) return;
        for (std::size_t i = 0; i < arena.size(); ++i) arena[i] = data[i % size];
    };
    if ((op & 1) == 0) {
        BlendCase c = random_blend_case(rng, layout, options);
        overlay(c.arena);
        BlendCase model = c;
        run_plugin(plugin(), c);
        run_reference(model);
        const long at = first_difference(c.arena, model.arena);
        if (at >= 0) {
            std::fprintf(stderr, "%s differs from the model at byte %ld\n", c.describe().c_str(),
                         at);
            std::abort();
        }
    } else {
        MergeCase c = random_merge_case(rng, layout, options);
        overlay(c.arena);
        MergeCase model = c;
        run_plugin(plugin(), c);
        run_reference(model);
        const long at = first_difference(c.arena, model.arena);
        if (at >= 0) {
            std::fprintf(stderr, "%s differs from the model at byte %ld\n", c.describe().c_str(),
                         at);
            std::abort();
        }
    }
    return 0;
}
