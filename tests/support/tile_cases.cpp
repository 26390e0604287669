/*
 * Makes random blend and merge calls and runs them through the plug-in or the reference model, so
 * that the two results can be compared byte by byte. Each case keeps its buffers as offsets into
 * one arena, which lets them touch or overlap without leaving owned memory. A run changes the
 * arena in place, so each side needs its own copy of the fresh case. The random draws happen in a
 * fixed order, and changing that order changes the cases a seed gives. Two fixed sweeps cover
 * darkness and coverage pairs systematically.
 */
#include "tile_cases.hpp"

#include <algorithm>
#include <cstring>

#include "reference_model.hpp"

namespace testing_support {

namespace {

// Channels and pixel stride of a case.
void random_layout(Rng& rng, const CaseOptions& o, int& channels, int& pixel_stride);

// The odd counts are ones the reference model refuses, leaving the output untouched; the usual
// choice is an even split between 1 and 3.
int random_channels(Rng& rng, const CaseOptions& o) {
    if (rng.chance(static_cast<std::uint32_t>(o.unsupported_percent))) {
        static const int odd[] = {0, 2, 4, -1, 5, 255};
        return odd[rng.below(6)];
    }
    return rng.chance(50) ? 1 : 3;
}

// Host layouts most of the time (grey at 1, colour at 3 or 4), any stride otherwise.
int random_pixel_stride(Rng& rng, int channels, const CaseOptions& o) {
    if (rng.chance(60)) {
        if (channels == 1) return 1;
        return rng.chance(50) ? 3 : 4;
    }
    // From 0 to max_stride, both included. Stride 0 puts all pixels on the same bytes, and a
    // stride below the channel count makes neighbours overlap.
    return static_cast<int>(rng.below(static_cast<std::uint32_t>(o.max_stride + 1)));
}

int random_plane_stride(Rng& rng, const CaseOptions& o) {
    if (rng.chance(70)) return 1;
    return static_cast<int>(rng.below(static_cast<std::uint32_t>(o.max_stride + 1)));
}

void random_layout(Rng& rng, const CaseOptions& o, int& channels, int& pixel_stride) {
    // With no favoured layout the draw is skipped too, so the generator's sequence does not move.
    if (o.favoured_channels != 0 && rng.chance(static_cast<std::uint32_t>(o.favoured_percent))) {
        channels = o.favoured_channels;
        pixel_stride = o.favoured_stride;
        return;
    }
    channels = random_channels(rng, o);
    pixel_stride = random_pixel_stride(rng, channels, o);
}

// Gaps and spare bytes get random values as well, so a write outside the planes shows up when
// whole arenas are compared.
void fill_arena(Rng& rng, std::vector<std::uint8_t>& arena, std::size_t size) {
    arena.assign(size, 0);
    rng.fill(arena);
}

// Replaces the plane's random bytes with a mix rich in 0 and 255. At stride 0 all writes hit one
// byte and the last one stays.
void fill_plane(Rng& rng, std::vector<std::uint8_t>& arena, std::size_t at, int stride) {
    for (int n = 0; n < 4096; ++n)
        arena[at + static_cast<std::size_t>(n) * static_cast<std::size_t>(stride)] = rng.coverage();
}

std::size_t small_offset(Rng& rng) { return rng.below(16); }

}  // namespace

// Bytes from the first pixel's start to the last one's end: stride 3 with 4 bytes gives 12285 + 4
// = 12289, and stride 0 gives just 4. The stride must not be negative.
std::size_t extent(int stride, int bytes_per_pixel) {
    return 4095u * static_cast<std::size_t>(stride) + static_cast<std::size_t>(bytes_per_pixel);
}

std::string BlendCase::describe() const {
    return "blend dst@" + std::to_string(dst) + " src@" + std::to_string(src) + " alpha@" +
           std::to_string(alpha) + " pixel_stride=" + std::to_string(pixel_stride) +
           " alpha_stride=" + std::to_string(alpha_stride) +
           " channels=" + std::to_string(channels) + " bypass=" + std::to_string(bypass);
}

std::string MergeCase::describe() const {
    return "merge out@" + std::to_string(out) + " src@" + std::to_string(src) + " base@" +
           std::to_string(base) + " src_alpha@" + std::to_string(src_alpha) + " base_alpha@" +
           std::to_string(base_alpha) + " pixel_stride=" + std::to_string(pixel_stride) +
           " strides=" + std::to_string(src_alpha_stride) + "," +
           std::to_string(base_alpha_stride) + " channels=" + std::to_string(channels) +
           " bypass=" + std::to_string(bypass);
}

BlendCase random_blend_case(Rng& rng, Layout layout, const CaseOptions& o) {
    BlendCase c;
    random_layout(rng, o, c.channels, c.pixel_stride);
    c.alpha_stride = random_plane_stride(rng, o);
    // Only the plug-in is given this value; the reference has no such argument, so a result that
    // depends on it shows as a difference.
    c.reserved = static_cast<int>(rng.below(16));
    // Values 1 to 3, since any bypass other than 0 has to count.
    c.bypass = rng.chance(static_cast<std::uint32_t>(o.bypass_percent))
                   ? 1 + static_cast<int>(rng.below(3))
                   : 0;
    const std::size_t colour = extent(c.pixel_stride, 4);  // 4: safe for any channel count
    const std::size_t plane = extent(c.alpha_stride, 1);
    switch (layout) {
        case Layout::separate:
            // Each buffer starts at or after the end of the one before, with a gap of 0 to 15
            // bytes that varies the alignment.
            c.src = small_offset(rng);
            c.dst = c.src + colour + small_offset(rng);
            c.alpha = c.dst + colour + small_offset(rng);
            break;
        case Layout::same_buffer:
            c.src = c.dst = small_offset(rng);
            c.alpha = c.src + colour + small_offset(rng);
            break;
        case Layout::overlapping:
            // dst a few bytes before or after src; the coverage plane may overlap both.
            c.src = 8 + small_offset(rng);
            // src starts at 8 or later, so the lowest dst is 0 and the unsigned sum cannot wrap.
            c.dst = c.src + rng.below(17) - 8;
            // Otherwise the plane starts at src + colour + 8, which is the furthest that dst can
            // end, so it overlaps neither.
            c.alpha =
                rng.chance(30) ? rng.below(static_cast<std::uint32_t>(colour)) : c.src + colour + 8;
            break;
    }
    // The furthest end of the three buffers, plus 16 spare bytes that reveal a write past the end.
    const std::size_t size = std::max({c.src + colour, c.dst + colour, c.alpha + plane}) + 16;
    fill_arena(rng, c.arena, size);
    // Comes after fill_arena, which would overwrite it. In the overlapping layout it also replaces
    // some colour bytes.
    fill_plane(rng, c.arena, c.alpha, c.alpha_stride);
    return c;
}

MergeCase random_merge_case(Rng& rng, Layout layout, const CaseOptions& o) {
    MergeCase c;
    random_layout(rng, o, c.channels, c.pixel_stride);
    c.src_alpha_stride = random_plane_stride(rng, o);
    c.base_alpha_stride = random_plane_stride(rng, o);
    c.reserved = static_cast<int>(rng.below(16));
    c.bypass = rng.chance(static_cast<std::uint32_t>(o.bypass_percent)) ? 1 : 0;
    const int out_pixel = (c.channels == 1 ? 2 : 4);
    const std::size_t out_size = 4096u * 4u;  // room for either packing
    const std::size_t colour = extent(c.pixel_stride, 4);
    const std::size_t sa = extent(c.src_alpha_stride, 1);
    const std::size_t ba = extent(c.base_alpha_stride, 1);
    switch (layout) {
        case Layout::separate:
            c.out = small_offset(rng);
            c.src = c.out + out_size + small_offset(rng);
            c.base = c.src + colour + small_offset(rng);
            c.src_alpha = c.base + colour + small_offset(rng);
            c.base_alpha = c.src_alpha + sa + small_offset(rng);
            break;
        case Layout::same_buffer:
            // The documented in-place use: out over base with matching pixel sizes.
            c.pixel_stride = out_pixel;
            c.base = c.out = small_offset(rng);
            c.src = c.out + std::max(out_size, extent(c.pixel_stride, 4)) + small_offset(rng);
            c.src_alpha = c.src + extent(c.pixel_stride, 4) + small_offset(rng);
            c.base_alpha = c.src_alpha + sa + small_offset(rng);
            break;
        case Layout::overlapping: {
            // Everything somewhere in one small region: the sequential order defines the result.
            const std::uint32_t span = static_cast<std::uint32_t>(std::max(colour, out_size));
            c.out = rng.below(span / 2 + 1);
            c.src = rng.below(span / 2 + 1);
            c.base = rng.below(span / 2 + 1);
            c.src_alpha = rng.below(span / 2 + 1);
            c.base_alpha = rng.below(span / 2 + 1);
            break;
        }
    }
    // After the same-buffer case `colour` may be too small for src, but src_alpha begins beyond
    // the end of src and is counted here too.
    const std::size_t size = std::max({c.out + out_size, c.src + colour, c.base + colour,
                                       c.src_alpha + sa, c.base_alpha + ba}) +
                             16;
    fill_arena(rng, c.arena, size);
    // Source coverage alone decides which branch a pixel takes, so only this plane gets the
    // special mix.
    fill_plane(rng, c.arena, c.src_alpha, c.src_alpha_stride);
    return c;
}

void run_reference(BlendCase& c) {
    std::uint8_t* a = c.arena.data();
    ref::blend(a + c.dst, a + c.src, a + c.alpha, c.pixel_stride, c.alpha_stride, c.channels,
               c.bypass);
}

void run_reference(MergeCase& c) {
    std::uint8_t* a = c.arena.data();
    ref::merge(a + c.out, a + c.src, a + c.base, a + c.src_alpha, a + c.base_alpha, c.pixel_stride,
               c.src_alpha_stride, c.base_alpha_stride, c.channels, c.bypass);
}

void run_plugin(const PluginApi& api, BlendCase& c) {
    std::uint8_t* a = c.arena.data();
    api.blend(a + c.dst, a + c.src, a + c.alpha, c.pixel_stride, c.alpha_stride, c.channels,
              c.reserved, c.bypass);
}

void run_plugin(const PluginApi& api, MergeCase& c) {
    std::uint8_t* a = c.arena.data();
    api.merge(a + c.out, a + c.src, a + c.base, a + c.src_alpha, a + c.base_alpha, c.pixel_stride,
              c.src_alpha_stride, c.base_alpha_stride, c.channels, c.reserved, c.bypass);
}

std::vector<std::uint8_t> run_pair_sweep(const PluginApi& api) {
    // Tile t holds coverages 16t..16t+15, each in a band of 4 rows with all 256 darkness
    // values across it; 16 shifts move every pair over 16 different screen cells.
    std::vector<std::uint8_t> results;
    std::vector<std::uint8_t> src(4096), alpha(4096), dst, out;
    for (int shift = 0; shift < 16; ++shift) {
        for (int t = 0; t < 16; ++t) {
            for (int n = 0; n < 4096; ++n) {
                const int x = n % 64, y = n / 64;
                // Four rows of 64 pixels give 0 to 255 once each; the shift then moves them along,
                // so at shift 1 the top-left pixel has darkness 17.
                const int darkness = (x * 4 + (y % 4) + shift * 17) & 255;
                src[std::size_t(n)] = std::uint8_t(255 - darkness);
                alpha[std::size_t(n)] = std::uint8_t(t * 16 + y / 4);
            }
            // 0x80 is neither black nor white, so a pixel that blend leaves alone can be told
            // apart.
            dst.assign(4096, 0x80);
            api.blend(dst.data(), src.data(), alpha.data(), 1, 1, 1, 0, 0);
            results.insert(results.end(), dst.begin(), dst.end());
            out.assign(8192, 0);
            // The source doubles as base and its coverage as base alpha. Each tile adds 4096 +
            // 8192 bytes to the results.
            api.merge(out.data(), src.data(), src.data(), alpha.data(), alpha.data(), 1, 1, 1, 1, 0,
                      0);
            results.insert(results.end(), out.begin(), out.end());
        }
    }
    return results;
}

// Splits the tile into 16 blocks of 16 x 16, one whole matrix period each, so every threshold
// meets the block's pair. Batches 0 to 4095 cover all 65536 pairs. Batch 100, block 5 is pair 1605
// = 6 * 256 + 69: coverage 6, darkness 69, grey 186. `stride` must be at least `channels`.
void sweep_tile(int batch, int stride, int channels, std::vector<std::uint8_t>& colour,
                std::vector<std::uint8_t>& coverage) {
    // Bytes between the channels and the stride keep 0x77.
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

long first_difference(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
    // Different sizes give the shorter length, even if an earlier byte differs too.
    if (a.size() != b.size()) return static_cast<long>(std::min(a.size(), b.size()));
    // The empty test comes first, because memcmp must not be given the null pointers that empty
    // vectors may hold.
    if (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0) return -1;
    const auto m = std::mismatch(a.begin(), a.end(), b.begin());
    return m.first == a.end() ? -1 : static_cast<long>(m.first - a.begin());
}

}  // namespace testing_support
