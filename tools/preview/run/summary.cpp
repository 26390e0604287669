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
    return text;
}

}  // namespace preview
