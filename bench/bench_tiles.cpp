// Time per tile of blend and merge for each row of the kernel table, the plain walk and a floor
// (a loop that only loads every byte a call reads and stores every byte it writes), on four
// kinds of tile: random content, a crop of a real picture, uncovered and fully covered; then
// the ratios, and what a 600 dpi page costs through the loaded plug-in with a separate tile per
// call, as a host calls. Everything in one run.
//
//   bench_tiles [--plugin PATH] [benchmark flags]
#if DOTW_MINI_BENCHMARK
#include "mini_benchmark.hpp"
#else
#include <benchmark/benchmark.h>
#endif

#if defined(__i386__) || defined(__x86_64__)
#include <immintrin.h>
// Selects the x86 floors further down and the choice between them in run_once; 0 selects the
// WebAssembly floor.
#define DOTW_BENCH_X86 1
#elif defined(__wasm_simd128__)
#include <wasm_simd128.h>
#define DOTW_BENCH_X86 0
#else
#error "the floor needs x86 or WebAssembly SIMD128 vectors"
#endif

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "plugin_host.hpp"
#include "support/rng.hpp"
#include "tile_ops/cpu_features.hpp"
#include "tile_ops/tile_ops.hpp"

namespace {

// The loaded library's functions, filled in by main before any benchmark runs. Only page_seconds
// calls through it; the per-tile benchmarks call the tile functions directly, which lets them
// choose the kernel row.
dotw_host::PluginApi plugin;

// channels is the number of colour bytes to process and stride the bytes from one pixel to the
// next. Merge output packs channels + 1 bytes per pixel whatever the stride, so colour/3 reads 3
// bytes a pixel from each picture and writes 4.
struct Layout {
    const char* name;
    int channels, stride;
};
// page_seconds and print_page take colour/4 by its index, 2, so the order matters.
const Layout kLayouts[] = {{"grey/1", 1, 1}, {"colour/3", 3, 3}, {"colour/4", 3, 4}};

enum class Op { blend, merge };
enum class Content { random, picture, uncovered, covered };
// The column headings in print_tables are written out in this order, so the two must change
// together.
const Content kContents[] = {Content::random, Content::picture, Content::uncovered,
                             Content::covered};
const char* name_of(Op o) { return o == Op::blend ? "blend" : "merge"; }
const char* name_of(Content c) {
    switch (c) {
        case Content::random:
            return "random";
        case Content::picture:
            return "picture";
        case Content::uncovered:
            return "uncovered";
        default:
            return "covered";
    }
}

// The crop of the README's example pictures (make_picture_tile.py): the layer as blue, green,
// red, coverage and the picture beneath as blue, green, red, alpha.
std::vector<std::uint8_t>& picture() {
    static std::vector<std::uint8_t> bytes;
    return bytes;
}

// One tile's buffers for one layout.
struct Tile {
    std::vector<std::uint8_t> src, base, coverage, base_alpha, dst, out;
    // The random bytes come from one generator in a fixed order, coverage last, so random,
    // uncovered and covered tiles of one layout and seed hold the same colours and differ only in
    // coverage. A picture tile needs picture() to be filled already.
    Tile(const Layout& l, Content content, std::uint64_t seed) {
        testing_support::Rng rng(seed);
        const std::size_t colour = 4096u * std::size_t(l.stride);
        src.resize(colour);
        base.resize(colour);
        dst.resize(colour);
        coverage.resize(4096);
        base_alpha.resize(4096);
        out.resize(4096u * std::size_t(l.channels + 1));
        rng.fill(src);
        rng.fill(base);
        rng.fill(base_alpha);
        rng.fill(dst);
        switch (content) {
            case Content::random:
                rng.fill_coverage(coverage);
                break;
            case Content::uncovered:
                std::fill(coverage.begin(), coverage.end(), 0);
                break;
            case Content::covered:
                std::fill(coverage.begin(), coverage.end(), 255);
                break;
            case Content::picture: {
                const std::uint8_t* layer = picture().data();
                // Each picture takes 4 bytes for each of 4096 pixels, so the lower one begins at
                // byte 16384.
                const std::uint8_t* below = layer + 4 * 4096;
                for (std::size_t n = 0; n < 4096; ++n) {
                    const std::uint8_t* p = layer + 4 * n;
                    const std::uint8_t* b = below + 4 * n;
                    if (l.channels == 1) {
                        // The weights add up to 256, so the shift by 8 brings the sum back to a
                        // byte and white stays 255. Blue 10, green 20, red 30 gives 290 + 3000 +
                        // 2310 = 5600, which becomes 21.
                        src[n] = std::uint8_t((29 * p[0] + 150 * p[1] + 77 * p[2]) >> 8);
                        base[n] = std::uint8_t((29 * b[0] + 150 * b[1] + 77 * b[2]) >> 8);
                    } else {
                        // Three bytes are copied whatever the stride, so at stride 4 the fourth
                        // keeps its random fill.
                        std::memcpy(&src[n * std::size_t(l.stride)], p, 3);
                        std::memcpy(&base[n * std::size_t(l.stride)], b, 3);
                    }
                    coverage[n] = p[3];
                    base_alpha[n] = b[3];
                }
                break;
            }
        }
    }
};

// The floor: per step of pixels, load the coverage, colour and (merge) lower-layer vectors the
// step's pixels span and store the output vectors, with no work between. At the widest vectors
// the processor has.
#if DOTW_BENCH_X86
__attribute__((target("avx2"))) inline __m256i load32(const std::uint8_t* p) {
    // A vector's storage need not start on a 32-byte boundary, so the load is the unaligned kind.
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}
// The target attribute allows AVX2 here even if the rest of the file is built for a lesser
// processor, so this may be called only once the isa_avx2 bit has been seen, as run_once does.
__attribute__((target("avx2"))) void floor_avx2(Op op, const Layout& l, Tile& t) {
    const std::size_t stride = std::size_t(l.stride), out_stride = std::size_t(l.channels + 1);
    // 32 pixels span one vector of coverage and stride vectors of colour. For colour/3, n = 32
    // loads coverage at 32 and colour at 96, 128 and 160. 4096 is a multiple of 32, so no pixels
    // are left over.
    for (std::size_t n = 0; n < 4096; n += 32) {
        __m256i acc = load32(&t.coverage[n]);
        if (op == Op::blend) {
            // The exclusive or makes each stored vector depend on both loads, so the compiler
            // cannot drop either as unused. The value itself means nothing.
            for (std::size_t k = 0; k < stride; ++k)
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(&t.dst[n * stride + 32 * k]),
                                    _mm256_xor_si256(acc, load32(&t.src[n * stride + 32 * k])));
        } else {
            // Merge folds its inputs into one vector and stores that at each output position. This
            // keeps the loads alive although their number differs from the stores: colour/3 loads
            // 3 + 3 colour vectors and stores 4.
            acc = _mm256_xor_si256(acc, load32(&t.base_alpha[n]));
            for (std::size_t k = 0; k < stride; ++k)
                acc = _mm256_xor_si256(acc, _mm256_xor_si256(load32(&t.src[n * stride + 32 * k]),
                                                             load32(&t.base[n * stride + 32 * k])));
            for (std::size_t k = 0; k < out_stride; ++k)
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(&t.out[n * out_stride + 32 * k]),
                                    acc);
        }
    }
}

