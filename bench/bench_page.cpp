// Time to composite one whole picture the way dotw-preview does, natively: once through the
// plug-in as a host loads it (its fast kernels where the processor has them) and once with the
// library's plain per-pixel walk forced, the path the WebAssembly build takes. Not a test.
//
//   bench_page [--mode merge|blend] [--channels 1|3] LAYER.png [BASE.png]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "render/compositor.hpp"
#include "plugin_host.hpp"
#include "formats/picture.hpp"
#include "tile_ops/tile_ops.hpp"

namespace {

void DOTW_CALL plain_blend(uint8_t* dst, const uint8_t* src, const uint8_t* src_alpha,
                           int32_t pixel_stride, int32_t alpha_stride, int32_t channels,
                           int32_t /*reserved*/, int32_t bypass) {
    dotw::blend_tile_using(dotw::KernelRows{}, 0u, dst, src, src_alpha, pixel_stride, alpha_stride,
                           channels, bypass);
}

void DOTW_CALL plain_merge(uint8_t* out, const uint8_t* src, const uint8_t* base,
                           const uint8_t* src_alpha, const uint8_t* base_alpha,
                           int32_t pixel_stride, int32_t src_alpha_stride,
                           int32_t base_alpha_stride, int32_t channels, int32_t /*reserved*/,
                           int32_t bypass) {
    dotw::merge_tile_using(dotw::KernelRows{}, 0u, out, src, base, src_alpha, base_alpha,
                           pixel_stride, src_alpha_stride, base_alpha_stride, channels, bypass);
}

// A whole picture held in memory as B, G, R, A rows, as dotw-preview reads it.
struct Rows {
    int width = 0, height = 0;
    std::vector<std::uint8_t> bgra;
};

bool read_whole(const std::string& path, Rows& rows, std::string& error) {
    const auto reader = preview::open_picture(path, error);
    if (!reader) return false;
    rows.width = reader->width();
    rows.height = reader->height();
    const std::size_t row_bytes = std::size_t(rows.width) * 4;
    rows.bgra.resize(row_bytes * std::size_t(rows.height));
    std::string warning;
    return reader->read_rows(rows.bgra.data(), rows.height, row_bytes, error) &&
           reader->finish(error, warning);
}

// The picture composited band by band on one thread, as one of dotw-preview's workers does it:
// the fastest of three runs, in milliseconds.
double time_composite(const dotw_host::PluginApi& api, const Rows& layer, const Rows* base,
                      const preview::CompositeOptions& options) {
    const std::size_t row_bytes = std::size_t(layer.width) * 4;
    double best = 1e300;
    for (int run = 0; run < 3; ++run) {
        std::vector<std::uint8_t> result = layer.bgra;  // each band's result replaces its rows
        const auto start = std::chrono::steady_clock::now();
        preview::BandCompositor compositor(api, options, layer.width);
        for (int y = 0; y < layer.height; y += preview::kTile) {
            const int rows = std::min(preview::kTile, layer.height - y);
            const std::size_t at = std::size_t(y) * row_bytes;
            compositor.composite(result.data() + at, base ? base->bgra.data() + at : nullptr, rows);
        }
        const std::chrono::duration<double, std::milli> took =
            std::chrono::steady_clock::now() - start;
        if (took.count() < best) best = took.count();
    }
    return best;
}

// The tile calls alone: `tiles` calls of the plain walk on one tile of seeded random content,
// the same content bench/web/a4.mjs gives the WebAssembly module. Fastest of three, in ms.
double time_tile_calls(const dotw_host::PluginApi& api, const preview::CompositeOptions& o,
                       long tiles) {
    const int stride = o.pixel_stride;
    std::vector<std::uint8_t> src(4096u * unsigned(stride)), base(src.size()), dst(src.size()),
        cover(4096), base_alpha(4096), out(4096u * unsigned(o.channels + 1));
    std::uint32_t seed = 1;
    auto next = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return static_cast<std::uint8_t>(seed >> 24);
    };
    for (auto* buffer : {&src, &base, &cover, &base_alpha})
        for (auto& byte : *buffer) byte = next();
    double best = 1e300;
    for (int run = 0; run < 3; ++run) {
        const auto start = std::chrono::steady_clock::now();
        for (long t = 0; t < tiles; ++t) {
            if (o.operation == preview::Operation::merge)
                api.merge(out.data(), src.data(), base.data(), cover.data(), base_alpha.data(),
                          stride, 1, 1, o.channels, 0, 0);
            else
                api.blend(dst.data(), src.data(), cover.data(), stride, 1, o.channels, 0, 0);
        }
        const std::chrono::duration<double, std::milli> took =
            std::chrono::steady_clock::now() - start;
        if (took.count() < best) best = took.count();
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    preview::CompositeOptions options;
    std::string layer_path, base_path;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--mode") == 0 && i + 1 < argc) {
            options.operation = std::strcmp(argv[++i], "blend") == 0 ? preview::Operation::blend
                                                                    : preview::Operation::merge;
        } else if (std::strcmp(argv[i], "--channels") == 0 && i + 1 < argc) {
            options.channels = std::strcmp(argv[++i], "1") == 0 ? 1 : 3;
        } else if (layer_path.empty()) {
            layer_path = argv[i];
        } else {
            base_path = argv[i];
        }
    }
    if (layer_path.empty()) {
        std::fputs("usage: bench_page [--mode merge|blend] [--channels 1|3] LAYER.png [BASE.png]\n",
                   stderr);
        return 2;
    }
    options.pixel_stride = options.channels == 1 ? 1 : 4;  // as dotw-preview and the page

    std::string error;
    Rows layer, base;
    if (!read_whole(layer_path, layer, error) ||
        (!base_path.empty() && !read_whole(base_path, base, error))) {
        std::fprintf(stderr, "bench_page: %s\n", error.c_str());
        return 1;
    }
    dotw_host::PluginApi library;
    if (!dotw_host::load_plugin(DOTW_PLUGIN_DEFAULT_PATH, library, error)) {
        std::fprintf(stderr, "bench_page: %s\n", error.c_str());
        return 1;
    }
    dotw_host::PluginApi plain = library;
    plain.blend = plain_blend;
    plain.merge = plain_merge;

    if (!base_path.empty() && (base.width != layer.width || base.height != layer.height)) {
        std::fputs("bench_page: the base is not the layer's size\n", stderr);
        return 1;
    }
    const Rows* b = base_path.empty() ? nullptr : &base;
    const long tiles = ((layer.width + 63) / 64L) * ((layer.height + 63) / 64L);
    std::printf("%dx%d, %ld tiles, %s, %d channel(s)\n", layer.width, layer.height, tiles,
                options.operation == preview::Operation::merge ? "merge" : "blend",
                options.channels);
    std::printf("native, the library's kernels: %.1f ms\n", time_composite(library, layer, b, options));
    std::printf("native, plain walk forced:     %.1f ms\n", time_composite(plain, layer, b, options));
    std::printf("native, plain walk forced, %ld tile calls alone on one random tile: %.1f ms\n",
                tiles, time_tile_calls(plain, options, tiles));
    return 0;
}
