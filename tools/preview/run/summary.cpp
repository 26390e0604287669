#include "run/summary.hpp"

namespace preview {

void BatchCount::add(bool ok, PixelForm form) {
    if (!ok)
        ++failed;
    else if (form == PixelForm::bilevel)
        ++bilevel;
    else if (form == PixelForm::grey)
        ++grey;
    else if (form == PixelForm::rgb)
        ++colour;
    else
        ++colour_with_alpha;
}

std::string summary_text(const BatchCount& c) {
    std::string text =
        std::to_string(c.written()) + (c.written() == 1 ? " page" : " pages") + " written";
    std::string forms;
    const struct {
        int n;
        const char* what;
    } kinds[] = {{c.bilevel, "1-bit"},
                 {c.grey, "grey"},
                 {c.colour, "colour"},
                 {c.colour_with_alpha, "colour with alpha"}};
    for (const auto& k : kinds)
        if (k.n > 0) forms += (forms.empty() ? "" : ", ") + std::to_string(k.n) + " " + k.what;
    if (!forms.empty()) text += " (" + forms + ")";
    if (c.failed > 0) text += ", " + std::to_string(c.failed) + " failed";
    if (c.findings > 0)
        text += ", " + std::to_string(c.findings) + (c.findings == 1 ? " preflight finding" : " preflight findings");
    return text;
}

std::string no_layer_text(const std::vector<std::string>& names) {
    if (names.empty()) return "";
    std::string text = std::to_string(names.size()) +
                       (names.size() == 1 ? " page had no layer: " : " pages had no layer: ");
    for (std::size_t i = 0; i < names.size(); ++i) text += (i == 0 ? "" : ", ") + names[i];
    return text;
}

void BatchProgress::show(const BatchCount& count) {
    std::fprintf(err_, "\rdotw-preview: %d of %zu pages done, %d failed",
                 count.written() + count.failed, pages_, count.failed);
    shown_ = true;
}

void BatchProgress::clear() {
    if (shown_) std::fputs("\r\033[K", err_);
    shown_ = false;
}

void BatchProgress::end_line() {
    if (shown_) std::fputc('\n', err_);
    shown_ = false;
}

}  // namespace preview
