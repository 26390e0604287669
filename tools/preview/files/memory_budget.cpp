#include "files/memory_budget.hpp"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace preview {

// Divides until the value is under 1024 or the unit is PiB, and shows one decimal below 10: 1536
// gives "1.5 KiB".
std::string size_text(unsigned long long bytes) {
    static const char* units[] = {"bytes", "KiB", "MiB", "GiB", "TiB", "PiB"};
    double v = double(bytes);
    int u = 0;
    while (v >= 1024.0 && u < 5) {
        v /= 1024.0;
        ++u;
    }
    char text[48];
    if (u == 0)
        std::snprintf(text, sizeof text, "%llu bytes", bytes);
    else
        std::snprintf(text, sizeof text, v < 10 ? "%.1f %s" : "%.0f %s", v, units[u]);
    return text;
}

bool parse_size(const std::string& text, std::size_t& bytes) {
    const char* p = text.c_str();
    char* end = nullptr;
    // strtod alone would also take leading spaces, signs, "inf" and "nan".
    if (!std::isdigit(static_cast<unsigned char>(*p))) return false;
    const double v = std::strtod(p, &end);
    std::string unit(end);
    for (char& c : unit) c = char(std::tolower(static_cast<unsigned char>(c)));
    double scale = 1;
    if (unit.empty() || unit == "b")
        scale = 1;
    else if (unit == "k" || unit == "kib" || unit == "kb")
        scale = 1024.0;
    else if (unit == "m" || unit == "mib" || unit == "mb")
        scale = 1024.0 * 1024.0;
    else if (unit == "g" || unit == "gib" || unit == "gb")
        scale = 1024.0 * 1024.0 * 1024.0;
    else if (unit == "t" || unit == "tib" || unit == "tb")
        scale = 1024.0 * 1024.0 * 1024.0 * 1024.0;
    else
        return false;
    const double b = std::floor(v * scale);
    // Refuses sizes that floor to 0, such as "0.5", and, before the cast, those too large for it,
    // infinity included; bytes then keeps its old value.
    if (!(b >= 1) || b > 9.0e18) return false;
    bytes = std::size_t(b);
    return true;
}

}  // namespace preview
