// Time per tile of the plug-in's blend and merge for the layouts hosts use, beside the plain
// per-pixel rule (the tests' reference model) and a memcpy of the same bytes, measured in one
// run; then the ratios, and what a 600 dpi page costs.
//
//   bench_tiles [--plugin PATH] [benchmark flags]
#if DOTW_MINI_BENCHMARK
#include "mini_benchmark.hpp"
#else
#include <benchmark/benchmark.h>
#endif

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "plugin_host.hpp"
#include "support/reference_model.hpp"
#include "support/rng.hpp"

namespace {

dotw_host::PluginApi plugin;

struct Layout {
    const char* name;
    int channels, stride;
};
const Layout kLayouts[] = {{"grey/1", 1, 1}, {"bgr/3", 3, 3}, {"bgr/4", 3, 4}};

enum class Op { blend, merge };
enum class Content { random, uniform };
enum class Runner { library, plain, memcpy_bytes };
const char* name_of(Op o) { return o == Op::blend ? "blend" : "merge"; }
const char* name_of(Content c) { return c == Content::random ? "random" : "uniform"; }
const char* name_of(Runner r) {
    return r == Runner::library ? "library" : r == Runner::plain ? "plain" : "memcpy";
}

// One tile's buffers for one layout.
struct Tile {
    std::vector<std::uint8_t> src, base, coverage, base_alpha, dst, out;
    Tile(const Layout& l, Content content, std::uint64_t seed) {
        testing_support::Rng rng(seed);
        const std::size_t colour = 4096u * std::size_t(l.stride);
        src.resize(colour);
        base.resize(colour);
        dst.resize(colour);
        coverage.resize(4096);
        base_alpha.resize(4096);
        out.resize(4096u * std::size_t(l.channels + 1));
        if (content == Content::random) {
            rng.fill(src);
            rng.fill_coverage(coverage);
        } else {  // a grey wash at full coverage
            std::memset(src.data(), 150, src.size());
            std::memset(coverage.data(), 255, coverage.size());
        }
        rng.fill(base);
        rng.fill(base_alpha);
        rng.fill(dst);
    }
};

// Seconds per call of each benchmark's fastest run (of its repetitions), for the ratio table:
// the least disturbed figure a noisy machine gives for each.
std::map<std::string, double>& timings() {
    static std::map<std::string, double> t;
    return t;
}

std::string key(const Layout& l, Op op, Content c, Runner r) {
    return std::string(name_of(op)) + " " + l.name + " " + name_of(c) + " " + name_of(r);
}

void run_once(const Layout& l, Op op, Runner r, Tile& t) {
    const int ch = l.channels, ps = l.stride;
    switch (r) {
        case Runner::library:
            if (op == Op::blend)
                plugin.blend(t.dst.data(), t.src.data(), t.coverage.data(), ps, 1, ch, 0, 0);
            else
                plugin.merge(t.out.data(), t.src.data(), t.base.data(), t.coverage.data(),
                             t.base_alpha.data(), ps, 1, 1, ch, 0, 0);
            break;
        case Runner::plain:
            if (op == Op::blend)
                ref::blend(t.dst.data(), t.src.data(), t.coverage.data(), ps, 1, ch, 0);
            else
                ref::merge(t.out.data(), t.src.data(), t.base.data(), t.coverage.data(),
                           t.base_alpha.data(), ps, 1, 1, ch, 0);
            break;
        case Runner::memcpy_bytes:
            // The bytes the call reads and writes, copied once.
            if (op == Op::blend) {
                std::memcpy(t.dst.data(), t.src.data(), t.src.size());
                std::memcpy(t.base_alpha.data(), t.coverage.data(), 4096);
            } else {
                std::memcpy(t.out.data(), t.src.data(), std::min(t.out.size(), t.src.size()));
                std::memcpy(t.dst.data(), t.base.data(), t.base.size());
                std::memcpy(t.base.data(), t.coverage.data(), 4096);
            }
            break;
    }
}

void register_tile_benchmarks() {
    for (const Layout& l : kLayouts)
        for (Op op : {Op::blend, Op::merge})
            for (Content c : {Content::random, Content::uniform})
                for (Runner r : {Runner::library, Runner::plain, Runner::memcpy_bytes}) {
                    const std::string name = key(l, op, c, r);
                    benchmark::RegisterBenchmark(
                        name.c_str(), [l, op, c, r, name](benchmark::State& state) {
                            Tile t(l, c, 42);
                            const auto t0 = std::chrono::steady_clock::now();
                            for (auto _ : state) {
                                run_once(l, op, r, t);
                                benchmark::ClobberMemory();
                            }
                            const double s =
                                std::chrono::duration<double>(std::chrono::steady_clock::now() - t0)
                                    .count();
                            const double per_call = s / double(state.iterations());
                            auto [it, fresh] = timings().emplace(name, per_call);
                            if (!fresh && per_call < it->second) it->second = per_call;
                        });
                }
}

// A 600 dpi A4 page is about 4960 x 7016 pixels: 8,500 tiles.
constexpr int kPageTiles = 8500;

double page_seconds(unsigned threads) {
    const Layout l = kLayouts[2];
    std::vector<Tile> tiles;
    for (unsigned i = 0; i < threads; ++i) tiles.emplace_back(l, Content::random, 7 + i);
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> workers;
    for (unsigned i = 0; i < threads; ++i)
        workers.emplace_back([&, i] {
            for (int n = int(i); n < kPageTiles; n += int(threads))
                run_once(l, Op::merge, Runner::library, tiles[i]);
        });
    for (auto& w : workers) w.join();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void print_ratios() {
    std::printf("\n%-7s %-7s %-8s %11s %11s %11s %9s %9s\n", "op", "layout", "content", "library",
                "plain", "memcpy", "plain/lib", "lib/memcpy");
    for (Op op : {Op::blend, Op::merge})
        for (const Layout& l : kLayouts)
            for (Content c : {Content::random, Content::uniform}) {
                const double lib = timings()[key(l, op, c, Runner::library)];
                const double plain = timings()[key(l, op, c, Runner::plain)];
                const double copy = timings()[key(l, op, c, Runner::memcpy_bytes)];
                if (lib <= 0 || copy <= 0) continue;
                std::printf("%-7s %-7s %-8s %8.2f us %8.2f us %8.3f us %8.1fx %8.1fx\n",
                            name_of(op), l.name, name_of(c), lib * 1e6, plain * 1e6, copy * 1e6,
                            plain / lib, lib / copy);
            }
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    double one = 1e9, all = 1e9;
    for (int rep = 0; rep < 5; ++rep) {
        one = std::min(one, page_seconds(1));
        all = std::min(all, page_seconds(cores));
    }
    std::printf(
        "\npage: %d tiles of 3-channel stride-4 merge: %.1f ms on 1 thread, %.1f ms on %u "
        "threads\n",
        kPageTiles, one * 1e3, all * 1e3, cores);
}

}  // namespace

int main(int argc, char** argv) {
    std::string path = DOTW_PLUGIN_DEFAULT_PATH;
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
    // Five repetitions unless told otherwise; the table keeps each benchmark's fastest.
    static char repetitions[] = "--benchmark_repetitions=5";
    bool has_repetitions = false;
    for (char* a : rest) has_repetitions |= std::strncmp(a, "--benchmark_repetitions", 23) == 0;
    if (!has_repetitions) rest.push_back(repetitions);
    int n = int(rest.size());
    benchmark::Initialize(&n, rest.data());
    register_tile_benchmarks();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    print_ratios();
    return 0;
}
