// Every fast kernel held to the plain walk and to the reference model: a large seeded
// differential run in the manner of pixman's blitter test, and buffers that end (or begin)
// right at an inaccessible page.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <iterator>
#include <vector>

#include "support/guarded_buffer.hpp"
#include "support/reference_model.hpp"
#include "support/rng.hpp"
#include "support/tile_cases.hpp"
#include "tile_ops/tile_ops.hpp"

using namespace testing_support;

namespace {

struct Config {
    const char* name;
    unsigned kernels;
    int favoured_channels, favoured_stride;  // the layout the forced kernel serves
};

const Config kConfigs[] = {
    {"plain walk only", 0, 0, 0},
    {"SSE2 grey stride 1", unsigned(dotw::Kernel::sse2_grey_stride1), 1, 1},
    {"SSE2 colour stride 3", unsigned(dotw::Kernel::sse2_bgr_stride3), 3, 3},
    {"SSE2 colour stride 4", unsigned(dotw::Kernel::sse2_bgr_stride4), 3, 4},
    {"AVX2 grey stride 1", unsigned(dotw::Kernel::avx2_grey_stride1), 1, 1},
    {"AVX2 colour stride 3", unsigned(dotw::Kernel::avx2_bgr_stride3), 3, 3},
    {"AVX2 colour stride 4", unsigned(dotw::Kernel::avx2_bgr_stride4), 3, 4},
    {"every kernel", dotw::kAllKernels, 0, 0},
};

void run_library(unsigned kernels, BlendCase& c) {
    std::uint8_t* a = c.arena.data();
    dotw::blend_tile_with(kernels, a + c.dst, a + c.src, a + c.alpha, c.pixel_stride,
                          c.alpha_stride, c.channels, c.bypass);
}

void run_library(unsigned kernels, MergeCase& c) {
    std::uint8_t* a = c.arena.data();
    dotw::merge_tile_with(kernels, a + c.out, a + c.src, a + c.base, a + c.src_alpha,
                          a + c.base_alpha, c.pixel_stride, c.src_alpha_stride, c.base_alpha_stride,
                          c.channels, c.bypass);
}

// The kernel the library picks for a valid call, plain for calls it ignores.
dotw::Kernel chosen_kernel(const BlendCase& c, unsigned kernels) {
    if (c.bypass != 0 || (c.channels != 1 && c.channels != 3)) return dotw::Kernel::plain;
    const std::uint8_t* a = c.arena.data();
    return dotw::choose_blend_kernel(a + c.dst, a + c.src, a + c.alpha, c.pixel_stride,
                                     c.alpha_stride, c.channels, kernels);
}

dotw::Kernel chosen_kernel(const MergeCase& c, unsigned kernels) {
    if (c.bypass != 0 || (c.channels != 1 && c.channels != 3)) return dotw::Kernel::plain;
    const std::uint8_t* a = c.arena.data();
    return dotw::choose_merge_kernel(a + c.out, a + c.src, a + c.base, a + c.src_alpha,
                                     a + c.base_alpha, c.pixel_stride, c.src_alpha_stride,
                                     c.base_alpha_stride, c.channels, kernels);
}

// Random content of many kinds: uniform tiles, few distinct values, or noise.
void shape_content(Rng& rng, std::vector<std::uint8_t>& arena) {
    const std::uint32_t kind = rng.below(4);
    if (kind == 0) {
        const std::uint8_t v = rng.byte();
        for (auto& b : arena) b = v;
    } else if (kind == 1) {
        const std::uint8_t v[2] = {rng.byte(), rng.byte()};
        std::uint64_t bits = 0;
        for (std::size_t i = 0; i < arena.size(); ++i) {
            if (i % 64 == 0) bits = rng.next();
            arena[i] = v[(bits >> (i % 64)) & 1];
        }
    }
}

// FNV-1a over 8-byte words, the tail byte by byte: the same value on every target.
std::uint64_t checksum_of(std::uint64_t h, const std::vector<std::uint8_t>& bytes) {
    std::size_t i = 0;
    for (; i + 8 <= bytes.size(); i += 8) {
        std::uint64_t w;
        std::memcpy(&w, &bytes[i], 8);  // both targets are little-endian
        h = (h ^ w) * 1099511628211ull;
    }
    for (; i < bytes.size(); ++i) h = (h ^ bytes[i]) * 1099511628211ull;
    return h;
}

}  // namespace

TEST(Kernels, EveryBuildOnX86HasTheSse2Kernels) {
    EXPECT_EQ(dotw::available_kernels() & dotw::kSse2Kernels, dotw::kSse2Kernels);
    std::printf("[ kernels ] SSE2%s\n", (dotw::available_kernels() & dotw::kAvx2Kernels)
                                            ? " and AVX2"
                                            : " only (no AVX2 here)");
}

