#include "run/preflight_run.hpp"

#include <sys/stat.h>

#include "run/book_run.hpp"

namespace preview {

PreflightRules preflight_rules(const Plan& plan) {
    PreflightRules r;
    r.book = !plan.book.pdf.empty() || !plan.book.sheet.empty() || plan.book.preflight_only;
    r.bilevel = plan.render.bilevel_level >= 0;
    r.resolution_given = plan.dpi > 0;
    r.allow_odd_count = plan.book.allow_odd_count;
    r.trim_width_mm = plan.book.trim_width_mm;
    r.trim_height_mm = plan.book.trim_height_mm;
    r.bleed_mm = plan.book.bleed_mm;
    return r;
}

std::vector<PageShape> header_shapes(const std::vector<PagePlan>& pages, const Plan& plan) {
    std::vector<std::pair<std::string, int>> layers;
    for (const PagePlan& p : pages) layers.emplace_back(p.failure.empty() ? p.layer : "", p.layer_page);
    std::vector<PageShape> shapes = page_shapes(layers, plan.dpi, plan.memory_budget);
    for (std::size_t i = 0; i < pages.size(); ++i) shapes[i].name = pages[i].name;
    return shapes;
}

std::string finding_lines(const std::vector<Finding>& findings) {
    std::string lines;
    for (const Finding& f : findings) lines += "dotw-preview: preflight: " + f.text + "\n";
    return lines;
}

bool fail_preflight_pages(std::vector<PagePlan>& pages, const std::vector<PageShape>& headers,
                          const Plan& plan, std::string& lines) {
    const std::vector<Finding> findings = preflight(headers, preflight_rules(plan));
    for (const Finding& f : findings)
        if (f.pages.empty()) {
            lines = finding_lines(findings) + "dotw-preview: --strict: the book is not made\n";
            return false;
        }
    for (const Finding& f : findings)
        for (std::size_t i : f.pages) {
            PagePlan& p = pages[i];
            if (!p.failure.empty()) continue;  // named once, by its first finding
            // A page's own line loses its name, which the failure's subject gives.
            const std::string own = page_stem(p.name) + ": ";
            p.failure_subject = p.name;
            p.failure = (f.text.compare(0, own.size(), own) == 0 ? f.text.substr(own.size()) : f.text) +
                        " (--strict: the page is not written)";
        }
    return true;
}

int run_preflight(const Plan& plan, std::FILE* err) {
    std::vector<PageShape> shapes;
    int unread = 0;
    for (const PagePlan& p : plan.pages) {
        PageShape s;
        s.name = p.name;
        if (!p.failure.empty()) {
            std::fprintf(err, "dotw-preview: preflight: %s: %s\n", p.failure_subject.c_str(), p.failure.c_str());
            ++unread;
        } else {
            std::string error;
            const auto reader = open_picture(p.layer, error, {p.layer_page, plan.memory_budget});
            if (!reader) {
                std::fprintf(err, "dotw-preview: preflight: %s: %s\n", p.layer.c_str(), error.c_str());
                ++unread;
            } else {
                s.known = true;
                s.width = reader->width();
                s.height = reader->height();
                s.resolution = reader->resolution();
                if (plan.dpi > 0) s.resolution = {plan.dpi, plan.dpi};
                if (!s.resolution.known()) s.resolution = {600, 600};
            }
        }
        shapes.push_back(s);
    }
    const std::vector<Finding> findings = preflight(shapes, preflight_rules(plan));
    std::fputs(finding_lines(findings).c_str(), err);
    const std::size_t n = findings.size() + std::size_t(unread);
    std::fprintf(err, "dotw-preview: preflight of %zu %s: %s\n", plan.pages.size(),
                 plan.pages.size() == 1 ? "page" : "pages",
                 n == 0 ? "no finding" : (std::to_string(n) + (n == 1 ? " finding" : " findings")).c_str());
    return n == 0 ? 0 : 1;
}

}  // namespace preview
