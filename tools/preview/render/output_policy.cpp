/*
 * Makes one pass over a band's pixels, the form only ever widening, and stops at the first pixel
 * whose alpha is not 255.
 */
#include "render/output_policy.hpp"

namespace preview {

PixelForm band_form(const std::uint8_t* bgra, int width, int rows) {
    PixelForm form = PixelForm::bilevel;
    const std::size_t pixels = std::size_t(width) * std::size_t(rows);
    for (std::size_t i = 0; i < pixels; ++i) {
        const std::uint8_t* p = bgra + i * 4u;
        if (p[3] != 255) return PixelForm::rgba;
        // Colour is settled by now, but a later alpha may still widen the form.
        if (form == PixelForm::rgb) continue;
        if (p[0] != p[1] || p[1] != p[2])
            form = PixelForm::rgb;
        else if (form == PixelForm::bilevel && p[0] != 0 && p[0] != 255)
            form = PixelForm::grey;
    }
    return form;
}

}  // namespace preview
