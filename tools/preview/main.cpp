// dotw-preview: renders pictures through the plug-in, calling it exactly as a host does.
#include <iconv.h>
#include <sched.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "chart.hpp"
#include "compositor.hpp"
#include "output_file.hpp"
#include "picture.hpp"
#include "pipeline.hpp"
#include "plugin_host.hpp"
#include "plugin_location.hpp"

namespace {

constexpr const char* kHelp =
    "Usage: dotw-preview [OPTION]... LAYER OUT\n"
    "  or:  dotw-preview [OPTION]... --chart OUT\n"
    "  or:  dotw-preview --catalogue [--plugin PATH]\n"
    "Composite LAYER through the dotw halftone plug-in, tile by tile as a host does, and\n"
    "write the result to OUT.\n"
    "\n"
    "LAYER and --base are PNG, TIFF or JPEG pictures; the layer's alpha is its coverage (a\n"
    "JPEG has none: it covers everywhere). A TIFF of several pages gives its first page\n"
    "unless --page says otherwise. OUT is\n"
    "PNG or TIFF by its name (.png, .tif, .tiff): 1-bit (TIFF: CCITT Group 4) when the\n"
    "result is opaque black and white, otherwise 8-bit RGBA (TIFF: Deflate). The output\n"
    "keeps the layer's resolution, 600 dpi when it has none. \"-\" reads standard input or\n"
    "writes standard output (PNG unless --format says otherwise).\n"
    "\n"
    "Options:\n"
    "  --base FILE        the lower layer, the layer's size; default: transparent for\n"
    "                     merge, white paper for blend\n"
    "  --mode MODE        merge (default): over the lower layer, keeping its alpha;\n"
    "                     blend: onto the lower layer flattened over white\n"
    "  --chart OUT        render the built-in chart of the screen to OUT\n"
    "  --format FORMAT    png or tiff, for an OUT whose name does not say (\"-\", devices)\n"
    "  --page N           page N (from 1) of a TIFF layer and base of several pages\n"
    "  --channels N       pixel layout handed to the plug-in: 1 grey, 3 blue-green-red\n"
    "                     (default 3)\n"
    "  --stride N         bytes per pixel in the colour tiles (default: 1 for grey, 4 for\n"
    "                     colour)\n"
    "  --threads N        threads for compositing and compressing (default: one per core)\n"
    "  --plugin PATH      the plug-in library to load (default: the one installed with\n"
    "                     this program)\n"
    "  --catalogue        print the plug-in's catalogue on standard error; alone, stop\n"
    "  -v, --verbose      print the catalogue and what was written on standard error\n"
    "  -h, --help         display this help and exit\n"
    "      --version      output version information and exit\n"
    "\n"
    "Examples:\n"
    "  dotw-preview --chart chart.png\n"
    "  dotw-preview --base page.png tones.png proof.png\n"
    "  dotw-preview --mode blend tones.png print.tif\n"
    "\n"
    "Exit status: 0 when OUT was written, 1 when something failed (OUT is then left as it\n"
    "was), 2 for a usage error.\n";

int fail(const std::string& subject, const std::string& what) {
    std::fprintf(stderr, "dotw-preview: %s: %s\n", subject.c_str(), what.c_str());
    return 1;
}

void warn(const std::string& subject, const std::string& what) {
    if (!what.empty())
        std::fprintf(stderr, "dotw-preview: %s: warning: %s\n", subject.c_str(), what.c_str());
}

int usage_error(const std::string& what) {
    std::fprintf(stderr, "dotw-preview: %s (see dotw-preview --help)\n", what.c_str());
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
    std::fprintf(stderr, "plug-in %s: %d blend mode%s\n", path.c_str(), count,
                 count == 1 ? "" : "s");
    for (int i = 0; i < count; ++i) {
        const char* key = plugin.get_blend_func_key(i);
        const char* name = plugin.get_blend_func_name(i);
        std::fprintf(stderr, "  %d: key \"%s\", name \"%s\"\n", i, key ? key : "(none)",
                     shift_jis_to_utf8(name ? name : "").c_str());
    }
}

bool parse_int(const char* text, int& value) {
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || errno != 0 || v < -1000000 || v > 1000000) return false;
    value = static_cast<int>(v);
    return true;
}

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The format an output name asks for: "png", "tiff", "" (no extension) or the extension.
std::string format_of_name(const std::string& path) {
    const auto slash = path.find_last_of('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const auto dot = name.find_last_of('.');
    if (dot == std::string::npos || dot == 0) return "";
    const std::string ext = lower(name.substr(dot + 1));
    if (ext == "png") return "png";
    if (ext == "tif" || ext == "tiff") return "tiff";
    return "." + ext;
}

int available_cores() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
    const long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<int>(n) : 1;
}

