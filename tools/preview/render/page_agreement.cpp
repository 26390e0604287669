/*
 * Reduces each page to a key of its size and rounded resolution, counts the keys in one pass, and
 * in a second names the known pages whose key is not the winner's. Pages that are not known take
 * no part in either.
 */
#include "render/page_agreement.hpp"

#include <cmath>
#include <cstdio>
#include <map>
#include <tuple>

namespace preview {

namespace {

std::string dpi(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.4g", v);
    return text;
}

// Resolutions alike to a thousandth of a dot per inch are the same.
std::tuple<int, int, long, long> key_of(const PageShape& p) {
    return {p.width, p.height, std::lround(p.resolution.x_dpi * 1000),
            std::lround(p.resolution.y_dpi * 1000)};
}

}  // namespace

std::string describe_shape(const PageShape& p) {
    const bool square = std::lround(p.resolution.x_dpi * 1000) == std::lround(p.resolution.y_dpi * 1000);
    return std::to_string(p.width) + "x" + std::to_string(p.height) + " at " +
           (square ? dpi(p.resolution.x_dpi)
                   : dpi(p.resolution.x_dpi) + "x" + dpi(p.resolution.y_dpi)) +
           " dpi";
}

std::vector<OddPage> odd_pages(const std::vector<PageShape>& pages) {
    std::map<std::tuple<int, int, long, long>, std::pair<std::size_t, std::size_t>> seen;  // count, first
    for (std::size_t i = 0; i < pages.size(); ++i) {
        if (!pages[i].known) continue;
        // An entry already there is left as it is, so the index kept is that of the first page
        // with this key.
        auto [at, fresh] = seen.emplace(key_of(pages[i]), std::make_pair(std::size_t(0), i));
        ++at->second.first;
    }
    std::vector<OddPage> odd;
    // Also guards `best`: with no known page it would stay at pages.size() and index past the end
    // below.
    if (seen.size() < 2) return odd;
    std::size_t best = pages.size();
    std::size_t best_count = 0;
    // The map runs in key order, not page order, so equal counts are settled by the first index:
    // for shapes A, B, B, A the winner is A.
    for (const auto& [key, v] : seen)
        if (v.first > best_count || (v.first == best_count && v.second < best)) {
            best_count = v.first;
            best = v.second;
        }
    const auto common = key_of(pages[best]);
    for (std::size_t i = 0; i < pages.size(); ++i)
        if (pages[i].known && key_of(pages[i]) != common)
            odd.push_back({i, pages[i].name + ": " + describe_shape(pages[i]) +
                                  "; most pages are " + describe_shape(pages[best])});
    return odd;
}

}  // namespace preview
