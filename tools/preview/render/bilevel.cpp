/*
 * Flattens packed B, G, R, A rows over white and thresholds them in place, and reads the threshold
 * from option text. The luminance weights are compared with the plug-in's at compile time, so a
 * mismatch stops the build.
 */
#include "render/bilevel.hpp"

#include <cerrno>
#include <cstdlib>

#include "halftone_screen/screen.hpp"

namespace preview {

namespace {

// The plug-in's luminance and this one agree on every red and green, with blues spread over
// their range.
constexpr bool same_as_the_plugin() {
    for (int r = 0; r < 256; ++r)
        for (int g = 0; g < 256; ++g) {
            const std::uint8_t bgr[3] = {std::uint8_t((r * 7 + g * 13) & 255), std::uint8_t(g),
                                         std::uint8_t(r)};
            if (bilevel_luminance(bgr) != dotw::luminance_bgr(bgr)) return false;
        }
    return true;
}
static_assert(same_as_the_plugin(), "the threshold weighs luminance as the plug-in does");

}  // namespace

void make_bilevel(std::uint8_t* bgra, int width, int rows, int level) {
    const std::size_t n = std::size_t(width) * std::size_t(rows);
    for (std::size_t i = 0; i < n; ++i) {
        std::uint8_t* p = bgra + i * 4u;
        const int a = p[3];
        if (a != 255) {
            p[0] = over_white(p[0], a);
            p[1] = over_white(p[1], a);
            p[2] = over_white(p[2], a);
        }
        // Strictly below: level 0 leaves the whole page white, and level 255 still turns 254
        // black.
        const std::uint8_t v = bilevel_luminance(p) < level ? 0 : 255;
        p[0] = p[1] = p[2] = v;
        p[3] = 255;
    }
}

bool parse_bilevel_level(const std::string& text, int& level) {
    // At most three digits keep atoi well inside int: 007 reads as 7, and 256 is left to the range
    // check. On false, level is untouched.
    if (text.empty() || text.size() > 3) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    const int v = std::atoi(text.c_str());
    if (v > 255) return false;
    level = v;
    return true;
}

}  // namespace preview
