// dotw-preview: renders pictures through the plug-in, calling it exactly as a host does.
#include <iconv.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "chart.hpp"
#include "compositor.hpp"
#include "plugin_host.hpp"
#include "plugin_location.hpp"
#include "png_io.hpp"

namespace {

constexpr const char* kUsage =
    "usage: dotw-preview [options] [LAYER.png] OUT.png\n"
    "\n"
    "Composites LAYER.png (its alpha is the coverage) through the dotw halftone plug-in and\n"
    "writes OUT.png at 600 dpi. Without LAYER it renders the built-in chart.\n"
    "\n"
    "  --plugin PATH      the plug-in library to load (default: the one that came with it)\n"
    "  --base BASE.png    the lower layer (same size as the layer); default: transparent for\n"
    "                     merge, white for blend\n"
    "  --mode merge|blend merge over the lower layer (default) or draw onto an opaque background\n"
    "  --channels 1|3     pixel layout handed to the plug-in: grey or blue-green-red (default 3)\n"
    "  --stride N         bytes per pixel in the colour tiles (default: 1 for grey, 4 for colour)\n"
    "  --catalogue        print the plug-in's catalogue and stop\n"
    "  --help             show this text\n";

int fail(const std::string& subject, const std::string& what) {
    std::fprintf(stderr, "dotw-preview: %s: %s\n", subject.c_str(), what.c_str());
    return 1;
}

int usage_error(const std::string& what) {
    std::fprintf(stderr, "dotw-preview: %s\n%s", what.c_str(), kUsage);
    return 2;
}

// The display name is Shift_JIS, as the host shows it; the terminal wants UTF-8.
std::string shift_jis_to_utf8(const char* text) {
    iconv_t cd = iconv_open("UTF-8", "CP932");
    if (cd == reinterpret_cast<iconv_t>(-1)) cd = iconv_open("UTF-8", "SHIFT_JIS");
    if (cd == reinterpret_cast<iconv_t>(-1)) return "(cannot convert from Shift_JIS)";
    std::string in(text);
    std::vector<char> out(in.size() * 4 + 4);
    char* inp = in.data();
    char* outp = out.data();
    std::size_t in_left = in.size(), out_left = out.size();
    const std::size_t r = iconv(cd, &inp, &in_left, &outp, &out_left);
    iconv_close(cd);
    if (r == static_cast<std::size_t>(-1)) return "(not valid Shift_JIS)";
    return std::string(out.data(), out.size() - out_left);
}

void print_catalogue(const std::string& path, const dotw_host::PluginApi& plugin) {
    const int count = plugin.get_blend_func_count();
    std::printf("plug-in %s: %d blend mode%s\n", path.c_str(), count, count == 1 ? "" : "s");
    for (int i = 0; i < count; ++i) {
        const char* key = plugin.get_blend_func_key(i);
        const char* name = plugin.get_blend_func_name(i);
        std::printf("  %d: key \"%s\", name \"%s\"\n", i, key ? key : "(none)",
                    shift_jis_to_utf8(name ? name : "").c_str());
    }
}

bool parse_int(const char* text, int& value) {
    char* end = nullptr;
    const long v = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || v < -1000000 || v > 1000000) return false;
    value = static_cast<int>(v);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::string plugin_path = preview::default_plugin_path();
    std::string base_path;
    preview::CompositeOptions options;
    int stride = 0;
    bool catalogue_only = false;
    std::vector<std::string> positional;

    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&](const char* name) -> const char* {
            if (i + 1 >= argc) return nullptr;
            (void)name;
            return argv[++i];
        };
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (arg == "--catalogue") {
            catalogue_only = true;
        } else if (arg == "--plugin" || arg == "--base" || arg == "--mode" || arg == "--channels" ||
                   arg == "--stride") {
            const char* v = value(arg.c_str());
            if (!v) return usage_error(arg + " needs a value");
            if (arg == "--plugin") {
                plugin_path = v;
            } else if (arg == "--base") {
                base_path = v;
            } else if (arg == "--mode") {
                if (std::strcmp(v, "merge") == 0)
                    options.operation = preview::Operation::merge;
                else if (std::strcmp(v, "blend") == 0)
                    options.operation = preview::Operation::blend;
                else
                    return usage_error("--mode is merge or blend, not '" + std::string(v) + "'");
            } else if (arg == "--channels") {
                if (!parse_int(v, options.channels) ||
                    (options.channels != 1 && options.channels != 3))
                    return usage_error("--channels is 1 or 3, not '" + std::string(v) + "'");
            } else if (!parse_int(v, stride) || stride < 1 || stride > 64) {
                return usage_error("--stride is a number of bytes from 1 to 64, not '" +
                                   std::string(v) + "'");
            }
        } else if (arg.size() > 1 && arg[0] == '-') {
            return usage_error("unknown option " + arg);
        } else {
            positional.push_back(arg);
        }
    }
    options.pixel_stride = stride != 0 ? stride : (options.channels == 1 ? 1 : 4);
    if (options.pixel_stride < options.channels)
        return usage_error("--stride must be at least the channel count");
    if (!catalogue_only && (positional.empty() || positional.size() > 2))
        return usage_error("give an output file, and optionally a layer before it");

    dotw_host::PluginApi plugin;
    std::string error;
    if (!dotw_host::load_plugin(plugin_path, plugin, error)) return fail(plugin_path, error);
    print_catalogue(plugin_path, plugin);
    if (catalogue_only) return 0;
    if (plugin.get_blend_func_count() < 1 || plugin.get_blend_func_key(0) == nullptr)
        return fail(plugin_path, "offers no blend mode");

    const std::string out_path = positional.back();
    preview::Image layer, base;
    const bool chart = positional.size() == 1;
    if (chart) {
        layer = preview::make_chart();
    } else if (!preview::read_png(positional[0], layer, error)) {
        return fail(positional[0], error);
    }
    const bool have_base = chart || !base_path.empty();
    if (!base_path.empty()) {
        if (!preview::read_png(base_path, base, error)) return fail(base_path, error);
        if (base.width != layer.width || base.height != layer.height)
            return fail(base_path, "is " + std::to_string(base.width) + "x" +
                                       std::to_string(base.height) + ", the layer is " +
                                       std::to_string(layer.width) + "x" +
                                       std::to_string(layer.height));
    } else if (chart) {
        base = preview::white_paper(layer.width, layer.height);
    }

    // A progress line only where someone watches, and only for work that takes a moment.
    const long tiles = ((layer.width + 63) / 64L) * ((layer.height + 63) / 64L);
    const bool show_progress = isatty(STDERR_FILENO) && tiles >= 2000;
    preview::Progress progress;
    if (show_progress) {
        progress = [last = -1](long done, long total) mutable {
            const int percent = static_cast<int>(done * 100 / total);
            if (percent != last) {
                std::fprintf(stderr, "\rcompositing %ld tiles: %3d%%", total, percent);
                last = percent;
            }
        };
    }
    const preview::Image result =
        preview::composite(plugin, layer, have_base ? &base : nullptr, options, progress);
    if (show_progress) std::fputc('\n', stderr);

    bool bilevel = false;
    if (!preview::write_png(out_path, result, preview::PngKind::automatic, error, &bilevel))
        return fail(out_path, "cannot write: " + error);
    std::printf("wrote %s: %dx%d, %s, 600 dpi\n", out_path.c_str(), result.width, result.height,
                bilevel ? "1-bit black and white" : "8-bit with alpha");
    return 0;
}
