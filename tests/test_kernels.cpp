// Every row of the kernel table held to the reference model: the exhaustive sweep, painted-layer
// tiles, a large seeded differential run in the manner of pixman's blitter test, buffers that
// end (or begin) right at an inaccessible page, and a destination shared with another thread's
// writes. Rows are taken from the table, so a new row is held to all of it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <iterator>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "support/concurrent_tiles.hpp"
#include "support/guarded_buffer.hpp"
#include "support/reference_model.hpp"
#include "support/rng.hpp"
#include "support/tile_cases.hpp"
#include "tile_ops/cpu_features.hpp"
#include "tile_ops/kernels.hpp"
#include "tile_ops/tile_ops.hpp"

using namespace testing_support;

namespace {

// Rows this processor can run; the others are reported and skipped where a row is forced.
bool can_run(const dotw::KernelRow& row) { return (dotw::cpu_features() & row.isa) == row.isa; }
std::string lacks_message(const char* name) {
    return std::string(name) + ": skipped, this processor lacks its instruction set";
}
bool runnable(const dotw::KernelRow& row) {
    if (can_run(row)) return true;
    std::printf("[ skipped ] %s\n", lacks_message(row.name).c_str());
    return false;
}

dotw::KernelRows only(const dotw::KernelRow& row) { return {&row, 1}; }

// The configurations of the differential run: the plain walk alone, each row alone, all rows.
struct Config {
    std::string name;
    dotw::KernelRows rows;
    int favoured_channels, favoured_stride;  // the layout the forced row serves
};

std::vector<Config> configs() {
    std::vector<Config> all{{"plain walk only", {}, 0, 0}};
    for (const auto& row : dotw::kernel_rows())
        all.push_back({row.name, only(row), row.channels, row.pixel_stride});
    all.push_back({"every row", dotw::kernel_rows(), 0, 0});
    return all;
}

// A configuration's name as a test name: letters, digits and underscores.
std::string test_name(const std::string& name) {
    std::string out;
    for (char c : name) out += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return out;
}

void run_library(dotw::KernelRows rows, BlendCase& c) {
    std::uint8_t* a = c.arena.data();
    dotw::blend_tile_using(rows, dotw::cpu_features(), a + c.dst, a + c.src, a + c.alpha,
                           c.pixel_stride, c.alpha_stride, c.channels, c.bypass);
}

void run_library(dotw::KernelRows rows, MergeCase& c) {
    std::uint8_t* a = c.arena.data();
    dotw::merge_tile_using(rows, dotw::cpu_features(), a + c.out, a + c.src, a + c.base,
                           a + c.src_alpha, a + c.base_alpha, c.pixel_stride, c.src_alpha_stride,
                           c.base_alpha_stride, c.channels, c.bypass);
}

// The row the library picks for a case, null for the plain walk and for calls it ignores.
const dotw::KernelRow* chosen_row(const BlendCase& c, dotw::KernelRows rows) {
    if (c.bypass != 0 || (c.channels != 1 && c.channels != 3)) return nullptr;
    const std::uint8_t* a = c.arena.data();
    return dotw::choose_blend_row(rows, dotw::cpu_features(), a + c.dst, a + c.src, a + c.alpha,
                                  c.pixel_stride, c.alpha_stride, c.channels);
}

const dotw::KernelRow* chosen_row(const MergeCase& c, dotw::KernelRows rows) {
    if (c.bypass != 0 || (c.channels != 1 && c.channels != 3)) return nullptr;
    const std::uint8_t* a = c.arena.data();
    return dotw::choose_merge_row(rows, dotw::cpu_features(), a + c.out, a + c.src, a + c.base,
                                  a + c.src_alpha, a + c.base_alpha, c.pixel_stride,
                                  c.src_alpha_stride, c.base_alpha_stride, c.channels);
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

// Every row has both operations and its own (instruction set, layout); an x86 build has the
// SSSE3 rows for the three layouts, and the AVX2 ones unless built without them.
TEST(Kernels, OneRowPerInstructionSetAndLayout) {
    std::set<std::tuple<unsigned, int, int>> seen;
    for (const auto& row : dotw::kernel_rows()) {
        EXPECT_TRUE(row.blend != nullptr && row.merge != nullptr) << row.name;
        EXPECT_TRUE(seen.insert({row.isa, row.channels, row.pixel_stride}).second) << row.name;
    }
#if defined(__i386__) || defined(__x86_64__)
    for (const auto& [channels, stride] : kKernelLayouts) {
        EXPECT_EQ(seen.count({dotw::isa_ssse3, channels, stride}), 1u);
        EXPECT_EQ(seen.count({dotw::isa_avx2, channels, stride}), DOTW_HAVE_AVX2 ? 1u : 0u);
        EXPECT_EQ(seen.count({dotw::isa_avx512 | dotw::isa_avx2, channels, stride}),
                  DOTW_HAVE_AVX512 ? 1u : 0u);
    }
    // Widest first: a layout's AVX-512 row before its AVX2 row, that before SSSE3.
    const auto rank = [](unsigned isa) {
        return (isa & dotw::isa_avx512) ? 0 : (isa & dotw::isa_avx2) ? 1 : 2;
    };
    int last_rank = 0;
    for (const auto& row : dotw::kernel_rows()) {
        EXPECT_GE(rank(row.isa), last_rank) << row.name;
        last_rank = rank(row.isa);
    }
#elif defined(__EMSCRIPTEN__)
    for (const auto& [channels, stride] : kKernelLayouts)
        EXPECT_EQ(seen.count({dotw::isa_simd128, channels, stride}), DOTW_HAVE_SIMD128 ? 1u : 0u);
#endif
}

// 100,000 calls in all, spread evenly over the configurations, one test each so that they run
// side by side. A row this processor cannot run is never chosen, so its share then checks the
// fallback; the calls and so the checksums are the same on every machine and target with the
// same rows.
class Differential : public testing::TestWithParam<std::size_t> {};

TEST_P(Differential, AgainstTheReferenceModel) {
    const std::vector<Config> all = configs();
    const std::size_t k = GetParam();
    const Config& config = all[k];
    const int kCallsPerConfig = int(100000 / all.size());
    const Layout layouts[] = {Layout::separate, Layout::separate, Layout::same_buffer,
                              Layout::overlapping};
    std::uint64_t checksum = 14695981039346656037ull;
    long fast_calls = 0, calls = 0;
    // One call through the library with the configuration's rows, against the model.
    auto check = [&](int i, auto& c) {
        auto model = c;
        run_reference(model);
        if (chosen_row(c, config.rows) != nullptr) ++fast_calls;
        run_library(config.rows, c);
        ASSERT_EQ(first_difference(c.arena, model.arena), -1)
            << config.name << " #" << i << " " << c.describe();
        checksum = checksum_of(checksum, c.arena);
    };
    Rng rng(0xB117 + k);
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
            if (rng.chance(40)) {  // coverage planes of only 0 and 255
                for (int n = 0; n < 4096 && c.alpha_stride > 0; ++n)
                    c.arena[c.alpha + std::size_t(n) * std::size_t(c.alpha_stride)] =
                        rng.chance(50) ? 0 : 255;
            }
            check(i, c);
        } else {
            MergeCase c = random_merge_case(rng, layout, options);
            shape_content(rng, c.arena);
            check(i, c);
        }
        if (HasFatalFailure()) return;
    }
    // Most calls of a forced configuration must really have run a kernel where one can run.
    bool can_run = false;
    for (const auto& row : config.rows) can_run |= (dotw::cpu_features() & row.isa) == row.isa;
    if (can_run) {
        EXPECT_GT(fast_calls, calls / 4) << config.name;
    }
    std::printf("[ checksum ] %016llx over %ld calls of %s, %ld by a kernel\n",
                static_cast<unsigned long long>(checksum), calls, config.name.c_str(), fast_calls);
    // The test command compares these across targets: one file per configuration.
    if (const char* file = std::getenv("DOTW_CHECKSUM_FILE")) {
        const std::string path = std::string(file) + "." + std::to_string(k);
        if (FILE* f = std::fopen(path.c_str(), "w")) {
            std::fprintf(f, "%s %016llx\n", test_name(config.name).c_str(),
                         static_cast<unsigned long long>(checksum));
            std::fclose(f);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Kernels, Differential, testing::Range(std::size_t{0}, configs().size()),
                         [](const testing::TestParamInfo<std::size_t>& info) {
                             return test_name(configs()[info.param].name);
                         });

// Every row forced at its own layout over all 65,536 darkness/coverage pairs, each meeting all
// 256 screen cells, for both operations. Each sweep tile has one coverage value throughout, so
// the uncovered, fully covered and mixed-step paths all take part (mixed steps with uniform
// coverage; the painted-layer cases mix values within steps).
TEST(Kernels, ExhaustiveSweepOfEveryRow) {
    std::vector<std::uint8_t> colour, coverage, blend_model, merge_model, dst, out;
    Rng rng(0x5EE9);
    std::vector<std::uint8_t> base(4096 * 4), base_alpha(4096), dst_before(4096 * 4);
    rng.fill(base);
    rng.fill(base_alpha);
    rng.fill(dst_before);
    for (const auto& [channels, stride] : kKernelLayouts) {
        std::vector<const dotw::KernelRow*> rows;
        for (const auto& row : dotw::kernel_rows())
            if (row.channels == channels && row.pixel_stride == stride && runnable(row))
                rows.push_back(&row);
        if (rows.empty()) continue;
        std::vector<long> differing(rows.size(), 0);
        for (int batch = 0; batch < kSweepTiles; ++batch) {
            sweep_tile(batch, stride, channels, colour, coverage);
            blend_model.assign(dst_before.begin(), dst_before.begin() + long(colour.size()));
            ref::blend(blend_model.data(), colour.data(), coverage.data(), stride, 1, channels, 0);
            merge_model.assign(4096u * unsigned(channels + 1), 0xEE);
            ref::merge(merge_model.data(), colour.data(), base.data(), coverage.data(),
                       base_alpha.data(), stride, 1, 1, channels, 0);
            for (std::size_t r = 0; r < rows.size(); ++r) {
                dst.assign(dst_before.begin(), dst_before.begin() + long(colour.size()));
                rows[r]->blend(dst.data(), colour.data(), coverage.data());
                out.assign(merge_model.size(), 0xEE);
                rows[r]->merge(out.data(), colour.data(), base.data(), coverage.data(),
                               base_alpha.data());
                differing[r] += (dst != blend_model) + (out != merge_model);
            }
        }
        for (std::size_t r = 0; r < rows.size(); ++r) {
            EXPECT_EQ(differing[r], 0) << rows[r]->name;
            std::printf("[ sweep ] %s: %d tiles x 2 operations (%ld pixels each), %ld differ\n",
                        rows[r]->name, kSweepTiles, long(kSweepTiles) * 4096, differing[r]);
        }
    }
}

namespace {

// A coverage plane as a painted layer has it: runs of 0, of 255 and of partial values (one
// value, or noise, as a soft edge), with lengths around the step sizes (16 and 32 pixels) so
// that runs begin and end inside steps and across step boundaries.
void painted_coverage(Rng& rng, std::uint8_t* plane) {
    static const int lengths[] = {1, 2, 7, 15, 16, 17, 31, 32, 33, 47, 48, 63, 64, 65, 96, 200};
    int n = 0;
    while (n < 4096) {
        const int length = std::min(lengths[rng.below(16)], 4096 - n);
        const std::uint32_t kind = rng.below(4);
        const std::uint8_t value = kind == 0   ? 0
                                   : kind == 1 ? 255
                                               : std::uint8_t(1 + rng.below(254));
        for (int i = 0; i < length; ++i, ++n) plane[n] = kind == 3 ? rng.byte() : value;
    }
}

// Colour bytes of a layer: one flat colour, or noise.
void painted_colour(Rng& rng, std::uint8_t* bytes, std::size_t size, bool flat) {
    const std::uint8_t bgr[4] = {rng.byte(), rng.byte(), rng.byte(), rng.byte()};
    for (std::size_t i = 0; i < size; ++i) bytes[i] = flat ? bgr[i % 4] : rng.byte();
}

}  // namespace

// Painted-layer tiles through each row, separate and in place, against the model over the
// whole arena (so a byte written outside the call's pixels shows too).
TEST(Kernels, PaintedLayersThroughEveryRow) {
    Rng rng(0xFA17);
    for (const auto& row : dotw::kernel_rows()) {
        if (!runnable(row)) continue;
        for (int i = 0; i < 48; ++i) {
            const bool flat = i % 2 == 0, in_place = i % 4 >= 2;
            const std::size_t colour = extent(row.pixel_stride, 4);
            BlendCase b;
            b.pixel_stride = row.pixel_stride;
            b.alpha_stride = 1;
            b.channels = row.channels;
            b.src = 3;
            b.dst = in_place ? b.src : b.src + colour + 5;
            b.alpha = b.dst + colour + 7;
            b.arena.resize(b.alpha + 4096 + 9);
            rng.fill(b.arena);
            painted_colour(rng, &b.arena[b.src], colour, flat);
            painted_coverage(rng, &b.arena[b.alpha]);
            ASSERT_EQ(chosen_row(b, only(row)), &row) << row.name;
            BlendCase b_model = b;
            run_library(only(row), b);
            run_reference(b_model);
            ASSERT_EQ(first_difference(b.arena, b_model.arena), -1)
                << row.name << " case " << i << " " << b.describe();

            MergeCase m;
            m.pixel_stride = row.pixel_stride;
            m.src_alpha_stride = m.base_alpha_stride = 1;
            m.channels = row.channels;
            const std::size_t out_size = 4096u * std::size_t(row.channels + 1);
            // Merging in place is for out over base at the output's own pixel size.
            const bool merge_in_place = in_place && row.pixel_stride == row.channels + 1;
            m.src = 1;
            m.base = m.src + colour + 3;
            m.out = merge_in_place ? m.base : m.base + colour + 5;
            m.src_alpha = std::max(m.out + out_size, m.base + colour) + 2;
            m.base_alpha = m.src_alpha + 4096 + 6;
            m.arena.resize(m.base_alpha + 4096 + 11);
            rng.fill(m.arena);
            painted_colour(rng, &m.arena[m.src], colour, flat);
            painted_coverage(rng, &m.arena[m.src_alpha]);
            ASSERT_EQ(chosen_row(m, only(row)), &row) << row.name;
            MergeCase m_model = m;
            run_library(only(row), m);
            run_reference(m_model);
            ASSERT_EQ(first_difference(m.arena, m_model.arena), -1)
                << row.name << " case " << i << " " << m.describe();
        }
    }
}

namespace {

// Each row at its layout, and the plain walk at each layout a row serves. A row this processor
// cannot run is listed too (every machine lists the same tests) and skipped, saying so.
struct Forced {
    std::string name;
    dotw::KernelRows rows;
    int channels, stride;
    const dotw::KernelRow* row() const { return rows.count ? rows.first : nullptr; }
    bool runnable() const { return rows.count == 0 || ::runnable(*rows.first); }
};
std::vector<Forced> rows_and_plain_walk() {
    std::vector<Forced> all;
    for (const auto& row : dotw::kernel_rows())
        all.push_back({row.name, only(row), row.channels, row.pixel_stride});
    for (const auto& [channels, stride] : kKernelLayouts)
        all.push_back({"plain walk " + std::to_string(channels) + "/" + std::to_string(stride),
                       {},
                       channels,
                       stride});
    return all;
}

}  // namespace

// Each buffer of each row and of the plain walk in turn right against an inaccessible page
// (after its last contract byte, then before its first), the others ordinary: the call must
// not fault and must be exact.
TEST(Kernels, BuffersAgainstInaccessiblePages) {
    if (!kHaveGuardPages) GTEST_SKIP() << "no page protection here";
    Rng rng(0x6A6E);
    const unsigned features = dotw::cpu_features();
    for (const Forced& forced : rows_and_plain_walk()) {
        if (!forced.runnable()) continue;
        const int channels = forced.channels, stride = forced.stride;
        const char* name = forced.name.c_str();
        const std::size_t colour = extent(stride, channels);
        const std::size_t out_size = 4096u * std::size_t(channels + 1);
        for (auto guard : {GuardedBuffer::Guard::after, GuardedBuffer::Guard::before}) {
            for (int which = 0; which < 5; ++which) {
                std::vector<std::uint8_t> src(colour), base(colour), sa(4096), ba(4096),
                    dst(colour);
                rng.fill(src);
                rng.fill(base);
                painted_coverage(rng, sa.data());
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
                    ref::blend(model.data(), src.data(), sa.data(), stride, 1, channels, 0);
                    ASSERT_EQ(dotw::choose_blend_row(forced.rows, features, ptr[0], ptr[1], ptr[2],
                                                     stride, 1, channels),
                              forced.row());
                    dotw::blend_tile_using(forced.rows, features, ptr[0], ptr[1], ptr[2], stride, 1,
                                           channels, 0);
                    const std::uint8_t* result = which == 0 ? g.data() : dst.data();
                    EXPECT_EQ(std::vector<std::uint8_t>(result, result + colour), model)
                        << name << " blend buffer " << which;
                }
                // merge: 0 out, 1 src, 2 base, 3 src alpha, 4 base alpha
                const std::size_t sizes[5] = {out_size, colour, colour, 4096, 4096};
                GuardedBuffer g(sizes[which], guard);
                std::vector<std::uint8_t> out(out_size, 0x11);
                std::vector<std::uint8_t>* owner[5] = {&out, &src, &base, &sa, &ba};
                g.fill_from(owner[which]->data());
                std::uint8_t* ptr[5] = {out.data(), src.data(), base.data(), sa.data(), ba.data()};
                ptr[which] = g.data();
                std::vector<std::uint8_t> model(out_size, 0x11);
                ref::merge(model.data(), src.data(), base.data(), sa.data(), ba.data(), stride, 1,
                           1, channels, 0);
                ASSERT_EQ(dotw::choose_merge_row(forced.rows, features, ptr[0], ptr[1], ptr[2],
                                                 ptr[3], ptr[4], stride, 1, 1, channels),
                          forced.row());
                dotw::merge_tile_using(forced.rows, features, ptr[0], ptr[1], ptr[2], ptr[3],
                                       ptr[4], stride, 1, 1, channels, 0);
                const std::uint8_t* result = which == 0 ? g.data() : out.data();
                EXPECT_EQ(std::vector<std::uint8_t>(result, result + out_size), model)
                    << name << " merge buffer " << which;
            }
        }
    }
}

// A destination shared with another thread's writes to bytes the call must leave alone, on
// every row and on the plain walk: the other tile's pixels of the same buffer (the pixels this
// call leaves uncovered, or a grey tile in the fourth bytes), started together on two threads,
// must give the buffer the two calls give one after the other; and a thread writing those
// bytes while calls run must lose no write. Each count is printed; only a store the call must
// not make can fail these.
class KernelThreads : public testing::TestWithParam<std::size_t> {};

namespace {

BlendCall forced_call(const Forced& forced) {
    const dotw::KernelRows rows = forced.rows;
    return [rows](std::uint8_t* dst, const std::uint8_t* src, const std::uint8_t* alpha, int stride,
                  int channels) {
        dotw::blend_tile_using(rows, dotw::cpu_features(), dst, src, alpha, stride, 1, channels, 0);
    };
}

}  // namespace

TEST_P(KernelThreads, InterleavedTilesMatchSerialCalls) {
    if (!kHaveThreads) GTEST_SKIP() << "no threads here";
    const Forced forced = rows_and_plain_walk()[GetParam()];
    if (forced.row() && !can_run(*forced.row())) GTEST_SKIP() << lacks_message(forced.row()->name);
    const BlendCall call = forced_call(forced);
    std::vector<Interleaving> kinds{Interleaving::complementary_coverage};
    if (forced.stride == 4) kinds.push_back(Interleaving::grey_in_fourth_bytes);
    for (Interleaving kind : kinds) {
        const RaceCount c = interleaved_tiles(call, forced.channels, forced.stride, kind,
                                              race_rounds(4000), 0x1A7E + GetParam());
        std::printf("[ interleaved ] %s, %s: %ld of %ld rounds differ\n", forced.name.c_str(),
                    c.what.c_str(), c.failures, c.rounds);
        EXPECT_EQ(c.failures, 0) << forced.name << ", " << c.what;
    }
}

TEST_P(KernelThreads, ConcurrentWriterLosesNothing) {
    if (!kHaveThreads) GTEST_SKIP() << "no threads here";
    const Forced forced = rows_and_plain_walk()[GetParam()];
    if (forced.row() && !can_run(*forced.row())) GTEST_SKIP() << lacks_message(forced.row()->name);
    const BlendCall call = forced_call(forced);
    std::vector<Untouched> targets{Untouched::uncovered_pixels};
    if (forced.stride == 4) targets.push_back(Untouched::fourth_bytes);
    for (Untouched target : targets) {
        const RaceCount c = concurrent_writer(call, forced.channels, forced.stride, target,
                                              race_rounds(200), 0x3B1 + GetParam());
        std::printf("[ lost writes ] %s, %s: %ld of %ld writes lost during %ld calls\n",
                    forced.name.c_str(), c.what.c_str(), c.failures, c.rounds, c.calls);
        EXPECT_EQ(c.failures, 0) << forced.name << ", " << c.what;
        EXPECT_GT(c.calls, 0) << "the calls must overlap the writes";
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, KernelThreads,
                         testing::Range(std::size_t{0}, rows_and_plain_walk().size()),
                         [](const testing::TestParamInfo<std::size_t>& info) {
                             return test_name(rows_and_plain_walk()[info.param].name);
                         });

namespace {

const dotw::KernelRow* row_for(unsigned isa, int channels, int stride) {
    for (const auto& row : dotw::kernel_rows())
        if (row.isa == isa && row.channels == channels && row.pixel_stride == stride) return &row;
    return nullptr;
}

}  // namespace

// The choice: the first row the processor can run, in place only where each pixel overwrites
// only itself, the plain walk where a step could see a byte an earlier pixel wrote.
TEST(Kernels, ChoiceOfRow) {
#if !defined(__i386__) && !defined(__x86_64__)
    GTEST_SKIP() << "no kernel rows on this processor";
#endif
    std::vector<std::uint8_t> arena(70000);
    std::uint8_t* a = arena.data();
    const dotw::KernelRows rows = dotw::kernel_rows();
    const unsigned ssse3 = dotw::isa_ssse3, both = dotw::isa_ssse3 | dotw::isa_avx2;
    const unsigned all = both | dotw::isa_avx512;
    const dotw::KernelRow* avx2_or_ssse3_4 =
        DOTW_HAVE_AVX2 ? row_for(dotw::isa_avx2, 3, 4) : row_for(ssse3, 3, 4);
    struct Case {
        const char* what;
        const dotw::KernelRow* got;
        const dotw::KernelRow* expected;
    };
    const Case cases[] = {
        {"blend separate", dotw::choose_blend_row(rows, ssse3, a, a + 20000, a + 40000, 4, 1, 3),
         row_for(ssse3, 3, 4)},
        {"blend in place", dotw::choose_blend_row(rows, ssse3, a, a, a + 40000, 3, 1, 3),
         row_for(ssse3, 3, 3)},
        {"blend dst one byte past src",
         dotw::choose_blend_row(rows, ssse3, a + 1, a, a + 40000, 4, 1, 3), nullptr},
        {"blend coverage inside dst",
         dotw::choose_blend_row(rows, ssse3, a, a + 20000, a + 100, 1, 1, 1), nullptr},
        {"blend coverage stride 2",
         dotw::choose_blend_row(rows, ssse3, a, a + 20000, a + 40000, 1, 2, 1), nullptr},
        {"blend stride 5", dotw::choose_blend_row(rows, ssse3, a, a + 30000, a + 60000, 5, 1, 3),
         nullptr},
        {"blend, a processor without SSSE3",
         dotw::choose_blend_row(rows, 0, a, a + 20000, a + 40000, 1, 1, 1), nullptr},
        {"blend, AVX2 and SSSE3: the first row, AVX2",
         dotw::choose_blend_row(rows, both, a, a + 20000, a + 40000, 1, 1, 1),
         DOTW_HAVE_AVX2 ? row_for(dotw::isa_avx2, 1, 1) : row_for(ssse3, 1, 1)},
        {"blend, AVX-512: its row first",
         dotw::choose_blend_row(rows, all, a, a + 20000, a + 40000, 4, 1, 3),
         DOTW_HAVE_AVX512 ? row_for(dotw::isa_avx512 | dotw::isa_avx2, 3, 4) : avx2_or_ssse3_4},
        {"blend, AVX2 without AVX-512: the AVX2 row",
         dotw::choose_blend_row(rows, both, a, a + 20000, a + 40000, 4, 1, 3), avx2_or_ssse3_4},
        {"blend, the AVX-512 bit without AVX2's: the SSSE3 row (the AVX-512 rows need both)",
         dotw::choose_blend_row(rows, ssse3 | dotw::isa_avx512, a, a + 20000, a + 40000, 4, 1, 3),
         row_for(ssse3, 3, 4)},
        {"merge out over base",
         dotw::choose_merge_row(rows, ssse3, a, a + 20000, a, a + 40000, a + 50000, 4, 1, 1, 3),
         row_for(ssse3, 3, 4)},
        {"merge out over grey base at stride 1",
         dotw::choose_merge_row(rows, ssse3, a, a + 20000, a, a + 40000, a + 50000, 1, 1, 1, 1),
         nullptr},
        {"merge out over src",
         dotw::choose_merge_row(rows, ssse3, a, a, a + 20000, a + 40000, a + 50000, 4, 1, 1, 3),
         nullptr},
        {"merge out over base alpha",
         dotw::choose_merge_row(rows, ssse3, a, a + 20000, a + 40000, a + 60000, a + 8000, 3, 1, 1,
                                3),
         nullptr},
        {"merge, AVX2 and SSSE3",
         dotw::choose_merge_row(rows, both, a, a + 20000, a + 40000, a + 60000, a + 65000, 3, 1, 1,
                                3),
         DOTW_HAVE_AVX2 ? row_for(dotw::isa_avx2, 3, 3) : row_for(ssse3, 3, 3)},
    };
    EXPECT_NE(row_for(ssse3, 3, 4), nullptr);
    for (const auto& c : cases) EXPECT_EQ(c.got, c.expected) << c.what;
}