// 100,000 calls in all, 12,500 with each kernel forced on alone, with none and with all. A
// kernel this processor cannot run is never chosen, so its share then checks the fallback;
// the calls and so the checksum are the same on every machine and target.
TEST(Kernels, DifferentialAgainstTheReferenceModel) {
    const std::vector<Config> configs(std::begin(kConfigs), std::end(kConfigs));
    const int kCallsPerConfig = 12500;
    const Layout layouts[] = {Layout::separate, Layout::separate, Layout::same_buffer,
                              Layout::overlapping};
    std::uint64_t checksum = 14695981039346656037ull;
    long fast_calls = 0;
    long calls = 0;
    // One call through the library with the configuration's kernels, against the model.
    auto check = [&](const Config& config, int i, auto& c) {
        auto model = c;
        run_reference(model);
        if (chosen_kernel(c, config.kernels) != dotw::Kernel::plain) ++fast_calls;
        run_library(config.kernels, c);
        ASSERT_EQ(first_difference(c.arena, model.arena), -1)
            << config.name << " #" << i << " " << c.describe();
        checksum = checksum_of(checksum, c.arena);
    };
    for (const Config& config : configs) {
        Rng rng(0xB117 + config.kernels);
        CaseOptions options;
        options.max_stride = 8;
        options.favoured_percent = 80;
        options.favoured_channels = config.favoured_channels;
        options.favoured_stride = config.favoured_stride;
        for (int i = 0; i < kCallsPerConfig; ++i, ++calls) {
            const Layout layout = layouts[rng.below(4)];
            if (rng.chance(50)) {
                BlendCase c = random_blend_case(rng, layout, options);
                shape_content(rng, c.arena);
                if (rng.chance(40)) {  // coverage planes rich in 0 and 255
                    for (int n = 0; n < 4096 && c.alpha_stride > 0; ++n)
                        c.arena[c.alpha + std::size_t(n) * std::size_t(c.alpha_stride)] =
                            rng.chance(50) ? 0 : 255;
                }
                check(config, i, c);
            } else {
                MergeCase c = random_merge_case(rng, layout, options);
                shape_content(rng, c.arena);
                check(config, i, c);
            }
        }
    }
    // Most calls of the forced configurations must really have run a kernel.
    EXPECT_GT(fast_calls, 20000);
    std::printf("[ checksum ] %016llx over %ld calls in %zu configurations, %ld by a fast kernel\n",
                static_cast<unsigned long long>(checksum), calls, configs.size(), fast_calls);
    // The test command compares this across targets.
    if (const char* file = std::getenv("DOTW_CHECKSUM_FILE")) {
        if (FILE* f = std::fopen(file, "w")) {
            std::fprintf(f, "%016llx\n", static_cast<unsigned long long>(checksum));
            std::fclose(f);
        }
    }
}

namespace {

struct GuardLayout {
    const char* name;
    int channels, stride;
};
const GuardLayout kGuardLayouts[] = {
    {"grey stride 1", 1, 1}, {"colour stride 3", 3, 3}, {"colour stride 4", 3, 4}};

}  // namespace