__attribute__((target("sse2"))) inline __m128i load16(const std::uint8_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
// The walk of floor_avx2 in steps of 16 pixels, so 256 steps a tile instead of 128. The attribute
// matters on 32-bit x86, where SSE2 is not part of the base instruction set.
__attribute__((target("sse2"))) void floor_sse2(Op op, const Layout& l, Tile& t) {
    const std::size_t stride = std::size_t(l.stride), out_stride = std::size_t(l.channels + 1);
    for (std::size_t n = 0; n < 4096; n += 16) {
        __m128i acc = load16(&t.coverage[n]);
        if (op == Op::blend) {
            for (std::size_t k = 0; k < stride; ++k)
                _mm_storeu_si128(reinterpret_cast<__m128i*>(&t.dst[n * stride + 16 * k]),
                                 _mm_xor_si128(acc, load16(&t.src[n * stride + 16 * k])));
        } else {
            acc = _mm_xor_si128(acc, load16(&t.base_alpha[n]));
            for (std::size_t k = 0; k < stride; ++k)
                acc = _mm_xor_si128(acc, _mm_xor_si128(load16(&t.src[n * stride + 16 * k]),
                                                       load16(&t.base[n * stride + 16 * k])));
            for (std::size_t k = 0; k < out_stride; ++k)
                _mm_storeu_si128(reinterpret_cast<__m128i*>(&t.out[n * out_stride + 16 * k]), acc);
        }
    }
}

#else
// WebAssembly (a module built with -msimd128): 16-byte vectors.
void floor_simd128(Op op, const Layout& l, Tile& t) {
    const std::size_t stride = std::size_t(l.stride), out_stride = std::size_t(l.channels + 1);
    // The same loads and stores per step as floor_sse2.
    for (std::size_t n = 0; n < 4096; n += 16) {
        v128_t acc = wasm_v128_load(&t.coverage[n]);
        if (op == Op::blend) {
            for (std::size_t k = 0; k < stride; ++k)
                wasm_v128_store(&t.dst[n * stride + 16 * k],
                                wasm_v128_xor(acc, wasm_v128_load(&t.src[n * stride + 16 * k])));
        } else {
            acc = wasm_v128_xor(acc, wasm_v128_load(&t.base_alpha[n]));
            for (std::size_t k = 0; k < stride; ++k)
                acc = wasm_v128_xor(acc,
                                    wasm_v128_xor(wasm_v128_load(&t.src[n * stride + 16 * k]),
                                                  wasm_v128_load(&t.base[n * stride + 16 * k])));
            for (std::size_t k = 0; k < out_stride; ++k)
                wasm_v128_store(&t.out[n * out_stride + 16 * k], acc);
        }
    }
}
#endif

// What runs: a row of the kernel table, the plain walk (no rows) or the floor.
struct Runner {
    // Part of the timing key, so it must be unique within a layout.
    std::string name;
    // Empty for both plain and floor: print_tables uses a count of 0 to tell them from kernel
    // rows, and the floor flag tells the two apart.
    dotw::KernelRows rows;
    bool floor;
};

// Kernel rows come first, in table order, then plain and floor. print_tables calls this again to
// rebuild the keys, so it must give the same names for a layout as it did at registration.
std::vector<Runner> runners_for(const Layout& l) {
    std::vector<Runner> all;
    // A row needs all the bits of its isa: testing for just one common bit would admit a row that
    // uses two features on a processor with one. The text before the first space becomes the name;
    // without a space, find returns npos and the name stays whole. The Runner points at the row
    // instead of copying it, so the table must outlive it.
    for (const auto& row : dotw::kernel_rows())
        if (row.channels == l.channels && row.pixel_stride == l.stride &&
            (dotw::cpu_features() & row.isa) == row.isa)
            all.push_back({std::string(row.name).substr(0, std::string(row.name).find(' ')),
                           {&row, 1},
                           false});
    all.push_back({"plain", {}, false});
    all.push_back({"floor", {}, true});
    return all;
}

// A single row in r.rows limits the call to that kernel. dst is not reset between calls, so each
// blend after the first works on the previous result.
void run_once(const Layout& l, Op op, const Runner& r, Tile& t) {
    const int ch = l.channels, ps = l.stride;
    const unsigned features = dotw::cpu_features();
    if (r.floor) {
#if DOTW_BENCH_X86
        if (features & dotw::isa_avx2)
            floor_avx2(op, l, t);
        else
            floor_sse2(op, l, t);
#else
        floor_simd128(op, l, t);
#endif
    } else if (op == Op::blend) {
        dotw::blend_tile_using(r.rows, features, t.dst.data(), t.src.data(), t.coverage.data(), ps,
                               1, ch, 0);
    } else {
        dotw::merge_tile_using(r.rows, features, t.out.data(), t.src.data(), t.base.data(),
                               t.coverage.data(), t.base_alpha.data(), ps, 1, 1, ch, 0);
    }
}

// Seconds per call of each benchmark's fastest repetition: the least disturbed figure a noisy
// machine gives.
std::map<std::string, double>& timings() {
    static std::map<std::string, double> t;
    return t;
}

// The one link between a benchmark and its table cell, for example "blend colour/4 plain random".
std::string key(Op op, const Layout& l, const std::string& runner, Content c) {
    return std::string(name_of(op)) + " " + l.name + " " + runner + " " + name_of(c);
}

void register_tile_benchmarks() {
    for (Op op : {Op::blend, Op::merge})
        for (const Layout& l : kLayouts)
            for (const Runner& r : runners_for(l))
                for (Content c : kContents) {
                    const std::string name = key(op, l, r.name, c);
                    // The function runs after these loops have ended, so it captures copies, not
                    // references.
                    benchmark::RegisterBenchmark(
                        name.c_str(), [l, op, c, r, name](benchmark::State& state) {
                            // Built before the clock starts, so filling the buffers is not
                            // counted. The fixed seed gives each runner the same bytes.
                            Tile t(l, c, 42);
                            const auto t0 = std::chrono::steady_clock::now();
                            for (auto _ : state) {
                                run_once(l, op, r, t);
                                // The compiler must assume that memory is read here, so it cannot
                                // drop stores whose results the loop never uses.
                                benchmark::ClobberMemory();
                            }
                            const double s =
                                std::chrono::duration<double>(std::chrono::steady_clock::now() - t0)
                                    .count();
                            // Read after the loop, when the count is complete: 0.05 s over 10,000
                            // iterations gives 5 us.
                            const double per_call = s / double(state.iterations());
                            // The function is called afresh for each repetition and for trials of
                            // the iteration count. emplace leaves an existing entry alone, so a
                            // later run replaces it only if it was faster.
                            auto [it, fresh] = timings().emplace(name, per_call);
                            if (!fresh && per_call < it->second) it->second = per_call;
                        });
                }
}

// A 600 dpi A4 page is about 4960 x 7016 pixels: 8,500 tiles, each in buffers of its own, as a
// host holds a page; or one tile reused 8,500 times, hot in the cache.
constexpr int kPageTiles = 8500;

// Returns the elapsed seconds for kPageTiles merges, thread start and join included. With several
// threads, tiles must hold kPageTiles entries, so that each n has its own tile and no two threads
// write the same out buffer. With one entry, n % tiles.size() is 0 throughout and that tile is
// reused.
double page_seconds(std::vector<Tile>& tiles, unsigned threads) {
    const int ps = kLayouts[2].stride, ch = kLayouts[2].channels;
    const auto t0 = std::chrono::steady_clock::now();
    const auto work = [&](unsigned i) {
        // Tiles are dealt out in turn, without locks: of 4 threads, worker 1 takes 1, 5, 9 and so
        // on to 8497.
        for (std::size_t n = i; n < std::size_t(kPageTiles); n += threads) {
            Tile& t = tiles[n % tiles.size()];
            plugin.merge(t.out.data(), t.src.data(), t.base.data(), t.coverage.data(),
                         t.base_alpha.data(), ps, 1, 1, ch, 0, 0);
        }
    };
    if (threads == 1) {
        work(0);  // on this thread: a WebAssembly build has no others
    } else {
        std::vector<std::thread> workers;
        for (unsigned i = 0; i < threads; ++i) workers.emplace_back(work, i);
        for (auto& w : workers) w.join();
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void print_page(Content content) {
#if defined(__EMSCRIPTEN__)
    const unsigned cores = 1;
#else
    // hardware_concurrency may return 0 when the count is unknown, and with 0 threads page_seconds
    // would start no workers and time nothing.
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
#endif
    std::vector<Tile> one, page;
    one.emplace_back(kLayouts[2], content, 7);
    // A colour/4 tile has four buffers of 16,384 bytes and two of 4,096, 73,728 bytes together, so
    // the page takes about 627 MB.
    page.reserve(kPageTiles);
    for (int i = 0; i < kPageTiles; ++i) page.emplace_back(kLayouts[2], content, 100 + unsigned(i));
    double hot = 1e9, separate = 1e9, separate_all = 1e9;
    // The three measurements take turns within a repetition, so a slow spell of the machine is
    // less likely to fall on one of them alone.
    for (int rep = 0; rep < 5; ++rep) {
        hot = std::min(hot, page_seconds(one, 1));
        separate = std::min(separate, page_seconds(page, 1));
        separate_all = std::min(separate_all, page_seconds(page, cores));
    }
    std::printf(
        "page, %s tiles (%d x colour/4 merge through the plug-in): separate tiles %.1f ms on 1 "
        "thread, %.1f ms on %u threads; one tile reused %.1f ms\n",
        name_of(content), kPageTiles, separate * 1e3, separate_all * 1e3, cores, hot * 1e3);
}

// Looking up a missing key in timings() adds it with the value 0, so 0 stands for a benchmark that
// did not run.
void print_tables() {
    std::printf("\ntime per tile in us (fastest repetition), one run\n");
    std::printf("%-6s %-9s %-6s %9s %9s %9s %9s\n", "op", "layout", "runner", "random", "picture",
                "uncovered", "covered");
    for (Op op : {Op::blend, Op::merge})
        for (const Layout& l : kLayouts)
            for (const Runner& r : runners_for(l)) {
                if (timings()[key(op, l, r.name, Content::random)] <= 0) continue;  // filtered
                std::printf("%-6s %-9s %-6s", name_of(op), l.name, r.name.c_str());
                for (Content c : kContents)
                    std::printf(" %9.3f", timings()[key(op, l, r.name, c)] * 1e6);
                std::printf("\n");
            }
    std::printf(
        "\nratios (each row's random time over the other column; plain and floor over the "
        "row's random time)\n");
    std::printf("%-6s %-9s %-6s %9s %9s %9s %9s %9s\n", "op", "layout", "row", "/picture",
                "/uncover", "/covered", "plain/", "/floor");
    for (Op op : {Op::blend, Op::merge})
        for (const Layout& l : kLayouts) {
            const double plain = timings()[key(op, l, "plain", Content::random)];
            const double floor = timings()[key(op, l, "floor", Content::random)];
            // Takes the first kernel row that runners_for returns, so the row the others are
            // compared with depends on the order of the kernel table.
            std::string widest;
            for (const Runner& r : runners_for(l)) {
                if (r.rows.count == 0) continue;
                if (widest.empty()) widest = r.name;
                const double random = timings()[key(op, l, r.name, Content::random)];
                if (random <= 0 || plain <= 0 || floor <= 0) continue;
                std::printf("%-6s %-9s %-6s", name_of(op), l.name, r.name.c_str());
                // 0.6 us on random content against 0.2 us on this kind prints 3.00x.
                for (Content c : {Content::picture, Content::uncovered, Content::covered})
                    std::printf(" %8.2fx", random / timings()[key(op, l, r.name, c)]);
                // With 0.5 us for the row, 4 us for plain and 0.25 us for the floor this prints
                // 8.0x and 2.00x. A faster row raises the first and brings the second nearer to 1.
                std::printf(" %8.1fx %8.2fx\n", plain / random, random / floor);
            }
            // Here 2.00x means that the row took twice as long as the first one. Nothing is
            // printed when the layout has fewer than two kernel rows.
            for (const Runner& r : runners_for(l)) {
                if (r.rows.count == 0 || r.name == widest) continue;
                if (timings()[key(op, l, widest, Content::random)] <= 0) continue;
                std::printf("%-6s %-9s %s/%s on random content: %.2fx\n", name_of(op), l.name,
                            r.name.c_str(), widest.c_str(),
                            timings()[key(op, l, r.name, Content::random)] /
                                timings()[key(op, l, widest, Content::random)]);
            }
        }
    std::printf("\n");
    // The page runs build their own tiles, so they take place whatever the benchmark flags select.
    print_page(Content::random);
    print_page(Content::picture);
}

}  // namespace

int main(int argc, char** argv) {
    std::string path = DOTW_PLUGIN_DEFAULT_PATH;
    // The program name stays first because Initialize starts reading at element 1. A --plugin with
    // nothing after it is passed on with the other arguments.
    std::vector<char*> rest{argv[0]};
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--plugin") == 0 && i + 1 < argc)
            path = argv[++i];
        else
            rest.push_back(argv[i]);
    }
    std::string error;
    if (!dotw_host::load_plugin(path, plugin, error)) {
        std::fprintf(stderr, "bench_tiles: %s: %s\n", path.c_str(), error.c_str());
        return 1;
    }
    // Must come before any picture tile is built. The file holds two pictures of 4096 pixels at 4
    // bytes, 32,768 bytes; a shorter read clears the buffer and so ends in the same error as a
    // file that cannot be opened.
    if (FILE* f = std::fopen(DOTW_PICTURE_TILE, "rb")) {
        picture().resize(2 * 4 * 4096);
        const std::size_t got = std::fread(picture().data(), 1, picture().size(), f);
        std::fclose(f);
        if (got != picture().size()) picture().clear();
    }
    if (picture().empty()) {
        std::fprintf(stderr, "bench_tiles: cannot read %s\n", DOTW_PICTURE_TILE);
        return 1;
    }
    // Five repetitions of at least 0.05 s each unless told otherwise; the tables keep each
    // benchmark's fastest.
    static char repetitions[] = "--benchmark_repetitions=5";
    // An array, because the argument list holds pointers to writable characters, which a string
    // literal does not give.
    static char min_time[] = "--benchmark_min_time=0.05";
    bool has_repetitions = false, has_min_time = false;
    // Only the flag's name is compared, so a flag given with any value keeps the default out.
    for (char* a : rest) {
        has_repetitions |= std::strncmp(a, "--benchmark_repetitions", 23) == 0;
        has_min_time |= std::strncmp(a, "--benchmark_min_time", 20) == 0;
    }
    if (!has_repetitions) rest.push_back(repetitions);
    if (!has_min_time) rest.push_back(min_time);
    int n = int(rest.size());
    benchmark::Initialize(&n, rest.data());
    // Must follow Initialize: with mini_benchmark.hpp a benchmark copies the default minimum time
    // when it is registered, so a flag read later would not reach it.
    register_tile_benchmarks();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    print_tables();
    return 0;
}