std::string dpi_text(double dpi) {
    char text[32];
    std::snprintf(text, sizeof text, "%.4g", dpi);
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    // A standard descriptor closed by whoever started us must not become the output file.
    preview::ensure_standard_descriptors();
    std::string plugin_path = preview::default_plugin_path();
    std::string base_path, chart_path, format_option;
    preview::CompositeOptions options;
    int stride = 0;
    int threads = 0;
    int page = 0;
    bool catalogue = false, verbose = false;
    std::vector<std::string> positional;

    bool options_done = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (options_done || arg == "-" || arg.empty() || arg[0] != '-') {
            positional.push_back(arg);
            continue;
        }
        if (arg == "--") {
            options_done = true;
            continue;
        }
        // --name=value or --name value.
        std::string value;
        bool has_value = false;
        const auto eq = arg.find('=');
        if (arg.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = arg.substr(eq + 1);
            arg.erase(eq);
            has_value = true;
        }
        const bool flag = arg == "--help" || arg == "-h" || arg == "--version" ||
                          arg == "--catalogue" || arg == "-v" || arg == "--verbose";
        const bool takes_value = arg == "--plugin" || arg == "--base" || arg == "--mode" ||
                                 arg == "--channels" || arg == "--stride" || arg == "--threads" ||
                                 arg == "--format" || arg == "--chart" || arg == "--page";
        if (!flag && !takes_value) return usage_error("unknown option " + arg);
        if (flag && has_value) return usage_error(arg + " takes no value");
        if (takes_value && !has_value) {
            if (i + 1 >= argc) return usage_error(arg + " needs a value");
            value = argv[++i];
        }
        if (arg == "--help" || arg == "-h") {
            std::fputs(kHelp, stdout);
            return 0;
        } else if (arg == "--version") {
            std::printf("dotw-preview %s\n", DOTW_VERSION);
            return 0;
        } else if (arg == "--catalogue") {
            catalogue = true;
        } else if (arg == "-v" || arg == "--verbose") {
            verbose = true;
        } else if (arg == "--plugin") {
            plugin_path = value;
        } else if (arg == "--base") {
            base_path = value;
        } else if (arg == "--chart") {
            chart_path = value;
        } else if (arg == "--format") {
            format_option = lower(value);
            if (format_option == "tif") format_option = "tiff";
            if (format_option != "png" && format_option != "tiff")
                return usage_error("--format is png or tiff, not '" + value + "'");
        } else if (arg == "--mode") {
            if (value == "merge")
                options.operation = preview::Operation::merge;
            else if (value == "blend")
                options.operation = preview::Operation::blend;
            else
                return usage_error("--mode is merge or blend, not '" + value + "'");
        } else if (arg == "--channels") {
            if (!parse_int(value.c_str(), options.channels) ||
                (options.channels != 1 && options.channels != 3))
                return usage_error("--channels is 1 or 3, not '" + value + "'");
        } else if (arg == "--stride") {
            if (!parse_int(value.c_str(), stride) || stride < 1 || stride > 64)
                return usage_error("--stride is a number of bytes from 1 to 64, not '" + value +
                                   "'");
        } else if (arg == "--page") {
            if (!parse_int(value.c_str(), page) || page < 1)
                return usage_error("--page is a page number from 1, not '" + value + "'");
        } else if (arg == "--threads") {
            if (!parse_int(value.c_str(), threads) || threads < 1 || threads > 1024)
                return usage_error("--threads is a number from 1 to 1024, not '" + value + "'");
        }
    }
    options.pixel_stride = stride != 0 ? stride : (options.channels == 1 ? 1 : 4);
    if (options.pixel_stride < options.channels)
        return usage_error("--stride must be at least the channel count");

    const bool chart = !chart_path.empty();
    const bool catalogue_only = catalogue && !chart && positional.empty();
    if (chart && !positional.empty())
        return usage_error("--chart OUT takes no other file; got '" + positional[0] + "'");
    if (chart && !base_path.empty())
        return usage_error("--chart is drawn on its own paper, without --base");
    if (chart && page != 0) return usage_error("--chart has no pages to choose from");
    if (!chart && !catalogue_only && positional.size() != 2)
        return usage_error(positional.size() < 2 ? "give a LAYER and an OUT file, or --chart OUT"
                                                 : "too many files: give one LAYER and one OUT");
    const std::string layer_path = chart ? std::string() : catalogue_only ? "" : positional[0];
    const std::string out_path = chart ? chart_path : catalogue_only ? "" : positional[1];
    if (!catalogue_only) {
        if (layer_path == "-" && base_path == "-")
            return usage_error("only one of LAYER and --base can be standard input");
        const std::string named = out_path == "-" ? "" : format_of_name(out_path);
        if (named == "png" || named == "tiff") {
            if (!format_option.empty() && format_option != named)
                return usage_error("'" + out_path + "' names a " + named +
                                   " file but --format says " + format_option);
            format_option = named;
        } else if (format_option.empty()) {
            if (out_path != "-")
                return usage_error("'" + out_path + "': " +
                                   (named.empty() ? std::string("the name has no extension")
                                                  : "cannot write " + named + " files") +
                                   "; name it .png, .tif or .tiff, or give --format png|tiff");
            format_option = "png";
        }
        if (out_path == "-" && isatty(STDOUT_FILENO))
            return usage_error("standard output is a terminal; redirect it or name an OUT file");
    }

    dotw_host::PluginApi plugin;
    std::string error;
    if (!dotw_host::load_plugin(plugin_path, plugin, error)) return fail(plugin_path, error);
    if (catalogue || verbose) print_catalogue(plugin_path, plugin);
    if (catalogue_only) return 0;
    if (plugin.get_blend_func_count() < 1 || plugin.get_blend_func_key(0) == nullptr)
        return fail(plugin_path, "offers no blend mode");

    // Both headers first: sizes are compared before a single row is decoded.
    std::unique_ptr<preview::PictureReader> layer, base;
    if (chart) {
        preview::Image picture = preview::make_chart();
        layer = preview::picture_from_rgba(picture.width, picture.height, std::move(picture.rgba));
        base = preview::uniform_picture(layer->width(), layer->height(), 0xFFFFFFFFu);
    } else {
        layer = preview::open_picture(layer_path, error, page);
        if (!layer) return fail(layer_path, error);
        warn(layer_path, layer->warning());
    }
    if (!base_path.empty()) {
        base = preview::open_picture(base_path, error, page);
        if (!base) return fail(base_path, error);
        warn(base_path, base->warning());
        if (base->width() != layer->width() || base->height() != layer->height())
            return fail(base_path, "is " + std::to_string(base->width()) + "x" +
                                       std::to_string(base->height()) + ", the layer is " +
                                       std::to_string(layer->width()) + "x" +
                                       std::to_string(layer->height()));
    }

    preview::Resolution resolution = layer->resolution();
    const std::string layer_name = chart ? "chart" : layer_path;
    if (!resolution.known()) {
        resolution.x_dpi = resolution.y_dpi = 600;
    } else if (std::lround(resolution.x_dpi) != 600 || std::lround(resolution.y_dpi) != 600) {
        const double lines = 50.0 * resolution.x_dpi / 600.0;
        std::fprintf(stderr,
                     "dotw-preview: %s: warning: %s dpi, not 600: its 50-line screen prints at "
                     "about %s lines per inch\n",
                     layer_name.c_str(),
                     (std::lround(resolution.x_dpi) == std::lround(resolution.y_dpi)
                          ? dpi_text(resolution.x_dpi)
                          : dpi_text(resolution.x_dpi) + "x" + dpi_text(resolution.y_dpi))
                         .c_str(),
                     dpi_text(std::round(lines)).c_str());
    }

    preview::install_signal_cleanup();
    preview::OutputFile out;
    std::string warning;
    if (!out.open(out_path, error, warning)) return fail(out_path, "cannot write: " + error);
    if (!warning.empty())
        std::fprintf(stderr, "dotw-preview: %s: warning: %s\n", out_path.c_str(), warning.c_str());

    preview::RenderOptions render_options;
    render_options.composite = options;
    render_options.format =
        format_option == "tiff" ? preview::OutputFormat::tiff : preview::OutputFormat::png;
    render_options.threads = threads > 0 ? threads : available_cores();
    // A progress line only where someone watches, and only for work that takes a moment.
    const long tiles = ((layer->width() + 63) / 64L) * ((layer->height() + 63) / 64L);
    render_options.progress = isatty(STDERR_FILENO) && tiles >= 2000;

    const preview::Input layer_input{layer.get(), layer_name};
    const preview::Input base_input{base.get(), base_path};
    preview::RenderResult result;
    const bool ok = preview::render(plugin, layer_input, base_input, resolution, render_options,
                                    out, out_path, result);
    std::fputs(result.warnings.c_str(), stderr);
    if (!ok) {
        out.abandon();
        return fail(result.failed_name, result.error);
    }
    if (!out.commit(error)) return fail(out_path, "cannot write: " + error);
    if (verbose)
        std::fprintf(stderr, "wrote %s: %dx%d, %s, %s dpi\n", out_path.c_str(), layer->width(),
                     layer->height(), preview::describe(result.form),
                     dpi_text(resolution.x_dpi).c_str());
    return 0;
}