// Each buffer in turn right against an inaccessible page (after its last contract byte, then
// before its first), the others ordinary: the call must not fault and must be exact.
TEST(Kernels, BuffersAgainstInaccessiblePages) {
    Rng rng(0x6A6E);
    for (unsigned isa : {dotw::kSse2Kernels, dotw::kAvx2Kernels}) {
        if ((dotw::available_kernels() & isa) == 0) continue;
        for (const auto& l : kGuardLayouts) {
            const std::size_t colour = extent(l.stride, l.channels);
            const std::size_t out_size = 4096u * std::size_t(l.channels + 1);
            for (auto guard : {GuardedBuffer::Guard::after, GuardedBuffer::Guard::before}) {
                for (int which = 0; which < 5; ++which) {
                    std::vector<std::uint8_t> src(colour), base(colour), sa(4096), ba(4096),
                        dst(colour);
                    rng.fill(src);
                    rng.fill(base);
                    rng.fill_coverage(sa);
                    rng.fill(ba);
                    rng.fill(dst);
                    // blend: 0 dst, 1 src, 2 coverage
                    if (which < 3) {
                        const std::size_t sizes[3] = {colour, colour, 4096};
                        GuardedBuffer g(sizes[which], guard);
                        std::vector<std::uint8_t>* owner[3] = {&dst, &src, &sa};
                        g.fill_from(owner[which]->data());
                        std::uint8_t* ptr[3] = {dst.data(), src.data(), sa.data()};
                        ptr[which] = g.data();
                        std::vector<std::uint8_t> model = dst;
                        ref::blend(model.data(), src.data(), sa.data(), l.stride, 1, l.channels, 0);
                        ASSERT_NE(dotw::choose_blend_kernel(ptr[0], ptr[1], ptr[2], l.stride, 1,
                                                            l.channels, isa),
                                  dotw::Kernel::plain);
                        dotw::blend_tile_with(isa, ptr[0], ptr[1], ptr[2], l.stride, 1, l.channels,
                                              0);
                        const std::uint8_t* result = which == 0 ? g.data() : dst.data();
                        EXPECT_EQ(std::vector<std::uint8_t>(result, result + colour), model)
                            << l.name << " blend buffer " << which;
                    }
                    // merge: 0 out, 1 src, 2 base, 3 src alpha, 4 base alpha
                    const std::size_t sizes[5] = {out_size, colour, colour, 4096, 4096};
                    GuardedBuffer g(sizes[which], guard);
                    std::vector<std::uint8_t> out(out_size, 0x11);
                    std::vector<std::uint8_t>* owner[5] = {&out, &src, &base, &sa, &ba};
                    g.fill_from(owner[which]->data());
                    std::uint8_t* ptr[5] = {out.data(), src.data(), base.data(), sa.data(),
                                            ba.data()};
                    ptr[which] = g.data();
                    std::vector<std::uint8_t> model(out_size, 0x11);
                    ref::merge(model.data(), src.data(), base.data(), sa.data(), ba.data(),
                               l.stride, 1, 1, l.channels, 0);
                    ASSERT_NE(dotw::choose_merge_kernel(ptr[0], ptr[1], ptr[2], ptr[3], ptr[4],
                                                        l.stride, 1, 1, l.channels, isa),
                              dotw::Kernel::plain);
                    dotw::merge_tile_with(isa, ptr[0], ptr[1], ptr[2], ptr[3], ptr[4], l.stride, 1,
                                          1, l.channels, 0);
                    const std::uint8_t* result = which == 0 ? g.data() : out.data();
                    EXPECT_EQ(std::vector<std::uint8_t>(result, result + out_size), model)
                        << l.name << " merge buffer " << which;
                }
            }
        }
    }
}

// The kernels' choice: in place where each pixel overwrites only itself, the plain walk where a
// block could see a byte an earlier pixel wrote.
TEST(Kernels, OverlappingBuffersTakeThePlainWalk) {
    std::vector<std::uint8_t> arena(70000);
    std::uint8_t* a = arena.data();
    using dotw::Kernel;
    struct Case {
        const char* what;
        Kernel got, expected;
    };
    const Case cases[] = {
        {"blend separate",
         dotw::choose_blend_kernel(a, a + 20000, a + 40000, 4, 1, 3, dotw::kSse2Kernels),
         Kernel::sse2_bgr_stride4},
        {"blend in place", dotw::choose_blend_kernel(a, a, a + 40000, 3, 1, 3, dotw::kSse2Kernels),
         Kernel::sse2_bgr_stride3},
        {"blend dst one byte past src",
         dotw::choose_blend_kernel(a + 1, a, a + 40000, 4, 1, 3, dotw::kSse2Kernels),
         Kernel::plain},
        {"blend coverage inside dst",
         dotw::choose_blend_kernel(a, a + 20000, a + 100, 1, 1, 1, dotw::kSse2Kernels),
         Kernel::plain},
        {"blend coverage stride 2",
         dotw::choose_blend_kernel(a, a + 20000, a + 40000, 1, 2, 1, dotw::kSse2Kernels),
         Kernel::plain},
        {"blend stride 5",
         dotw::choose_blend_kernel(a, a + 30000, a + 60000, 5, 1, 3, dotw::kSse2Kernels),
         Kernel::plain},
        {"blend kernel not allowed", dotw::choose_blend_kernel(a, a + 20000, a + 40000, 1, 1, 1, 0),
         Kernel::plain},
        {"merge out over base",
         dotw::choose_merge_kernel(a, a + 20000, a, a + 40000, a + 50000, 4, 1, 1, 3,
                                   dotw::kSse2Kernels),
         Kernel::sse2_bgr_stride4},
        {"merge out over grey base at stride 1",
         dotw::choose_merge_kernel(a, a + 20000, a, a + 40000, a + 50000, 1, 1, 1, 1,
                                   dotw::kSse2Kernels),
         Kernel::plain},
        {"merge out over src",
         dotw::choose_merge_kernel(a, a, a + 20000, a + 40000, a + 50000, 4, 1, 1, 3,
                                   dotw::kSse2Kernels),
         Kernel::plain},
        {"merge out over base alpha",
         dotw::choose_merge_kernel(a, a + 20000, a + 40000, a + 60000, a + 8000, 3, 1, 1, 3,
                                   dotw::kSse2Kernels),
         Kernel::plain},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.expected) << c.what;
    if (dotw::available_kernels() & dotw::kAvx2Kernels) {
        EXPECT_EQ(dotw::choose_blend_kernel(a, a + 20000, a + 40000, 1, 1, 1, dotw::kAllKernels),
                  Kernel::avx2_grey_stride1)
            << "the widest kernel wins";
    }
}
