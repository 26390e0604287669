#include "run/catalogue.hpp"

#include <iconv.h>

#include <vector>

namespace preview {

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

std::string catalogue_text(const std::string& path, const dotw_host::PluginApi& plugin) {
    const int count = plugin.get_blend_func_count();
    std::string text = "dotw-preview: plug-in " + path + ": " + std::to_string(count) +
                       " blend mode" + (count == 1 ? "" : "s") + "\n";
    for (int i = 0; i < count; ++i) {
        const char* key = plugin.get_blend_func_key(i);
        const char* name = plugin.get_blend_func_name(i);
        text += "dotw-preview:   " + std::to_string(i) + ": key \"" + (key ? key : "(none)") +
                "\", name \"" + shift_jis_to_utf8(name ? name : "") + "\"\n";
    }
    return text;
}

void print_catalogue(std::FILE* to, const std::string& path, const dotw_host::PluginApi& plugin) {
    std::fputs(catalogue_text(path, plugin).c_str(), to);
}

}  // namespace preview
