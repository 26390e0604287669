#include "command_line/command_line.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <map>

#include "command_line/help.hpp"
#include "command_line/page_files.hpp"
#include "formats/output_format.hpp"
#include "formats/page_count.hpp"
#include "render/bilevel.hpp"
#include "render/output_policy.hpp"

namespace preview {

const char* format_name(OutputFormat format) { return format_record(format).name; }

namespace {

// Takes the text only if all of it is a decimal number: "12x" leaves *end at 'x' and an empty text
// leaves end at the start, and both are refused. The bound of one million either way makes the
// cast to int lossless. On failure `value` keeps what it had.
bool parse_int(const std::string& text, int& value) {
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text.c_str(), &end, 10);
    if (end == text.c_str() || *end != '\0' || errno != 0 || v < -1000000 || v > 1000000)
        return false;
    value = static_cast<int>(v);
    return true;
}

bool parse_number(const std::string& text, double& value) {
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(text.c_str(), &end);
    // strtod also reads "inf" and "nan" without setting errno, hence the separate test for a
    // finite number.
    if (end == text.c_str() || *end != '\0' || errno != 0 || !std::isfinite(v)) return false;
    value = v;
    return true;
}

std::string lower(std::string s) {
    // The cast to unsigned char matters: tolower is undefined for negative values other than EOF,
    // which bytes above 127 become where char is signed.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool parse_format(const std::string& text, OutputFormat& format) {
    const FormatRecord* r = format_named(text);
    if (r) format = r->format;
    return r != nullptr;
}

enum class NameSays { nothing, format, other };

// What an output's name asks for: a format (in `format`), or for another extension (in
// `extension`), or nothing.
NameSays format_of_name(const std::string& path, OutputFormat& format, std::string& extension) {
    const std::string name = name_of(path);
    const auto dot = name.find_last_of('.');
    if (dot == std::string::npos || dot == 0) return NameSays::nothing;
    extension = name.substr(dot);
    const FormatRecord* r = format_of_extension(extension);
    if (!r) return NameSays::other;
    format = r->format;
    return NameSays::format;
}

// ".png, .tif or .tiff" and "png|tiff", from the formats' records.
std::string extensions_listed() {
    std::vector<std::string> all;
    for (const FormatRecord& r : output_formats())
        all.insert(all.end(), r.extensions.begin(), r.extensions.end());
    std::string text;
    for (std::size_t i = 0; i < all.size(); ++i)
        text += (i == 0 ? "" : i + 1 == all.size() ? " or " : ", ") + all[i];
    return text;
}

std::string format_names() {
    std::string text;
    for (const FormatRecord& r : output_formats()) text += (text.empty() ? "" : "|") + std::string(r.name);
    return text;
}

// False for a path that does not exist as well as for a file, so callers that must tell the two
// apart also ask exists(). stat follows symbolic links, so a link to a folder counts as a folder.
bool is_folder(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// The folder `path` is in: "print" -> ".", "out/print/" -> "out", "/print" -> "/".
std::string parent_of(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The options as given, before they are checked against each other.
struct Given {
    Plan plan;
    std::string base_path, base_dir, out_dir, chart_path;
    bool format_given = false;
    int stride = 0;
    bool help = false, version = false;
    bool output_condition_given = false;
    std::vector<std::string> positional;
};

// The book for print: --bleed, --trim's sizes (JIS B, as Japanese print shops mean B5 and B4),
// a title, a printing condition's name.
bool parse_bleed(const std::string& text, double& mm) {
    return parse_number(text, mm) && mm >= 0 && mm <= 20;
}

bool parse_trim(const std::string& text, double& width, double& height) {
    static const struct {
        const char* name;
        double width, height;
    } sizes[] = {{"b5", 182, 257}, {"a5", 148, 210}, {"a4", 210, 297}, {"b4", 257, 364}};
    const std::string t = lower(text);
    for (const auto& s : sizes)
        if (t == s.name) return width = s.width, height = s.height, true;
    const auto x = t.find('x');
    if (x == std::string::npos || t.size() < x + 4 || t.compare(t.size() - 2, 2, "mm") != 0)
        return false;
    double w = 0, h = 0;
    if (!parse_number(t.substr(0, x), w) || !parse_number(t.substr(x + 1, t.size() - x - 3), h) ||
        w < 10 || h < 10 || w > 2000 || h > 2000)
        return false;
    return width = w, height = h, true;
}

bool printable(const std::string& text) {
    for (const char c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
    return !text.empty();
}

bool parse_output_condition(const std::string& text) {
    if (text.empty() || text.size() > 64) return false;
    for (const char c : text)
        if (!std::isalnum(static_cast<unsigned char>(c)) && std::string(" ._-()").find(c) == std::string::npos)
            return false;
    return true;
}

// How the book's print options go with the others.
std::string book_print_problem(const Given& g) {
    const BookOptions& b = g.plan.book;
    if (b.pdf_x && b.pdf.empty()) return "--pdf-x is a form of the book's PDF: give --pdf BOOK.pdf";
    if (!b.title.empty() && b.pdf.empty()) return "--title is the title of the --pdf book";
    if (g.output_condition_given && !b.pdf_x)
        return "--output-condition names the printing condition of a --pdf-x book";
    return std::string();
}

// Returns "" when `value` was taken, else the usage error.
using OptionHandler = std::string (*)(Given&, const std::string& value);

struct OptionSpec {
    const char* name;
    const char* short_name;  // or nullptr
    bool takes_value;
    OptionHandler apply;
    bool value_optional = false;  // --name alone, or --name=value
};

const OptionSpec kOptions[] = {
    {"--help", "-h", false, [](Given& g, const std::string&) { return g.help = true, std::string(); }},
    {"--version", nullptr, false,
     [](Given& g, const std::string&) { return g.version = true, std::string(); }},
    {"--catalogue", nullptr, false,
     [](Given& g, const std::string&) { return g.plan.catalogue = true, std::string(); }},
    {"--verbose", "-v", false,
     [](Given& g, const std::string&) { return g.plan.verbose = true, std::string(); }},
    {"--force", nullptr, false,
     [](Given& g, const std::string&) { return g.plan.force = true, std::string(); }},
    {"--plugin", nullptr, true,
     [](Given& g, const std::string& v) { return g.plan.plugin_path = v, std::string(); }},
    {"--base", nullptr, true,
     [](Given& g, const std::string& v) { return g.base_path = v, std::string(); }},
    {"--base-dir", nullptr, true,
     [](Given& g, const std::string& v) { return g.base_dir = v, std::string(); }},
    {"--out-dir", nullptr, true,
     [](Given& g, const std::string& v) { return g.out_dir = v, std::string(); }},
    {"--chart", nullptr, true,
     [](Given& g, const std::string& v) { return g.chart_path = v, std::string(); }},
    {"--format", nullptr, true,
     [](Given& g, const std::string& v) {
         if (!parse_format(v, g.plan.render.format))
             return "--format is png or tiff, not '" + v + "'";
         g.format_given = true;
         return std::string();
     }},
    {"--mode", nullptr, true,
     [](Given& g, const std::string& v) {
         if (v == "merge")
             g.plan.render.composite.operation = Operation::merge;
         else if (v == "blend")
             g.plan.render.composite.operation = Operation::blend;
         else
             return "--mode is merge or blend, not '" + v + "'";
         return std::string();
     }},
    {"--channels", nullptr, true,
     [](Given& g, const std::string& v) {
         int& channels = g.plan.render.composite.channels;
         if (!parse_int(v, channels) || (channels != 1 && channels != 3))
             return "--channels is 1 or 3, not '" + v + "'";
         return std::string();
     }},
    {"--stride", nullptr, true,
     [](Given& g, const std::string& v) {
         if (!parse_int(v, g.stride) || g.stride < 1 || g.stride > 64)
             return "--stride is a number of bytes from 1 to 64, not '" + v + "'";
         return std::string();
     }},
    {"--max-memory", nullptr, true,
     [](Given& g, const std::string& v) {
         std::size_t bytes = 0;
         if (!parse_size(v, bytes) || bytes < (std::size_t(1) << 20))
             return "--max-memory is a size of 1M or more, such as 512M or 2G, not '" + v + "'";
         g.plan.memory_budget = bytes;
         return std::string();
     }},
    {"--threads", nullptr, true,
     [](Given& g, const std::string& v) {
         int& threads = g.plan.render.threads;
         if (!parse_int(v, threads) || threads < 1 || threads > 1024)
             return "--threads is a number from 1 to 1024, not '" + v + "'";
         return std::string();
     }},
    {"--effort", nullptr, true,
     [](Given& g, const std::string& v) {
         Effort& effort = g.plan.render.effort;
         if (v == "fast")
             effort = Effort::fast;
         else if (v == "default")
             effort = Effort::standard;
         else if (v == "small")
             effort = Effort::small;
         else
             return "--effort is fast, default or small, not '" + v + "'";
         return std::string();
     }},
    {"--page", nullptr, true,
     [](Given& g, const std::string& v) {
         if (v == "all") return g.plan.page = kAllPages, std::string();
         if (!parse_int(v, g.plan.page) || g.plan.page < 1)
             return "--page is a page number from 1 or all, not '" + v + "'";
         return std::string();
     }},
    {"--bilevel", nullptr, false,
     [](Given& g, const std::string& v) {
         g.plan.render.bilevel_level = kDefaultBilevelLevel;
         if (!v.empty() && !parse_bilevel_level(v, g.plan.render.bilevel_level))
             return "--bilevel=LEVEL is a level from 0 to 255, not '" + v + "'";
         return std::string();
     }, true},
    {"--pdf", nullptr, true,
     [](Given& g, const std::string& v) { return g.plan.book.pdf = v, std::string(); }},
    {"--contact-sheet", nullptr, true,
     [](Given& g, const std::string& v) { return g.plan.book.sheet = v, std::string(); }},
    {"--thumbnail-height", nullptr, true,
     [](Given& g, const std::string& v) {
         if (!parse_int(v, g.plan.book.thumbnail_height) || g.plan.book.thumbnail_height < 16 ||
             g.plan.book.thumbnail_height > 4096)
             return "--thumbnail-height is a number of pixels from 16 to 4096, not '" + v + "'";
         return std::string();
     }},
    {"--order", nullptr, true,
     [](Given& g, const std::string& v) {
         if (v != "given" && v != "natural")
             return "--order is given or natural, not '" + v + "'";
         g.plan.book.order_given = v == "given";
         return std::string();
     }},
    {"--strict", nullptr, false,
     [](Given& g, const std::string&) { return g.plan.book.strict = true, std::string(); }},
    {"--bleed", nullptr, true,
     [](Given& g, const std::string& v) {
         if (!parse_bleed(v, g.plan.book.bleed_mm))
             return "--bleed is a length in millimetres from 0 to 20, not '" + v + "'";
         return std::string();
     }},
    {"--trim", nullptr, true,
     [](Given& g, const std::string& v) {
         if (!parse_trim(v, g.plan.book.trim_width_mm, g.plan.book.trim_height_mm))
             return "--trim is B5, A5, A4, B4 or WIDTHxHEIGHTmm (such as 182x257mm, from 10 "
                    "to 2000 mm), not '" + v + "'";
         return std::string();
     }},
    {"--title", nullptr, true,
     [](Given& g, const std::string& v) {
         if (!printable(v)) return "--title is a line of text, not '" + v + "'";
         return g.plan.book.title = v, std::string();
     }},
    {"--pdf-x", nullptr, false,
     [](Given& g, const std::string&) { return g.plan.book.pdf_x = true, std::string(); }},
    {"--output-condition", nullptr, true,
     [](Given& g, const std::string& v) {
         if (!parse_output_condition(v))
             return "--output-condition is the name of a printing condition in the ICC's "
                    "registry (such as JC200103 or FOGRA39), not '" + v + "'";
         g.output_condition_given = true;
         return g.plan.book.output_condition = v, std::string();
     }},
    {"--preflight", nullptr, false,
     [](Given& g, const std::string&) { return g.plan.book.preflight_only = true, std::string(); }},
    {"--allow-odd-count", nullptr, false,
     [](Given& g, const std::string&) { return g.plan.book.allow_odd_count = true, std::string(); }},
    {"--dpi", nullptr, true,
     [](Given& g, const std::string& v) {
         if (!parse_number(v, g.plan.dpi) || g.plan.dpi < 1 || g.plan.dpi > 100000)
             return "--dpi is a resolution from 1 to 100000, not '" + v + "'";
         return std::string();
     }},
    {"--compression", nullptr, true,
     [](Given& g, const std::string& v) {
         if (!parse_tiff_compression(lower(v), g.plan.render.compression))
             return "--compression is group4, lzw, deflate or none, not '" + v + "'";
         return std::string();
     }},
};

// Matches whole names only: neither an abbreviation such as "--verb" nor joined short options such
// as "-vh" is found. The pointer leads into the static table and stays valid.
const OptionSpec* find_option(const std::string& arg) {
    for (const OptionSpec& o : kOptions)
        if (arg == o.name || (o.short_name && arg == o.short_name)) return &o;
    return nullptr;
}

// A status other than -1 tells the caller not to run the plan, which is left at its defaults here.
CommandLine stop(int status, const std::string& line) {
    CommandLine c;
    c.status = status;
    c.err = "dotw-preview: " + line + "\n";
    return c;
}

// Status 2 is for arguments that are wrong in themselves; failure() below gives 1, for files and
// folders that cannot be used.
CommandLine usage_error(const std::string& what) {
    return stop(2, what + " (see dotw-preview --help)");
}

CommandLine failure(const std::string& subject, const std::string& what) {
    return stop(1, subject + ": " + what);
}

CommandLine go(Plan plan) {
    CommandLine c;
    c.plan = std::move(plan);
    return c;
}

// A folder the batch reads from or writes to.
bool usable_folder(const std::string& path, CommandLine& refusal) {
    if (is_folder(path)) return true;
    refusal = failure(path, exists(path) ? "is not a folder" : "does not exist");
    return false;
}

// The checks that do not depend on the form.
bool check_common(const Given& g, CommandLine& refusal) {
    if (!g.base_path.empty() && g.base_path != "-" && is_folder(g.base_path)) {
        refusal = usage_error("--base " + g.base_path +
                              " is a folder; for a base per layer give --base-dir " +
                              g.base_path + " with --out-dir");
        return false;
    }
    return true;
}

// Call this only once the output format is final: for a single page OUT's name may still turn the
// format into TIFF.
bool check_compression(const Plan& plan, CommandLine& refusal) {
    if (plan.render.compression != TiffCompression::automatic &&
        plan.render.format != OutputFormat::tiff) {
        refusal = usage_error("--compression is for TIFF output");
        return false;
    }
    return true;
}

CommandLine plan_batch_pages(Given& g) {
    Plan& plan = g.plan;
    plan.batch = true;
    const std::string batch_option = !g.out_dir.empty()            ? "--out-dir"
                                     : !plan.book.pdf.empty() ? "--pdf"
                                     : !plan.book.sheet.empty() ? "--contact-sheet"
                                                                : "--preflight";
    if (g.positional.empty()) return usage_error(batch_option + " needs at least one LAYER");
    if (!g.chart_path.empty()) return usage_error("--chart writes one file, not " + batch_option);
    if (!g.base_path.empty() && !g.base_dir.empty())
        return usage_error("give --base or --base-dir, not both");
    for (const std::string& layer : g.positional)
        if (layer == "-")
            return usage_error(batch_option + " takes layer files, not standard input");
    CommandLine refusal;
    // No name to say otherwise: PNG unless --format says TIFF.
    if (!check_common(g, refusal) || !check_compression(plan, refusal)) return refusal;
    if (!g.out_dir.empty() && !is_folder(g.out_dir)) {
        // A missing --out-dir is made, one level as mkdir makes it, once the run starts.
        if (exists(g.out_dir) || !is_folder(parent_of(g.out_dir)))
            return failure(g.out_dir, exists(g.out_dir) ? "is not a folder" : "does not exist");
        plan.out_dir_to_make = g.out_dir.back() == '/' ? g.out_dir : g.out_dir + "/";
    }
    BaseFolder bases;
    if (!g.base_dir.empty()) {
        if (!usable_folder(g.base_dir, refusal)) return refusal;
        std::string error;
        if (!bases.open(g.base_dir, error)) return failure(g.base_dir, error);
    }

    // A folder stands for the pictures in it.
    // With --base-dir a folder of layers may be empty: every base is then a page of its own.
    std::vector<std::string> layers;
    std::string empty_folder;
    for (const std::string& given : g.positional) {
        if (!is_folder(given)) {
            layers.push_back(given);
            continue;
        }
        std::vector<std::string> found;
        std::string error;
        if (!pictures_in(given, found, error)) return failure(given, error);
        if (found.empty() && g.base_dir.empty()) return failure(given, "holds no PNG, TIFF or JPEG picture");
        if (found.empty() && empty_folder.empty()) empty_folder = given;
        layers.insert(layers.end(), found.begin(), found.end());
    }

    // The book's pages: every layer, and with --base-dir every base no layer pairs with, in
    // natural order of their names (the path breaks a tie) unless --order given keeps the
    // arguments' order (the bases alone then follow, in natural order). The pages of a TIFF of
    // several pages stay together in their own order.
    struct Source {
        std::string file;
        BaseFolder::Unpaired alone;  // for a base without a layer
        bool no_layer = false;
    };
    std::vector<Source> sources;
    for (const std::string& layer : layers) sources.push_back({layer, {}, false});
    if (!g.base_dir.empty())
        for (const BaseFolder::Unpaired& u : bases.without_layer(layers))
            sources.push_back({u.base, u, true});
    if (sources.empty() && !empty_folder.empty())
        return failure(empty_folder, "holds no PNG, TIFF or JPEG picture");
    if (!plan.book.order_given)
        std::stable_sort(sources.begin(), sources.end(), [](const Source& a, const Source& b) {
            const std::string na = name_of(a.file), nb = name_of(b.file);
            if (natural_less(na, nb)) return true;
            if (natural_less(nb, na)) return false;
            return natural_less(a.file, b.file);
        });

    std::map<std::string, std::string> taken;  // output -> layer
    const std::string out_dir =
        g.out_dir.empty() || g.out_dir.back() == '/' ? g.out_dir : g.out_dir + "/";
    const std::string extension = format_record(plan.render.format).extensions.front();
    for (const Source& source : sources) {
        const std::string& layer = source.file;
        PagePlan page;
        page.layer = layer;
        page.name = layer;
        page.layer_page = page.base_page = plan.page == kAllPages ? 0 : plan.page;
        if (source.no_layer) {
            page.no_layer = true;
            page.base = layer;
            if (!source.alone.failure.empty()) {
                page.failure_subject = "";
                page.failure = source.alone.failure;
            }
        } else {
            if (!g.base_path.empty()) page.base = g.base_path;
            if (!g.base_dir.empty()) page.base = bases.base_for(layer, page.failure);
        }
        // --page all: each page of the layer a page of the batch, over the base's page of the
        // same number, or under a base of one page every page; a base with no layer, each of
        // its pages.
        int layer_pages = 1, base_pages = 1;
        if (plan.page == kAllPages && page.failure.empty()) {
            std::string error;
            layer_pages = count_pages(layer, plan.memory_budget, error);
            if (layer_pages < 1) {
                page.failure_subject = layer;
                page.failure = error;
                layer_pages = 1;
            } else if (layer_pages > 1 && !page.base.empty() && !page.no_layer) {
                base_pages = std::max(1, count_pages(page.base, plan.memory_budget, error));
            }
        }
        for (int k = 1; k <= layer_pages; ++k) {
            PagePlan one = page;
            std::string file = stem_of(layer) + extension;
            if (layer_pages > 1) {
                one.layer_page = k;
                one.base_page = base_pages > 1 || page.no_layer ? k : 0;
                one.name = layer + " page " + std::to_string(k);
                file = page_file_name(stem_of(layer), k, layer_pages, extension);
            }
            if (!out_dir.empty()) {
                one.out = out_dir + file;
                auto [at, fresh] = taken.emplace(one.out, one.name);
                if (!fresh)
                    return usage_error("'" + at->second + "' and '" + one.name +
                                       "' would both be written to " + one.out);
            }
            plan.pages.push_back(one);
        }
    }
    return go(std::move(plan));
}

CommandLine plan_single_page(Given& g, const Surroundings& where) {
    Plan& plan = g.plan;
    const bool chart = !g.chart_path.empty();
    if (!g.base_dir.empty()) return usage_error("--base-dir goes with --out-dir");
    if (chart && !g.positional.empty())
        return usage_error("--chart OUT takes no other file; got '" + g.positional[0] + "'");
    if (chart && !g.base_path.empty())
        return usage_error("--chart is drawn on its own paper, without --base");
    if (chart && plan.page != 0) return usage_error("--chart has no pages to choose from");
    if (!chart && g.positional.size() != 2)
        return usage_error(g.positional.size() < 2
                               ? "give a LAYER and an OUT file, or --chart OUT"
                               : "too many files: give one LAYER and one OUT, or --out-dir DIR "
                                 "for many");
    PagePlan page;
    page.layer = chart ? std::string() : g.positional[0];
    page.out = chart ? g.chart_path : g.positional[1];
    page.base = g.base_path;
    page.name = page.layer;
    page.layer_page = page.base_page = plan.page;
    if (page.layer == "-" && page.base == "-")
        return usage_error("only one of LAYER and --base can be standard input");
    CommandLine refusal;
    if (!check_common(g, refusal)) return refusal;
    if (page.layer != "-" && is_folder(page.layer))
        return usage_error("'" + page.layer + "' is a folder; its pictures are pages for "
                           "--out-dir DIR");
    if (page.out != "-" && is_folder(page.out))
        return usage_error("'" + page.out + "' is a folder; to write pages into it, give "
                           "--out-dir " + page.out);

    std::string extension;
    OutputFormat by_name = OutputFormat::png;
    const NameSays named =
        page.out == "-" ? NameSays::nothing : format_of_name(page.out, by_name, extension);
    if (named == NameSays::format) {
        if (g.format_given && plan.render.format != by_name)
            return usage_error("'" + page.out + "' names a " + format_name(by_name) +
                               " file but --format says " + format_name(plan.render.format));
        plan.render.format = by_name;
    } else if (!g.format_given && page.out != "-") {
        return usage_error("'" + page.out + "': " +
                           (named == NameSays::nothing ? std::string("the name has no extension")
                                                       : "cannot write " + extension + " files") +
                           "; name it " + extensions_listed() + ", or give --format " +
                           format_names());
    }
    if (!check_compression(plan, refusal)) return refusal;
    if (page.out == "-" && where.stdout_is_terminal)
        return usage_error("standard output is a terminal; redirect it or name an OUT file");
    plan.pages.push_back(page);
    return go(std::move(plan));
}

}  // namespace

CommandLine parse_command_line(const std::vector<std::string>& args, const Surroundings& where) {
    Given g;
    g.plan.plugin_path = where.default_plugin_path;
    g.plan.book.pdf_module = where.default_pdf_module;
    g.plan.render.threads = 0;
    bool options_done = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string arg = args[i];
        if (options_done || arg == "-" || arg.empty() || arg[0] != '-') {
            g.positional.push_back(arg);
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
            if (i + 1 >= args.size()) return usage_error(arg + " needs a value");
            value = args[++i];
        }
        const std::string problem = o->apply(g, value);
        if (!problem.empty()) return usage_error(problem);
        // Help and version answer at once, whatever follows.
        if (g.help || g.version) {
            CommandLine c;
            c.status = 0;
            c.out = g.help ? help_text() : std::string("dotw-preview ") + version_text() + "\n";
            c.plan.action = g.help ? Action::help : Action::version;
            return c;
        }
    }
    CompositeOptions& composite = g.plan.render.composite;
    composite.pixel_stride = g.stride != 0 ? g.stride : (composite.channels == 1 ? 1 : 4);
    if (composite.pixel_stride < composite.channels)
        return usage_error("--stride must be at least the channel count");

    g.plan.book.force = g.plan.force;
    if (const std::string problem = book_print_problem(g); !problem.empty())
        return usage_error(problem);
    if (!g.out_dir.empty() || !g.plan.book.pdf.empty() || !g.plan.book.sheet.empty() ||
        g.plan.book.preflight_only)
        return plan_batch_pages(g);
    if (g.plan.page == kAllPages)
        return usage_error("--page all makes several pages: give --out-dir DIR, --pdf or "
                           "--contact-sheet");
    if (g.plan.book.strict) return usage_error("--strict checks the pages of a batch");
    if (g.plan.catalogue && g.chart_path.empty() && g.positional.empty()) {
        if (!g.base_dir.empty()) return usage_error("--base-dir goes with --out-dir");
        g.plan.action = Action::catalogue;
        return go(std::move(g.plan));
    }
    return plan_single_page(g, where);
}

}  // namespace preview
