/*
 * Computes the test chart pixel by pixel in floating point, with set() rounding to bytes.
 * make_chart() starts from a fully transparent image and fills three areas, so the gaps between
 * them and the surroundings of the stroke keep zero coverage.
 */
#include "render/chart.hpp"

#include <algorithm>
#include <cmath>

namespace preview {

namespace {

constexpr int kWidth = 768;
constexpr int kHeight = 512;
constexpr int kRampHeight = 256;
constexpr int kGap = 16;

std::uint8_t to_byte(double v) {
    return static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0, 255.0)));
}

void set(Image& image, int x, int y, double r, double g, double b, double a) {
    std::uint8_t* p = image.pixel(x, y);
    p[0] = to_byte(r);
    p[1] = to_byte(g);
    p[2] = to_byte(b);
    p[3] = to_byte(a);
}

// Fully saturated colour of hue h in [0, 1).
void hue_colour(double h, double& r, double& g, double& b) {
    // Each channel is a clamped ramp over six steps of hue. For h = 0.25, k is 1.5, which gives
    // red 0.5, green 1 and blue 0.
    const double k = h * 6.0;
    r = std::clamp(std::fabs(k - 3.0) - 1.0, 0.0, 1.0);
    g = std::clamp(2.0 - std::fabs(k - 2.0), 0.0, 1.0);
    b = std::clamp(2.0 - std::fabs(k - 4.0), 0.0, 1.0);
}

// Distance from (x, y) to the stroke's centre line, a gentle wave across its box.
double stroke_distance(double x, double y, double left, double top, double w, double h) {
    // The nearest of 201 points along one sine period. The line is inset by 24 at both ends, more
    // than the brush's radius of 22, so the rim is not cut off at the sides.
    double best = 1e9;
    for (int i = 0; i <= 200; ++i) {
        const double t = i / 200.0;
        const double cx = left + 24 + t * (w - 48);
        const double cy = top + h / 2 + std::sin(t * 2.0 * M_PI) * (h / 3);
        best = std::min(best, std::hypot(x - cx, y - cy));
    }
    return best;
}

}  // namespace

Image make_chart() {
    Image chart;
    chart.width = kWidth;
    chart.height = kHeight;
    chart.rgba.assign(std::size_t(kWidth) * kHeight * 4u, 0);
    for (int y = 0; y < kRampHeight; ++y) {
        // Dividing by the height less one makes both ends exact: 255 in row 0 and 0 in row 255.
        const double coverage = 255.0 * (kRampHeight - 1 - y) / (kRampHeight - 1);
        for (int x = 0; x < kWidth; ++x) {
            const double grey = 255.0 - 255.0 * x / (kWidth - 1);
            set(chart, x, y, grey, grey, grey, coverage);
        }
    }
    const int top = kRampHeight + kGap;
    const int stroke_width = 480;
    const int box_height = kHeight - top;
    const double radius = 22.0;
    for (int y = top; y < kHeight; ++y) {
        for (int x = 0; x < stroke_width; ++x) {
            const double d = stroke_distance(x, y, 0, top, stroke_width, box_height);
            if (d > radius) continue;
            // A soft round brush: full in the middle, fading smoothly to nothing at its rim.
            const double s = d / radius;
            // Halfway to the rim, s = 0.5 gives 255 * 0.75 * 0.75 = 143.4, stored as 143.
            const double a = 255.0 * std::pow(1.0 - s * s, 2.0);
            set(chart, x, y, 0, 0, 0, a);
        }
        for (int x = stroke_width + kGap; x < kWidth; ++x) {
            double r, g, b;
            // The patch is 272 pixels wide and the offset stops at 271, so the hue stays below 1
            // and red does not come round again.
            hue_colour(double(x - stroke_width - kGap) / (kWidth - stroke_width - kGap), r, g, b);
            const double towards_white = double(y - top) / box_height * 0.8;
            set(chart, x, y, 255 * (r + (1 - r) * towards_white),
                255 * (g + (1 - g) * towards_white), 255 * (b + (1 - b) * towards_white), 255);
        }
    }
    return chart;
}

}  // namespace preview
