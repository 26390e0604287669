/*
 * Stages races between blend calls and other writes to one destination buffer, and counts the
 * bytes or rounds that come out wrong. Both runs draw their inputs from the seed before starting a
 * thread, so the seed fixes the data and only the scheduling varies. One run compares two
 * simultaneous calls with the same calls made in turn; the other has a plain writer check that its
 * own bytes survive repeated calls. A two-party barrier lines the threads up, and both sides must
 * pass it equally often or one waits forever.
 */
#include "concurrent_tiles.hpp"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "rng.hpp"

namespace testing_support {

namespace {

// Two threads meet here before each round and after it.
class Barrier {
   public:
    // The first to arrive gets 0 from fetch_add and spins; the second gets 1 and releases it. The
    // generation is read before arriving, since a later read could see the number already advanced
    // and wait for a change that never comes. The count is reset before the generation moves, or
    // the released thread's next arrival could be wiped out.
    void wait() {
        const int generation = generation_.load();
        if (arrived_.fetch_add(1) == 1) {
            arrived_.store(0);
            generation_.fetch_add(1);
            return;
        }
        while (generation_.load() == generation) std::this_thread::yield();
    }

   private:
    std::atomic<int> arrived_{0}, generation_{0};
};

// Zero becomes 255, so a row of partial values can still hold some fully covered pixels.
std::uint8_t nonzero_coverage(Rng& rng) {
    const std::uint8_t a = rng.coverage();
    return a == 0 ? 255 : a;
}

// What a tile row of 64 pixels holds, so that a call meets every kind of step a kernel tells
// apart: uncovered, fully covered (255), covered at partial values, and a mix of these.
enum class RowKind { uncovered, full, partial, mixed };
// The 4 must match the number of RowKind values.
RowKind row_kind(Rng& rng) { return static_cast<RowKind>(rng.below(4)); }

// One call's arguments in buffers of its own, its destination an offset into the shared one.
struct Tile {
    std::size_t dst_offset = 0;
    int stride = 0, channels = 0;
    std::vector<std::uint8_t> src, alpha;
    void run(const BlendCall& call, std::uint8_t* dst) const {
        call(dst + dst_offset, src.data(), alpha.data(), stride, channels);
    }
};

}  // namespace

// Text that is no number gives 0 from atoi and so counts as 1: base 200 yields 600 for "3", but
// 200 for "abc" or "-2".
int race_rounds(int base) {
    const char* scale = std::getenv("DOTW_RACE_SCALE");
    const int k = scale ? std::atoi(scale) : 1;
    return base * (k > 0 ? k : 1);
}

RaceCount interleaved_tiles(const BlendCall& call, int channels, int stride, Interleaving kind,
                            int rounds, std::uint64_t seed) {
    Rng rng(seed);
    const std::size_t size = 4096u * std::size_t(stride);
    Tile a, b;
    a.stride = b.stride = stride;
    a.channels = channels;
    a.src.resize(size);
    b.src.resize(size);
    a.alpha.resize(4096);
    b.alpha.resize(4096);
    rng.fill(a.src);
    rng.fill(b.src);
    RaceCount count;
    if (kind == Interleaving::complementary_coverage) {
        // Whole rows to one tile (at 255 or partial values) or pixel by pixel to either.
        b.channels = channels;
        // Exactly one tile covers each pixel, so the two calls have no colour byte in common. An
        // uncovered row kind has no branch here and is filled like a partial one.
        for (std::size_t y = 0; y < 64; ++y) {
            const RowKind k = row_kind(rng);
            const bool row_to_a = rng.chance(50);
            for (std::size_t n = 64 * y; n < 64 * y + 64; ++n) {
                const bool to_a = k == RowKind::mixed ? rng.chance(50) : row_to_a;
                const std::uint8_t value = k == RowKind::full ? 255 : nonzero_coverage(rng);
                a.alpha[n] = to_a ? value : 0;
                b.alpha[n] = to_a ? 0 : value;
            }
        }
        count.what = "complementary coverage";
    } else {
        // The grey tile writes byte 4n + 3 of pixel n, up to 16383, the last of the 16384 bytes.
        // Coverage can be drawn independently for each tile, as their bytes differ even where both
        // cover a pixel.
        b.channels = 1;
        b.dst_offset = 3;
        for (auto* plane : {&a.alpha, &b.alpha})
            for (std::size_t y = 0; y < 64; ++y) {
                const RowKind k = row_kind(rng);
                for (std::size_t n = 64 * y; n < 64 * y + 64; ++n)
                    (*plane)[n] = k == RowKind::uncovered ? 0
                                  : k == RowKind::full    ? 255
                                  : k == RowKind::partial ? nonzero_coverage(rng)
                                                          : rng.coverage();
            }
        count.what = "grey tile in the fourth bytes";
    }
    std::vector<std::uint8_t> initial(size), serial, shared;
    rng.fill(initial);
    serial = initial;
    a.run(call, serial.data());
    b.run(call, serial.data());
    shared = initial;

    Barrier barrier;
    std::thread other([&] {
        for (int r = 0; r < rounds; ++r) {
            barrier.wait();
            b.run(call, shared.data());
            barrier.wait();
        }
    });
    for (int r = 0; r < rounds; ++r) {
        // The other thread is held at its first wait of the round until the buffer is restored,
        // and has passed its second before the comparison below, so neither step races with a
        // call.
        std::memcpy(shared.data(), initial.data(), size);
        barrier.wait();
        a.run(call, shared.data());
        barrier.wait();
        ++count.rounds;
        if (shared != serial) ++count.failures;
    }
    other.join();
    return count;
}

RaceCount concurrent_writer(const BlendCall& call, int channels, int stride, Untouched target,
                            int writer_rounds, std::uint64_t seed) {
    Rng rng(seed);
    const std::size_t size = 4096u * std::size_t(stride);
    Tile t;
    t.stride = stride;
    t.channels = channels;
    t.src.resize(size);
    t.alpha.resize(4096);
    rng.fill(t.src);
    std::vector<std::uint8_t> dst(size);
    rng.fill(dst);
    std::vector<std::size_t> bytes;  // the bytes the writer owns
    for (std::size_t y = 0; y < 64; ++y) {
        const RowKind k = row_kind(rng);
        for (std::size_t n = 64 * y; n < 64 * y + 64; ++n)
            t.alpha[n] = k == RowKind::uncovered ? 0
                         : k == RowKind::full    ? 255
                         : k == RowKind::partial ? nonzero_coverage(rng)
                         : rng.chance(50)        ? 0
                                                 : nonzero_coverage(rng);
    }
    // With stride 4 and 3 channels, pixel 2 gives byte 11. Where stride equals channels the list
    // stays empty and nothing is tested.
    if (target == Untouched::fourth_bytes) {
        for (std::size_t n = 0; n < 4096; ++n)
            for (int k = channels; k < stride; ++k)
                bytes.push_back(n * std::size_t(stride) + std::size_t(k));
    } else {
        for (std::size_t n = 0; n < 4096; ++n) {
            if (t.alpha[n] == 0)
                for (int k = 0; k < channels; ++k)
                    bytes.push_back(n * std::size_t(stride) + std::size_t(k));
        }
    }
    RaceCount count;
    count.what =
        target == Untouched::fourth_bytes ? "bytes past the colour bytes" : "uncovered pixels";
    // The calls must really overlap the writes: the writer goes on until the other thread has
    // made this many calls since the first write, however the two are scheduled.
    constexpr long kMinCalls = 20;
    std::atomic<bool> done{false};
    std::atomic<long> calls{0};
    Barrier barrier;
    std::thread blender([&] {
        barrier.wait();
        while (!done.load()) {
            t.run(call, dst.data());
            calls.fetch_add(1);
        }
    });
    // Volatile makes the read-back load each byte from memory instead of reusing the value just
    // stored.
    volatile std::uint8_t* shared = dst.data();
    barrier.wait();
    const long calls_at_start = calls.load();
    for (long r = 0; r < writer_rounds || calls.load() - calls_at_start < kMinCalls; ++r) {
        // Runs 1 to 253 and then starts again at 1, so successive rounds differ and a call that
        // puts back the previous round's byte shows up as a mismatch.
        const auto value = static_cast<std::uint8_t>(1 + r % 253);  // never 0 or 255
        for (std::size_t i : bytes) shared[i] = value;
        for (std::size_t i : bytes)
            if (shared[i] != value) ++count.failures;
        // Counts single writes, not passes: 4096 per pass for the fourth bytes at stride 4 with 3
        // channels.
        count.rounds += long(bytes.size());
    }
    // Must come before the join, as the blender leaves its loop only on this flag.
    done.store(true);
    blender.join();
    count.calls = calls.load() - calls_at_start;
    return count;
}

}  // namespace testing_support
