// blend calls that share a destination buffer with another thread's writes, each side writing
// only bytes the other leaves alone, as a host may arrange its tiles. A call that stores a byte
// it must not write (even one it read a moment before) can lose the other side's write; a call
// that keeps to its own bytes never does, however the threads interleave. So these runs fail
// only through such a store: the result of a correct library does not depend on timing.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace testing_support {

// Threads to race with: everywhere but a WebAssembly build without them.
#if defined(__EMSCRIPTEN__) && !defined(__EMSCRIPTEN_PTHREADS__)
constexpr bool kHaveThreads = false;
#else
constexpr bool kHaveThreads = true;
#endif

// One blend call, coverage plane at stride 1: through the exported function or a forced row.
using BlendCall =
    std::function<void(std::uint8_t* dst, const std::uint8_t* src, const std::uint8_t* src_alpha,
                       int pixel_stride, int channels)>;

// Two tiles whose calls write disjoint bytes of one destination buffer.
enum class Interleaving {
    // Both tiles at the layout under test, over the same pixels, each covering the pixels the
    // other leaves uncovered (every step mixes them).
    complementary_coverage,
    // A colour tile at stride 4 and a grey tile in its fourth bytes (stride 4, offset 3).
    grey_in_fourth_bytes,
};

struct RaceCount {
    long rounds = 0;    // rounds run (interleaved) or writes made (writer)
    long failures = 0;  // rounds whose buffer differs from the serial one, or lost writes
    long calls = 0;     // blend calls made during the writer's rounds
    std::string what;   // for messages
};

// The two calls of `kind` on two threads started together, `rounds` times, each round against
// the buffer the same calls give one after the other.
RaceCount interleaved_tiles(const BlendCall& call, int channels, int stride, Interleaving kind,
                            int rounds, std::uint64_t seed);

// Bytes of the destination that a blend call must leave alone.
enum class Untouched {
    fourth_bytes,      // the bytes past the colour bytes of every pixel (the fourth at stride 4)
    uncovered_pixels,  // the colour bytes of the pixels whose coverage is 0
};

// One thread writes `target` bytes over and over (a new value each round, read back after the
// round) while another runs blend calls on the same buffer. Every write the read-back misses
// was lost to a store of the call.
RaceCount concurrent_writer(const BlendCall& call, int channels, int stride, Untouched target,
                            int writer_rounds, std::uint64_t seed);

// Round counts, scaled by DOTW_RACE_SCALE (a positive integer; 1 when unset) for longer runs.
int race_rounds(int base);

}  // namespace testing_support
