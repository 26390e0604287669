#include "render/preflight.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <utility>

namespace preview {

namespace {

std::string number(double v, const char* format = "%.4g") {
    char text[32];
    std::snprintf(text, sizeof text, format, v);
    return text;
}

std::string names(const std::vector<PageShape>& pages, const std::vector<std::size_t>& which) {
    std::string text;
    for (std::size_t i : which) text += (text.empty() ? "" : ", ") + page_stem(pages[i].name);
    return text;
}

constexpr double kTrimTolerance = 1.0;  // millimetres

}  // namespace

std::string page_stem(const std::string& name) {
    // A page of a TIFF of several ("book.tif page 3") is named as its file is, "book-003".
    std::string file = name, page;
    const std::size_t at = name.rfind(" page ");
    if (at != std::string::npos && at + 6 < name.size() &&
        name.find_first_not_of("0123456789", at + 6) == std::string::npos) {
        file = name.substr(0, at);
        page = name.substr(at + 6);
        if (page.size() < 3) page.insert(0, 3 - page.size(), '0');
    }
    std::string s = file.substr(file.find_last_of('/') == std::string::npos ? 0 : file.find_last_of('/') + 1);
    const std::size_t dot = s.find_last_of('.');
    if (dot != std::string::npos && dot > 0) s.erase(dot);
    return page.empty() ? s : s + "-" + page;
}

std::string ruling_text(const Resolution& r) {
    if (std::lround(r.x_dpi) == 600 && std::lround(r.y_dpi) == 600) return "";
    return "its 50-line screen prints at about " + number(std::round(50.0 * r.x_dpi / 600.0)) +
           " lines per inch";
}

std::vector<Finding> preflight(const std::vector<PageShape>& pages, const PreflightRules& rules) {
    std::vector<Finding> out;
    std::vector<PageShape> named = pages;
    for (PageShape& p : named) p.name = page_stem(p.name);
    for (const OddPage& o : odd_pages(named)) out.push_back({{o.index}, o.message});

    if (rules.book && !rules.bilevel) {
        std::vector<std::size_t> colour;
        for (std::size_t i = 0; i < pages.size(); ++i)
            if (pages[i].known && pages[i].colour) colour.push_back(i);
        if (!colour.empty())
            out.push_back({colour, std::to_string(colour.size()) +
                                       (colour.size() == 1 ? " colour page" : " colour pages") +
                                       " in a book without --bilevel: " + names(pages, colour)});
    }

    if (!rules.resolution_given) {
        // One line for each resolution other than 600, in the order first met.
        std::vector<std::pair<std::string, std::vector<std::size_t>>> at;
        for (std::size_t i = 0; i < pages.size(); ++i) {
            if (!pages[i].known || ruling_text(pages[i].resolution).empty()) continue;
            const Resolution& r = pages[i].resolution;
            const std::string dpi = std::lround(r.x_dpi * 1000) == std::lround(r.y_dpi * 1000)
                                        ? number(r.x_dpi)
                                        : number(r.x_dpi) + "x" + number(r.y_dpi);
            auto it = std::find_if(at.begin(), at.end(), [&](const auto& e) { return e.first == dpi; });
            if (it == at.end()) it = at.insert(at.end(), {dpi, {}});
            it->second.push_back(i);
        }
        for (const auto& [dpi, which] : at)
            out.push_back({which, names(pages, which) + ": " + dpi + " dpi, not 600: " +
                                      ruling_text(pages[which.front()].resolution)});
    }

    if (rules.trim_width_mm > 0 && rules.trim_height_mm > 0) {
        const double want_w = rules.trim_width_mm + 2 * rules.bleed_mm;
        const double want_h = rules.trim_height_mm + 2 * rules.bleed_mm;
        for (std::size_t i = 0; i < pages.size(); ++i) {
            const PageShape& p = pages[i];
            if (!p.known || !p.resolution.known()) continue;
            const double w = p.width * 25.4 / p.resolution.x_dpi;
            const double h = p.height * 25.4 / p.resolution.y_dpi;
            if (std::fabs(w - want_w) <= kTrimTolerance && std::fabs(h - want_h) <= kTrimTolerance)
                continue;
            std::string want = number(want_w, "%.1f") + "x" + number(want_h, "%.1f") + " mm (the trim " +
                               number(rules.trim_width_mm) + "x" + number(rules.trim_height_mm) + " mm";
            want += rules.bleed_mm > 0 ? " and " + number(rules.bleed_mm) + " mm of bleed on every side)"
                                       : ", no bleed)";
            out.push_back({{i}, page_stem(p.name) + ": " + number(w, "%.1f") + "x" + number(h, "%.1f") +
                                    " mm, not " + want});
        }
    }

    if (rules.book && !rules.allow_odd_count && pages.size() % 4 != 0) {
        const std::size_t add = 4 - pages.size() % 4;
        out.push_back({{}, std::to_string(pages.size()) + (pages.size() == 1 ? " page" : " pages") +
                               ": a printed book has a multiple of 4; add " + std::to_string(add) +
                               (add == 1 ? " blank page" : " blank pages") +
                               " or name --allow-odd-count"});
    }
    return out;
}

std::vector<std::size_t> pages_named(const std::vector<Finding>& findings) {
    std::vector<std::size_t> all;
    for (const Finding& f : findings) all.insert(all.end(), f.pages.begin(), f.pages.end());
    std::sort(all.begin(), all.end());
    all.erase(std::unique(all.begin(), all.end()), all.end());
    return all;
}

}  // namespace preview
