// dotw-preview: renders pictures through the plug-in, calling it exactly as a host does.
#include <iconv.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "render/book_run.hpp"
#include "render/bilevel.hpp"
#include "render/chart.hpp"
#include "formats/page_count.hpp"
#include "render/compositor.hpp"
#include "files/memory_budget.hpp"
#include "files/output_file.hpp"
#include "render/output_policy.hpp"
#include "formats/picture.hpp"
#include "render/pipeline.hpp"
#include "plugin_host.hpp"
#include "files/plugin_location.hpp"
#include "files/process_limits.hpp"
#include "files/same_file.hpp"
#include "render/threads_policy.hpp"

namespace {

constexpr const char* kHelp =
    "Usage: dotw-preview [OPTION]... LAYER OUT\n"
    "  or:  dotw-preview [OPTION]... --out-dir DIR LAYER...\n"
    "  or:  dotw-preview [OPTION]... --pdf BOOK.pdf [--contact-sheet SHEET.png] LAYER...\n"
    "  or:  dotw-preview [OPTION]... --chart OUT\n"
    "  or:  dotw-preview --catalogue [--plugin PATH]\n"
    "Composite LAYER through the dotw halftone plug-in, tile by tile as a host does, and\n"
    "write the result to OUT; or each LAYER to a file of its name in DIR.\n"
    "\n"
    "LAYER and --base are PNG, TIFF or JPEG pictures; the layer's alpha is its coverage\n"
    "(a JPEG has none: it covers everywhere). A TIFF of several pages gives its first\n"
    "page unless --page says otherwise. OUT is PNG or TIFF by its name (.png, .tif,\n"
    ".tiff), in the narrowest form that holds the result: 1-bit when it is opaque black\n"
    "and white (TIFF: CCITT Group 4), 8-bit grey when it is opaque grey, RGB when\n"
    "opaque, RGBA otherwise (TIFF: Deflate). The output keeps the layer's resolution,\n"
    "600 dpi when it has none. \"-\" reads standard input or writes standard output (PNG\n"
    "unless --format says otherwise). An output that is one of the input files (by any\n"
    "name or link) is refused unless --force is given.\n"
    "\n"
    "Options:\n"
    "  --base FILE        the lower layer, the layer's size; default: transparent for\n"
    "                     merge, white paper for blend\n"
    "  --mode MODE        merge (default): over the lower layer, keeping its alpha;\n"
    "                     blend: onto the lower layer flattened over white\n"
    "  --out-dir DIR      write each LAYER to DIR, named after it with the extension of\n"
    "                     --format (png by default); pages are rendered several at a time\n"
    "  --base-dir DIR     with --out-dir: each layer's base is the file of the same name in\n"
    "                     DIR, where there is one\n"
    "  --chart OUT        render the built-in chart of the screen to OUT\n"
    "  --format FORMAT    png or tiff, for an OUT whose name does not say (\"-\", devices)\n"
    "                     and for --out-dir\n"
    "  --dpi N            the resolution written into the output, in place of the layer's\n"
    "  --compression C    for TIFF: group4 (1-bit pages only; others get deflate), lzw,\n"
    "                     deflate or none (default: group4 for 1-bit, else deflate)\n"
    "  --force            write even when the output is one of the inputs\n"
    "  --page N           page N (from 1) of a TIFF layer and base of several pages\n"
    "  --page all         each page of a TIFF layer a page of the batch (NAME-001 ...),\n"
    "                     over the same page of a base of several pages, or under a base\n"
    "                     of one page every page\n"
    "  --bilevel[=LEVEL]  pure black and white pages: the result over white, black where\n"
    "                     its luminance (the plug-in's weights) is below LEVEL (0-255,\n"
    "                     default 128); 1-bit PNG, Group 4 TIFF, CCITT in the PDF\n"
    "  --pdf BOOK.pdf     also (or, without --out-dir, only) one PDF of every page in\n"
    "                     order, each page its pixels at its resolution; 1-bit pages\n"
    "                     CCITT Group 4, others Flate, alpha flattened over white; not\n"
    "                     written when a page failed\n"
    "  --contact-sheet SHEET.png  one grey picture of every page, numbered, several\n"
    "                     across; a failed page is a crossed box\n"
    "  --thumbnail-height N  the contact sheet's thumbnails, in pixels (default 256)\n"
    "  --strict           a page whose size or resolution is not the batch's most common\n"
    "                     fails (without it, such pages are named at the end)\n"
    "  --channels N       pixel layout handed to the plug-in: 1 grey, 3 blue-green-red\n"
    "                     (default 3)\n"
    "  --stride N         bytes per pixel in the colour tiles (default: 1 for grey, 4 for\n"
    "                     colour)\n"
    "  --threads N        threads per page for compositing and compressing (default: as\n"
    "                     many as speed a page up; a batch spends the other cores on other\n"
    "                     pages)\n"
    "  --max-memory SIZE  the most a file's claims may make the tool allocate while\n"
    "                     reading it, such as 512M or 2G (default 1G); a picture that needs\n"
    "                     more is refused, saying how much\n"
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
    "  dotw-preview --mode blend --dpi 600 tones.png print.tif\n"
    "  dotw-preview --mode blend --base-dir pages --out-dir print --format tiff tones/*.png\n"
    "  dotw-preview --mode blend --bilevel --base-dir pages --out-dir print --format tiff \\\n"
    "      --pdf book.pdf --contact-sheet sheet.png --strict tones/*.png\n"
    "\n"
    "Exit status: 0 when OUT (or every page) was written, 1 when something failed (OUT is\n"
    "then left as it was; with --out-dir the other pages are still written and a last line\n"
    "says how many failed; a --pdf is then not written), 2 for a usage error.\n";

int fail(const std::string& subject, const std::string& what) {
    std::fprintf(stderr, "dotw-preview: %s: %s\n", subject.c_str(), what.c_str());
    return 1;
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

bool parse_number(const char* text, double& value) {
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(text, &end);
    if (end == text || *end != '\0' || errno != 0 || !std::isfinite(v)) return false;
    value = v;
    return true;
}

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string name_of(const std::string& path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The format an output name asks for: "png", "tiff", "" (no extension) or the extension.
std::string format_of_name(const std::string& path) {
    const std::string name = name_of(path);
    const auto dot = name.find_last_of('.');
    if (dot == std::string::npos || dot == 0) return "";
    const std::string ext = lower(name.substr(dot + 1));
    if (ext == "png") return "png";
    if (ext == "tif" || ext == "tiff") return "tiff";
    return "." + ext;
}

// A batch page's output name: the layer's name with the format's extension in place of its own.
std::string page_name(const std::string& layer, const std::string& format) {
    std::string name = name_of(layer);
    const auto dot = name.find_last_of('.');
    if (dot != std::string::npos && dot != 0) name.erase(dot);
    return name + (format == "tiff" ? ".tif" : ".png");
}

bool is_folder(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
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

// ---- options --------------------------------------------------------------------------------

struct Settings {
    std::string plugin_path = preview::default_plugin_path();
    std::string base_path, base_dir, out_dir, chart_path, format;
    preview::CompositeOptions composite;
    preview::TiffCompression compression = preview::TiffCompression::automatic;
    int stride = 0;
    int threads = 0;
    int page = 0;  // of a TIFF of several pages; 0: the first; kAllPages: each a page
    int bilevel_level = -1;  // --bilevel
    preview::BookOptions book;
    std::size_t memory_budget = preview::kDefaultMemoryBudget;
    double dpi = 0;
    bool catalogue = false, verbose = false, force = false, help = false, version = false;
    std::vector<std::string> positional;
};

// Returns "" when `value` was taken, else the usage error.
using OptionHandler = std::string (*)(Settings&, const std::string& value);

struct OptionSpec {
    const char* name;
    const char* short_name;  // or nullptr
    bool takes_value;
    OptionHandler apply;
    bool value_optional = false;  // --name alone, or --name=value
};

constexpr int kAllPages = -1;

const OptionSpec kOptions[] = {
    {"--help", "-h", false, [](Settings& s, const std::string&) { return s.help = true, std::string(); }},
    {"--version", nullptr, false,
     [](Settings& s, const std::string&) { return s.version = true, std::string(); }},
    {"--catalogue", nullptr, false,
     [](Settings& s, const std::string&) { return s.catalogue = true, std::string(); }},
    {"--verbose", "-v", false,
     [](Settings& s, const std::string&) { return s.verbose = true, std::string(); }},
    {"--force", nullptr, false,
     [](Settings& s, const std::string&) { return s.force = true, std::string(); }},
    {"--plugin", nullptr, true,
     [](Settings& s, const std::string& v) { return s.plugin_path = v, std::string(); }},
    {"--base", nullptr, true,
     [](Settings& s, const std::string& v) { return s.base_path = v, std::string(); }},
    {"--base-dir", nullptr, true,
     [](Settings& s, const std::string& v) { return s.base_dir = v, std::string(); }},
    {"--out-dir", nullptr, true,
     [](Settings& s, const std::string& v) { return s.out_dir = v, std::string(); }},
    {"--chart", nullptr, true,
     [](Settings& s, const std::string& v) { return s.chart_path = v, std::string(); }},
    {"--format", nullptr, true,
     [](Settings& s, const std::string& v) {
         s.format = lower(v);
         if (s.format == "tif") s.format = "tiff";
         if (s.format != "png" && s.format != "tiff")
             return "--format is png or tiff, not '" + v + "'";
         return std::string();
     }},
    {"--mode", nullptr, true,
     [](Settings& s, const std::string& v) {
         if (v == "merge")
             s.composite.operation = preview::Operation::merge;
         else if (v == "blend")
             s.composite.operation = preview::Operation::blend;
         else
             return "--mode is merge or blend, not '" + v + "'";
         return std::string();
     }},
    {"--channels", nullptr, true,
     [](Settings& s, const std::string& v) {
         if (!parse_int(v.c_str(), s.composite.channels) ||
             (s.composite.channels != 1 && s.composite.channels != 3))
             return "--channels is 1 or 3, not '" + v + "'";
         return std::string();
     }},
    {"--stride", nullptr, true,
     [](Settings& s, const std::string& v) {
         if (!parse_int(v.c_str(), s.stride) || s.stride < 1 || s.stride > 64)
             return "--stride is a number of bytes from 1 to 64, not '" + v + "'";
         return std::string();
     }},
    {"--max-memory", nullptr, true,
     [](Settings& s, const std::string& v) {
         std::size_t bytes = 0;
         if (!preview::parse_size(v, bytes) || bytes < (std::size_t(1) << 20))
             return "--max-memory is a size of 1M or more, such as 512M or 2G, not '" + v + "'";
         s.memory_budget = bytes;
         return std::string();
     }},
    {"--threads", nullptr, true,
     [](Settings& s, const std::string& v) {
         if (!parse_int(v.c_str(), s.threads) || s.threads < 1 || s.threads > 1024)
             return "--threads is a number from 1 to 1024, not '" + v + "'";
         return std::string();
     }},
    {"--page", nullptr, true,
     [](Settings& s, const std::string& v) {
         if (v == "all") return s.page = kAllPages, std::string();
         if (!parse_int(v.c_str(), s.page) || s.page < 1)
             return "--page is a page number from 1 or all, not '" + v + "'";
         return std::string();
     }},
    {"--bilevel", nullptr, false,
     [](Settings& s, const std::string& v) {
         s.bilevel_level = preview::kDefaultBilevelLevel;
         if (!v.empty() && !preview::parse_bilevel_level(v, s.bilevel_level))
             return "--bilevel=LEVEL is a level from 0 to 255, not '" + v + "'";
         return std::string();
     }, true},
    {"--pdf", nullptr, true,
     [](Settings& s, const std::string& v) { return s.book.pdf = v, std::string(); }},
    {"--contact-sheet", nullptr, true,
     [](Settings& s, const std::string& v) { return s.book.sheet = v, std::string(); }},
    {"--thumbnail-height", nullptr, true,
     [](Settings& s, const std::string& v) {
         if (!parse_int(v.c_str(), s.book.thumbnail_height) || s.book.thumbnail_height < 16 ||
             s.book.thumbnail_height > 4096)
             return "--thumbnail-height is a number of pixels from 16 to 4096, not '" + v + "'";
         return std::string();
     }},
    {"--strict", nullptr, false,
     [](Settings& s, const std::string&) { return s.book.strict = true, std::string(); }},
    {"--dpi", nullptr, true,
     [](Settings& s, const std::string& v) {
         if (!parse_number(v.c_str(), s.dpi) || s.dpi < 1 || s.dpi > 100000)
             return "--dpi is a resolution from 1 to 100000, not '" + v + "'";
         return std::string();
     }},
    {"--compression", nullptr, true,
     [](Settings& s, const std::string& v) {
         if (!preview::parse_tiff_compression(lower(v), s.compression))
             return "--compression is group4, lzw, deflate or none, not '" + v + "'";
         return std::string();
     }},
};

const OptionSpec* find_option(const std::string& arg) {
    for (const OptionSpec& o : kOptions)
        if (arg == o.name || (o.short_name && arg == o.short_name)) return &o;
    return nullptr;
}

// Returns -1 when the command line is sound, else the exit status.
int parse_arguments(int argc, char** argv, Settings& s) {
    bool options_done = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (options_done || arg == "-" || arg.empty() || arg[0] != '-') {
            s.positional.push_back(arg);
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
        const OptionSpec* o = find_option(arg);
        if (!o) return usage_error("unknown option " + arg);
        if (!o->takes_value && !o->value_optional && has_value)
            return usage_error(arg + " takes no value");
        if (o->value_optional && has_value && value.empty())
            return usage_error(arg + "= needs a value after '='");
        if (o->takes_value && !has_value) {
            if (i + 1 >= argc) return usage_error(arg + " needs a value");
            value = argv[++i];
        }
        const std::string problem = o->apply(s, value);
        if (!problem.empty()) return usage_error(problem);
        // Help and version answer at once, whatever follows.
        if (s.help) {
            std::fputs(kHelp, stdout);
            return 0;
        }
        if (s.version) {
            std::printf("dotw-preview %s\n", DOTW_VERSION);
            return 0;
        }
    }
    s.composite.pixel_stride = s.stride != 0 ? s.stride : (s.composite.channels == 1 ? 1 : 4);
    if (s.composite.pixel_stride < s.composite.channels)
        return usage_error("--stride must be at least the channel count");
    s.book.force = s.force;
    return -1;
}

// ---- one page -------------------------------------------------------------------------------

struct Page {
    std::string layer;  // "" for the chart
    std::string base;   // "" for none
    std::string out;    // "" when the page goes only into the book's PDF or contact sheet
    int layer_page = 0, base_page = 0;  // of TIFFs of several pages; 0: the first
    std::string name;   // for messages: the layer, and its page where it has several
    std::string failure;  // not empty: the page fails with this line, unrendered
};

// What a page run says, kept so that pages running side by side do not mix their lines.
struct PageReport {
    std::string lines;
    bool ok = false;
    void say(const std::string& subject, const std::string& what) {
        lines += "dotw-preview: " + subject + ": " + what + "\n";
    }
    bool failed(const std::string& subject, const std::string& what) {
        say(subject, what);
        return false;
    }
};

std::string ruling_warning(const preview::Resolution& r) {
    if (std::lround(r.x_dpi) == 600 && std::lround(r.y_dpi) == 600) return "";
    const double lines = 50.0 * r.x_dpi / 600.0;
    return "warning: " +
           (std::lround(r.x_dpi) == std::lround(r.y_dpi)
                ? dpi_text(r.x_dpi)
                : dpi_text(r.x_dpi) + "x" + dpi_text(r.y_dpi)) +
           " dpi, not 600: its 50-line screen prints at about " + dpi_text(std::round(lines)) +
           " lines per inch";
}

// The output must not be one of the inputs, unless --force says so. Nothing is read yet.
bool check_not_an_input(const Settings& s, const Page& page, PageReport& report) {
    if (s.force || page.out.empty()) return true;
    // Standard output is looked at through the descriptor: `1<> layer.png` is the layer.
    const int stream = preview::named_descriptor(page.out);
    const preview::FileIdentity out = stream >= 0 ? preview::identity_of_descriptor(stream)
                                                  : preview::identity_of(page.out);
    if (!out.known) return true;
    const struct {
        const std::string& path;
        const char* what;
    } inputs[] = {{page.layer, "the layer"}, {page.base, "the base"}};
    for (const auto& in : inputs) {
        if (in.path.empty()) continue;
        if (preview::same_file(out, preview::identity_of(in.path)))
            return report.failed(page.out, std::string("is ") + in.what + " (" + in.path +
                                               "); refusing to write over an input "
                                               "(--force to write anyway)");
    }
    return true;
}

bool render_page(const Settings& s, const dotw_host::PluginApi& plugin, const Page& page,
                 preview::RenderOptions options, bool progress_allowed, PageReport& report,
                 preview::BookRun* book = nullptr, std::size_t index = 0,
                 preview::PageShape* shape = nullptr) {
    std::string error;
    if (!page.failure.empty()) return report.failed(page.name, page.failure);
    std::unique_ptr<preview::PictureReader> layer, base;
    if (page.layer.empty()) {
        preview::Image picture = preview::make_chart();
        layer = preview::picture_from_rgba(picture.width, picture.height, std::move(picture.rgba));
        base = preview::uniform_picture(layer->width(), layer->height(), 0xFFFFFFFFu);
    } else {
        // Both headers first: sizes are compared before a single row is decoded.
        layer = preview::open_picture(page.layer, error, {page.layer_page, s.memory_budget});
        if (!layer) return report.failed(page.layer, error);
        if (!layer->warning().empty()) report.say(page.layer, "warning: " + layer->warning());
    }
    if (!page.base.empty()) {
        base = preview::open_picture(page.base, error, {page.base_page, s.memory_budget});
        if (!base) return report.failed(page.base, error);
        if (!base->warning().empty()) report.say(page.base, "warning: " + base->warning());
        if (base->width() != layer->width() || base->height() != layer->height())
            return report.failed(page.base, "is " + std::to_string(base->width()) + "x" +
                                                std::to_string(base->height()) + ", the layer is " +
                                                std::to_string(layer->width()) + "x" +
                                                std::to_string(layer->height()));
    }

    const std::string layer_name = page.layer.empty() ? "chart" : page.layer;
    preview::Resolution resolution = layer->resolution();
    if (s.dpi > 0) {
        resolution.x_dpi = resolution.y_dpi = s.dpi;  // the warning, if any, was given once
    } else if (!resolution.known()) {
        resolution.x_dpi = resolution.y_dpi = 600;
    } else {
        const std::string warning = ruling_warning(resolution);
        if (!warning.empty()) report.say(layer_name, warning);
    }

    preview::OutputFile out;
    std::string warning;
    options.page_file = !page.out.empty();
    if (options.page_file && !out.open(page.out, error, warning))
        return report.failed(page.out, "cannot write: " + error);
    if (!warning.empty()) report.say(page.out, "warning: " + warning);
    if (book) book->begin_page(index, layer->width(), layer->height(), options);
    if (shape) *shape = {page.name, true, layer->width(), layer->height(), resolution};

    // A progress line only where someone watches, and only for work that takes a moment.
    const long tiles = ((layer->width() + 63) / 64L) * ((layer->height() + 63) / 64L);
    options.progress = progress_allowed && isatty(STDERR_FILENO) && tiles >= 2000;
    if (options.threads == 0)
        options.threads = preview::page_threads(s.composite.operation, base != nullptr,
                                                available_cores());
    if (options.progress) {
        // The lines so far go out before the progress line starts.
        std::fputs(report.lines.c_str(), stderr);
        report.lines.clear();
    }

    const preview::Input layer_input{layer.get(), layer_name};
    const preview::Input base_input{base.get(), page.base};
    preview::RenderResult result;
    const bool ok = preview::render(plugin, layer_input, base_input, resolution, options, out,
                                    page.out, result);
    report.lines += result.warnings;
    if (!ok) {
        out.abandon();
        return report.failed(result.failed_name, result.error);
    }
    if (options.page_file && !out.commit(error))
        return report.failed(page.out, "cannot write: " + error);
    if (s.verbose && !result.notes.empty())
        report.say(page.out, "note: " + result.notes.substr(0, result.notes.size() - 1));
    if (s.verbose && options.page_file)
        report.lines += "wrote " + page.out + ": " + std::to_string(layer->width()) + "x" +
                        std::to_string(layer->height()) + ", " + preview::describe(result.form) +
                        ", " + dpi_text(resolution.x_dpi) + " dpi\n";
    return report.ok = true;
}

preview::RenderOptions render_options(const Settings& s) {
    preview::RenderOptions o;
    o.composite = s.composite;
    o.format = s.format == "tiff" ? preview::OutputFormat::tiff : preview::OutputFormat::png;
    o.compression = s.compression;
    o.threads = s.threads;
    o.bilevel_level = s.bilevel_level;
    return o;
}

// ---- many pages -----------------------------------------------------------------------------

int run_batch(const Settings& s, const dotw_host::PluginApi& plugin, std::vector<Page> pages) {
    const int cores = available_cores();
    const bool with_base = !s.base_path.empty() || !s.base_dir.empty();
    const preview::BatchPlan plan =
        preview::plan_batch(s.composite.operation, with_base, cores, s.threads, int(pages.size()));
    preview::RenderOptions options = render_options(s);
    options.threads = plan.threads_per_page;
    options.band_budget = plan.band_budget;

    // The book: its pages agree (--strict: the odd ones, found from their headers, fail
    // unrendered; else they are named at the end), its PDF and sheet.
    std::vector<preview::PageShape> shapes(pages.size());
    if (s.book.strict && pages.size() > 1) {
        std::vector<std::pair<std::string, int>> layers;
        for (const Page& p : pages) layers.emplace_back(p.failure.empty() ? p.layer : "", p.layer_page);
        std::vector<preview::PageShape> headers = preview::page_shapes(layers, s.dpi, s.memory_budget);
        for (std::size_t i = 0; i < pages.size(); ++i) headers[i].name = pages[i].name;
        for (const preview::OddPage& o : preview::odd_pages(headers))
            pages[o.index].failure = o.message.substr(pages[o.index].name.size() + 2) +
                                     " (--strict: the page is not written)";
    }
    preview::BookRun book(s.book, pages.size());
    if (book.wanted()) {
        std::vector<std::string> inputs;
        for (const Page& p : pages) {
            inputs.push_back(p.layer);
            if (!p.base.empty()) inputs.push_back(p.base);
        }
        std::string lines;
        if (!book.open(inputs, lines)) {
            std::fputs(lines.c_str(), stderr);
            return 1;
        }
    }

    std::mutex m;
    std::condition_variable cv;
    std::size_t next = 0, done = 0, failed = 0;
    int running = 0;  // workers that have not returned
    const bool progress = isatty(STDERR_FILENO) != 0;
    bool line_shown = false;
    auto show = [&] {  // with `m` held
        std::fprintf(stderr, "\rdotw-preview: %zu of %zu pages done, %zu failed", done,
                     pages.size(), failed);
        line_shown = true;
    };

    auto pages_left = [&] {
        for (;;) {
            std::size_t i;
            {
                std::lock_guard<std::mutex> lock(m);
                if (next >= pages.size()) return;
                i = next++;
            }
            PageReport report;
            try {
                if (check_not_an_input(s, pages[i], report))
                    render_page(s, plugin, pages[i], options, false, report, &book, i, &shapes[i]);
            } catch (const std::exception& e) {
                report.failed(pages[i].out, e.what());
            }
            book.end_page(i, report.ok);
            std::lock_guard<std::mutex> lock(m);
            if (line_shown) std::fputs("\r\033[K", stderr);
            line_shown = false;
            std::fputs(report.lines.c_str(), stderr);
            ++done;
            if (!report.ok) ++failed;
            if (progress) show();
            cv.notify_all();
        }
    };
    auto worker = [&] {
        pages_left();
        std::lock_guard<std::mutex> lock(m);
        --running;
        cv.notify_all();
    };

    std::vector<std::thread> threads;
    {
        // Only the main thread takes the cleanup signals: it removes every page's temporary.
        const preview::CleanupSignalsBlocked blocked;
        for (int k = 0; k < plan.pages_at_once; ++k) {
            try {
                std::lock_guard<std::mutex> lock(m);
                threads.emplace_back(worker);
                ++running;
            } catch (const std::exception&) {
                if (threads.empty()) return fail("dotw-preview", "cannot start threads");
                break;
            }
        }
    }
    {
        std::unique_lock<std::mutex> lock(m);
        while (running > 0) {
            cv.wait_for(lock, std::chrono::milliseconds(250));
            if (progress && running > 0) show();
        }
        if (line_shown) std::fputc('\n', stderr);
    }
    for (auto& t : threads) t.join();
    // Pages no worker came to (none, unless threads failed) count as failed.
    failed += pages.size() - done;
    if (!s.book.strict)
        for (const preview::OddPage& o : preview::odd_pages(shapes))
            std::fprintf(stderr, "dotw-preview: warning: %s\n", o.message.c_str());
    std::string lines;
    const bool book_ok = book.finish(lines);
    std::fputs(lines.c_str(), stderr);
    if (failed == 0) return book_ok ? 0 : 1;
    std::fprintf(stderr, "dotw-preview: %zu of %zu page%s failed\n", failed, pages.size(),
                 pages.size() == 1 ? "" : "s");
    return 1;
}

// Checks the batch's command line and lists its pages; -1 when sound, else the exit status.
int plan_pages(const Settings& s, std::vector<Page>& pages) {
    if (s.positional.empty())
        return usage_error((s.out_dir.empty() ? std::string(!s.book.pdf.empty() ? "--pdf" : "--contact-sheet")
                                              : std::string("--out-dir")) +
                           " needs at least one LAYER");
    if (!s.chart_path.empty()) return usage_error("--chart writes one file, not a batch");
    if (!s.base_path.empty() && !s.base_dir.empty())
        return usage_error("give --base or --base-dir, not both");
    if (!s.out_dir.empty() && !is_folder(s.out_dir)) return fail(s.out_dir, "is not a folder");
    if (!s.base_dir.empty() && !is_folder(s.base_dir)) return fail(s.base_dir, "is not a folder");
    std::map<std::string, std::string> taken;
    for (const std::string& layer : s.positional) {
        if (layer == "-") return usage_error("a batch takes layer files, not standard input");
        Page page;
        page.layer = layer;
        page.name = layer;
        page.layer_page = page.base_page = s.page == kAllPages ? 0 : s.page;
        if (!s.base_path.empty()) page.base = s.base_path;
        if (!s.base_dir.empty() && exists(s.base_dir + "/" + name_of(layer)))
            page.base = s.base_dir + "/" + name_of(layer);
        // --page all: each page of the layer a page of the batch; the base's page of the same
        // number, or a base of one page under every page.
        int layer_pages = 1, base_pages = 1;
        std::string error;
        if (s.page == kAllPages) {
            layer_pages = preview::count_pages(layer, s.memory_budget, error);
            if (layer_pages < 1) page.failure = error, layer_pages = 1;
            if (layer_pages > 1 && !page.base.empty())
                base_pages = std::max(1, preview::count_pages(page.base, s.memory_budget, error));
        }
        for (int k = 1; k <= layer_pages; ++k) {
            Page one = page;
            std::string file = page_name(layer, s.format);
            if (layer_pages > 1) {
                one.layer_page = k;
                one.base_page = base_pages > 1 ? k : 0;
                one.name = layer + " page " + std::to_string(k);
                const auto dot = file.find_last_of('.');
                file = preview::page_file_name(file.substr(0, dot), k, layer_pages, file.substr(dot));
            }
            if (!s.out_dir.empty()) {
                one.out = s.out_dir + "/" + file;
                auto [at, fresh] = taken.emplace(one.out, one.name);
                if (!fresh)
                    return usage_error("'" + at->second + "' and '" + one.name +
                                       "' would both be written to " + one.out);
            }
            pages.push_back(one);
        }
    }
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    // A standard descriptor closed by whoever started us must not become the output file.
    preview::ensure_standard_descriptors();
    preview::keep_address_space_small();
    Settings s;
    if (const int status = parse_arguments(argc, argv, s); status >= 0) return status;

    const bool batch = !s.out_dir.empty() || !s.book.pdf.empty() || !s.book.sheet.empty();
    const bool chart = !s.chart_path.empty();
    const bool catalogue_only = s.catalogue && !chart && !batch && s.positional.empty();
    if (!s.base_dir.empty() && !batch) return usage_error("--base-dir goes with --out-dir");
    if (s.page == kAllPages && !batch)
        return usage_error("--page all makes several pages: give --out-dir DIR, --pdf or --contact-sheet");
    if (s.book.strict && !batch) return usage_error("--strict checks the pages of a batch");
    if (s.compression != preview::TiffCompression::automatic && s.format == "png")
        return usage_error("--compression is for TIFF output");

    std::vector<Page> pages;
    if (batch) {
        if (s.format.empty()) s.format = "png";
        if (const int status = plan_pages(s, pages); status >= 0) return status;
    } else {
        if (chart && !s.positional.empty())
            return usage_error("--chart OUT takes no other file; got '" + s.positional[0] + "'");
        if (chart && !s.base_path.empty())
            return usage_error("--chart is drawn on its own paper, without --base");
        if (chart && s.page != 0) return usage_error("--chart has no pages to choose from");
        if (!chart && !catalogue_only && s.positional.size() != 2)
            return usage_error(s.positional.size() < 2
                                   ? "give a LAYER and an OUT file, or --chart OUT"
                                   : "too many files: give one LAYER and one OUT, or --out-dir "
                                     "DIR for many");
    }
    Page single;
    if (!batch && !catalogue_only) {
        single.layer = chart ? std::string() : s.positional[0];
        single.out = chart ? s.chart_path : s.positional[1];
        single.base = s.base_path;
        single.layer_page = single.base_page = s.page;
        single.name = single.layer;
        if (single.layer == "-" && single.base == "-")
            return usage_error("only one of LAYER and --base can be standard input");
        const std::string named = single.out == "-" ? "" : format_of_name(single.out);
        if (named == "png" || named == "tiff") {
            if (!s.format.empty() && s.format != named)
                return usage_error("'" + single.out + "' names a " + named +
                                   " file but --format says " + s.format);
            s.format = named;
        } else if (s.format.empty()) {
            if (single.out != "-")
                return usage_error("'" + single.out + "': " +
                                   (named.empty() ? std::string("the name has no extension")
                                                  : "cannot write " + named + " files") +
                                   "; name it .png, .tif or .tiff, or give --format png|tiff");
            s.format = "png";
        }
        if (s.compression != preview::TiffCompression::automatic && s.format != "tiff")
            return usage_error("--compression is for TIFF output");
        if (single.out == "-" && isatty(STDOUT_FILENO))
            return usage_error("standard output is a terminal; redirect it or name an OUT file");
        PageReport report;
        if (!check_not_an_input(s, single, report)) {
            std::fputs(report.lines.c_str(), stderr);
            return 1;
        }
    }

    dotw_host::PluginApi plugin;
    std::string error;
    if (!dotw_host::load_plugin(s.plugin_path, plugin, error)) return fail(s.plugin_path, error);
    if (s.catalogue || s.verbose) print_catalogue(s.plugin_path, plugin);
    if (catalogue_only) return 0;
    if (plugin.get_blend_func_count() < 1 || plugin.get_blend_func_key(0) == nullptr)
        return fail(s.plugin_path, "offers no blend mode");

    if (s.dpi > 0) {
        const preview::Resolution r{s.dpi, s.dpi};
        const std::string warning = ruling_warning(r);
        if (!warning.empty()) fail("--dpi " + dpi_text(s.dpi), warning);
    }
    preview::install_signal_cleanup();
    if (batch) return run_batch(s, plugin, std::move(pages));

    PageReport report;
    render_page(s, plugin, single, render_options(s), true, report);
    std::fputs(report.lines.c_str(), stderr);
    return report.ok ? 0 : 1;
}
