#include "render/contact_sheet.hpp"

#include <algorithm>
#include <cmath>
#include <map>

#include "files/output_file.hpp"
#include "formats/band_codec.hpp"
#include "formats/deflater.hpp"
#include "render/bilevel.hpp"

namespace preview {

int thumbnail_width(int page_width, int page_height, int height) {
    // Half the divisor is added to round to the nearest. A page of 4960 x 7016 at height 400 gives
    // (1984000 + 3508) / 7016 = 283. The page height must not be zero; a very narrow page still
    // gets one column.
    const long long w = (static_cast<long long>(page_width) * height + page_height / 2) / page_height;
    return int(std::max<long long>(1, w));
}

// Source pixel i covers [i * target, (i + 1) * target) and thumbnail pixel x covers
// [x * source, (x + 1) * source) of a line `source * target` long: the overlaps are whole
// numbers, and each thumbnail pixel's add up to `source`.
std::vector<Thumbnail::Span> Thumbnail::spans(int source, int target) {
    std::vector<Span> out(static_cast<std::size_t>(source));
    for (int i = 0; i < source; ++i) {
        // With source 3 and target 2, pixel 1 covers [2, 4) and the thumbnail's pixels cover [0,
        // 3) and [3, 6): first is 0 and the weights are 1 and 1. A source pixel's weights add up
        // to target.
        const long long a = static_cast<long long>(i) * target, b = a + target;
        Span& s = out[std::size_t(i)];
        s.first = int(a / source);
        for (long long x = s.first; x * source < b; ++x) {
            const long long lo = std::max(a, x * source), hi = std::min(b, (x + 1) * source);
            s.weights.push_back(std::uint32_t(hi - lo));
        }
    }
    return out;
}

Thumbnail::Thumbnail(int page_width, int page_height, int height)
    : page_width_(page_width),
      page_height_(page_height),
      width_(thumbnail_width(page_width, page_height, height)),
      height_(height),
      columns_(spans(page_width, width_)),
      rows_(spans(page_height, height_)),
      narrower_(width_ <= page_width),
      sums_(new std::atomic<std::uint64_t>[std::size_t(width_) * std::size_t(height_)]) {
    // Before C++20 a new array of atomics holds no defined values, so each sum is cleared before
    // the first add.
    for (std::size_t i = 0; i < std::size_t(width_) * std::size_t(height_); ++i) sums_[i] = 0;
    if (narrower_) {
        // The columns turned round: for each thumbnail column, the first and last page pixels that
        // touch it and their weights. The pixels between lie wholly inside, so each weighs width_.
        // From 5 pixels to 2, column 0 gets pixels 0 to 2 with weights 2, 2 and 1, which add up to
        // 5.
        runs_.assign(std::size_t(width_), Run{-1, -1, 0, 0});
        for (int i = 0; i < page_width; ++i) {
            const Span& c = columns_[std::size_t(i)];
            for (std::size_t k = 0; k < c.weights.size(); ++k) {
                if (c.weights[k] == 0) continue;
                Run& r = runs_[std::size_t(c.first) + k];
                // The first pixel is recorded once and the last is overwritten at each hit, so a
                // column touched by a single pixel ends with first equal to last.
                if (r.first < 0) r.first = i, r.first_weight = c.weights[k];
                r.last = i, r.last_weight = c.weights[k];
            }
        }
    }
}

void Thumbnail::add_rows(const std::uint8_t* bgra, int first_row, int rows) {
    if (rows <= 0) return;
    const Span& top = rows_[std::size_t(first_row)];
    const Span& bottom = rows_[std::size_t(first_row + rows - 1)];
    const int y0 = top.first;
    const int y1 = bottom.first + int(bottom.weights.size());  // past the last thumbnail row
    // The band is summed privately, so the shared atomics are touched once for each thumbnail
    // pixel it covers, not once for each page row.
    std::vector<std::uint64_t> band(std::size_t(y1 - y0) * std::size_t(width_), 0);
    std::vector<std::uint32_t> line(static_cast<std::size_t>(width_));
    std::vector<std::uint16_t> lum(static_cast<std::size_t>(page_width_));
    const std::uint32_t whole = std::uint32_t(width_);
    for (int r = 0; r < rows; ++r) {
        const std::uint8_t* p = bgra + std::size_t(r) * std::size_t(page_width_) * 4u;
        // Luminance over white. A row without transparency (nearly every row) in 16-bit steps,
        // which the compiler does several pixels at a time: the weighed sum stays below 65536.
        std::uint8_t alpha = 255;
        // The AND of the alphas is 255 only if every one of them is 255.
        for (int i = 0; i < page_width_; ++i) alpha &= p[std::size_t(i) * 4u + 3u];
        if (alpha == 255) {
            for (int i = 0; i < page_width_; ++i) {
                const std::uint8_t* q = p + std::size_t(i) * 4u;
                // The weights of bilevel_luminance() written out; the two must stay equal, or rows
                // with and without transparency would differ in tone.
                lum[std::size_t(i)] = std::uint16_t(std::uint16_t(77u * q[2]) + std::uint16_t(150u * q[1]) +
                                                    std::uint16_t(29u * q[0])) >> 8;
            }
        } else {
            for (int i = 0; i < page_width_; ++i) {
                const std::uint8_t* q = p + std::size_t(i) * 4u;
                const std::uint8_t px[3] = {over_white(q[0], q[3]), over_white(q[1], q[3]),
                                            over_white(q[2], q[3])};
                lum[std::size_t(i)] = std::uint16_t(bilevel_luminance(px));
            }
        }
        // The row across: each thumbnail column's weighted sum of luminance.
        std::fill(line.begin(), line.end(), 0u);
        if (narrower_) {
            for (int x = 0; x < width_; ++x) {
                const Run& run = runs_[std::size_t(x)];
                std::uint32_t inner = 0;
                for (int i = run.first + 1; i < run.last; ++i) inner += lum[std::size_t(i)];
                // The last pixel counts only when it is not also the first, which would add it
                // twice. A column's weights total the page's width, so the sum is at most 255
                // times that and fits 32 bits for pages up to some 16.8 million pixels wide.
                line[std::size_t(x)] = lum[std::size_t(run.first)] * run.first_weight + inner * whole +
                                       (run.last > run.first ? lum[std::size_t(run.last)] * run.last_weight : 0u);
            }
        } else {
            // A thumbnail wider than its page: one page pixel can spread over several columns, so
            // the sums are built from the pixel's side.
            for (int i = 0; i < page_width_; ++i) {
                const Span& s = columns_[std::size_t(i)];
                for (std::size_t k = 0; k < s.weights.size(); ++k)
                    line[std::size_t(s.first) + k] += lum[std::size_t(i)] * s.weights[k];
            }
        }
        const Span& v = rows_[std::size_t(first_row + r)];
        // A page row that straddles two thumbnail rows adds to both, in proportion to its overlap
        // with each.
        for (std::size_t k = 0; k < v.weights.size(); ++k) {
            std::uint64_t* out = band.data() + std::size_t(v.first - y0 + int(k)) * std::size_t(width_);
            for (int x = 0; x < width_; ++x) out[x] += std::uint64_t(line[std::size_t(x)]) * v.weights[k];
        }
    }
    // Rows shared with the neighbouring bands meet here; sums do not depend on the order.
    for (int y = y0; y < y1; ++y)
        for (int x = 0; x < width_; ++x)
            sums_[std::size_t(y) * std::size_t(width_) + std::size_t(x)].fetch_add(
                band[std::size_t(y - y0) * std::size_t(width_) + std::size_t(x)],
                std::memory_order_relaxed);
}

std::vector<std::uint8_t> Thumbnail::pixels() const {
    // The weights across total the page's width and those down its height, so the area is the
    // divisor that gives the mean: a white page sums to 255 * area and comes out as 255. This
    // holds only if each page row was added exactly once; a row left out counts as black.
    const std::uint64_t area = std::uint64_t(page_width_) * std::uint64_t(page_height_);
    std::vector<std::uint8_t> out(std::size_t(width_) * std::size_t(height_));
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = std::uint8_t((sums_[i].load() + area / 2) / area);
    return out;
}

SheetLayout sheet_layout(const std::vector<int>& widths, int height) {
    return sheet_layout(widths, std::vector<int>(widths.size(), height));
}

SheetLayout sheet_layout(const std::vector<int>& widths, const std::vector<int>& heights) {
    int height = 1;
    for (int h : heights) height = std::max(height, h);
    SheetLayout l;
    l.margin = kSheetMargin;
    l.across = int(std::min<std::size_t>(std::max<std::size_t>(widths.size(), 1), kSheetAcross));
    l.cell_width = 1;
    for (int w : widths) l.cell_width = std::max(l.cell_width, w);
    l.cell_height = height + kSheetLabel;
    const int down = int((widths.size() + std::size_t(l.across) - 1) / std::size_t(l.across));
    l.width = l.across * (l.cell_width + l.margin) + l.margin;
    l.height = std::max(1, down) * (l.cell_height + l.margin) + l.margin;
    for (std::size_t i = 0; i < widths.size(); ++i) {
        const int col = int(i % std::size_t(l.across)), row = int(i / std::size_t(l.across));
        const int x = l.margin + col * (l.cell_width + l.margin) + (l.cell_width - widths[i]) / 2;
        const int y = l.margin + row * (l.cell_height + l.margin) + height - heights[i];
        l.places.push_back({x, y, widths[i]});
    }
    return l;
}

std::vector<int> printed_heights(const std::vector<double>& heights_in, int height) {
    // Heights alike to a hundredth of a millimetre are the same.
    std::map<long, std::pair<std::size_t, std::size_t>> seen;  // count, first
    for (std::size_t i = 0; i < heights_in.size(); ++i)
        if (heights_in[i] > 0) {
            auto at = seen.emplace(std::lround(heights_in[i] * 2540), std::make_pair(std::size_t(0), i)).first;
            ++at->second.first;
        }
    double common = 0;
    std::size_t best = 0, first = heights_in.size();
    for (const auto& [key, v] : seen)
        if (v.first > best || (v.first == best && v.second < first)) {
            best = v.first, first = v.second;
            common = heights_in[v.second];
        }
    std::vector<int> out;
    for (double h : heights_in)
        out.push_back(h > 0 && common > 0 ? std::max(1, int(std::lround(height * h / common))) : height);
    return out;
}

namespace {

struct Glyph {
    char c;
    std::uint8_t rows[5];
};
constexpr Glyph kFont[] = {
    {' ', {0, 0, 0, 0, 0}}, {'.', {0, 0, 0, 0, 2}}, {'_', {0, 0, 0, 0, 7}}, {'-', {0, 0, 7, 0, 0}},
    {'0', {7, 5, 5, 5, 7}}, {'1', {2, 6, 2, 2, 7}}, {'2', {7, 1, 7, 4, 7}}, {'3', {7, 1, 7, 1, 7}},
    {'4', {5, 5, 7, 1, 1}}, {'5', {7, 4, 7, 1, 7}}, {'6', {7, 4, 7, 5, 7}}, {'7', {7, 1, 1, 1, 1}},
    {'8', {7, 5, 7, 5, 7}}, {'9', {7, 5, 7, 1, 7}},
    {'A', {2, 5, 7, 5, 5}}, {'B', {6, 5, 6, 5, 6}}, {'C', {3, 4, 4, 4, 3}}, {'D', {6, 5, 5, 5, 6}},
    {'E', {7, 4, 6, 4, 7}}, {'F', {7, 4, 6, 4, 4}}, {'G', {3, 4, 5, 5, 3}}, {'H', {5, 5, 7, 5, 5}},
    {'I', {7, 2, 2, 2, 7}}, {'J', {1, 1, 1, 5, 2}}, {'K', {5, 5, 6, 5, 5}}, {'L', {4, 4, 4, 4, 7}},
    {'M', {5, 7, 7, 5, 5}}, {'N', {6, 5, 5, 5, 5}}, {'O', {2, 5, 5, 5, 2}}, {'P', {6, 5, 6, 4, 4}},
    {'Q', {2, 5, 5, 6, 3}}, {'R', {6, 5, 6, 5, 5}}, {'S', {3, 4, 2, 1, 6}}, {'T', {7, 2, 2, 2, 2}},
    {'U', {5, 5, 5, 5, 7}}, {'V', {5, 5, 5, 5, 2}}, {'W', {5, 5, 7, 7, 5}}, {'X', {5, 5, 2, 5, 5}},
    {'Y', {5, 5, 2, 2, 2}}, {'Z', {7, 1, 2, 4, 7}},
    {'a', {0, 6, 3, 5, 7}}, {'b', {4, 6, 5, 5, 6}}, {'c', {0, 3, 4, 4, 3}}, {'d', {1, 3, 5, 5, 3}},
    {'e', {0, 2, 5, 6, 3}}, {'f', {3, 4, 6, 4, 4}}, {'g', {3, 5, 3, 1, 6}}, {'h', {4, 6, 5, 5, 5}},
    {'i', {2, 0, 2, 2, 2}}, {'j', {1, 0, 1, 5, 2}}, {'k', {4, 5, 6, 6, 5}}, {'l', {6, 2, 2, 2, 3}},
    {'m', {0, 6, 7, 7, 5}}, {'n', {0, 6, 5, 5, 5}}, {'o', {0, 2, 5, 5, 2}}, {'p', {0, 6, 5, 6, 4}},
    {'q', {0, 3, 5, 3, 1}}, {'r', {0, 5, 6, 4, 4}}, {'s', {0, 3, 6, 3, 6}}, {'t', {2, 7, 2, 2, 3}},
    {'u', {0, 5, 5, 5, 3}}, {'v', {0, 5, 5, 5, 2}}, {'w', {0, 5, 5, 7, 7}}, {'x', {0, 5, 2, 2, 5}},
    {'y', {0, 5, 3, 1, 6}}, {'z', {0, 7, 3, 6, 7}},
};
constexpr std::uint8_t kUnknownGlyph[5] = {0, 7, 7, 7, 0};

// Digits 3 x 5, a row a byte (bit 2 the left column), drawn 3 pixels a dot.
constexpr std::uint8_t kDigits[10][5] = {
    {7, 5, 5, 5, 7}, {2, 6, 2, 2, 7}, {7, 1, 7, 4, 7}, {7, 1, 7, 1, 7}, {5, 5, 7, 1, 1},
    {7, 4, 7, 1, 7}, {7, 4, 7, 5, 7}, {7, 1, 1, 1, 1}, {7, 5, 7, 5, 7}, {7, 5, 7, 1, 7},
};
constexpr int kDot = 3;
// Three dots of digit and one of gap.
constexpr int kDigitAdvance = 4 * kDot;

// Points outside the sheet are dropped, so the drawing code need not clip.
void set(std::uint8_t* pixels, int width, int height, int x, int y, std::uint8_t v) {
    if (x >= 0 && y >= 0 && x < width && y < height) pixels[std::size_t(y) * std::size_t(width) + std::size_t(x)] = v;
}

// A box with both diagonals: the page that is not there.
void draw_crossed_box(std::uint8_t* pixels, int width, int height, int x0, int y0, int w, int h) {
    for (int t = 0; t < 2; ++t) {
        for (int x = x0; x < x0 + w; ++x) {
            set(pixels, width, height, x, y0 + t, 0);
            set(pixels, width, height, x, y0 + h - 1 - t, 0);
        }
        for (int y = y0; y < y0 + h; ++y) {
            set(pixels, width, height, x0 + t, y, 0);
            set(pixels, width, height, x0 + w - 1 - t, y, 0);
        }
    }
    // One step for each pixel of the longer side keeps the diagonals free of gaps. In a box of 100
    // x 200, dy passes through every row while dx repeats values.
    const int steps = std::max(w, h);
    for (int s = 0; s < steps; ++s) {
        const int dx = int(static_cast<long long>(s) * (w - 1) / std::max(1, steps - 1));
        const int dy = int(static_cast<long long>(s) * (h - 1) / std::max(1, steps - 1));
        // The second pixel thickens the line sideways; at the last step it falls one pixel outside
        // the box.
        for (int t = 0; t < 2; ++t) {
            set(pixels, width, height, x0 + dx + t, y0 + dy, 0);
            set(pixels, width, height, x0 + w - 1 - dx - t, y0 + dy, 0);
        }
    }
}

}  // namespace

const std::uint8_t* glyph(char c) {
    for (const Glyph& g : kFont)
        if (g.c == c) return g.rows;
    return kUnknownGlyph;
}

std::string fit_label(const std::string& text, int width) {
    const auto span = [](std::size_t n) { return int(n) * kLabelAdvance - kLabelDot; };
    if (span(text.size()) <= width) return text;
    std::size_t keep = text.size();
    while (keep > 0 && span(keep + 3) > width) --keep;
    return text.substr(0, keep) + "...";
}

void draw_label(std::uint8_t* pixels, int width, int height, int centre, int top,
                const std::string& text, int label_width) {
    const std::string shown = fit_label(text, label_width);
    const int span = int(shown.size()) * kLabelAdvance - kLabelDot;
    int x = centre - span / 2;
    for (char c : shown) {
        const std::uint8_t* rows = glyph(c);
        for (int r = 0; r < 5; ++r)
            for (int col = 0; col < 3; ++col)
                if (rows[r] & (4 >> col))
                    for (int dy = 0; dy < kLabelDot; ++dy)
                        for (int dx = 0; dx < kLabelDot; ++dx)
                            set(pixels, width, height, x + col * kLabelDot + dx, top + r * kLabelDot + dy, 0);
        x += kLabelAdvance;
    }
}

void draw_number(std::uint8_t* pixels, int width, int height, int centre, int top, int number) {
    const std::string digits = std::to_string(number);
    // The gap after the last digit is not counted: two digits span 2 * 12 - 3 = 21 pixels. The
    // number must not be negative, as a minus sign has no glyph.
    const int span = int(digits.size()) * kDigitAdvance - kDot;
    int x = centre - span / 2;
    for (char c : digits) {
        const auto& glyph = kDigits[c - '0'];
        for (int r = 0; r < 5; ++r)
            for (int col = 0; col < 3; ++col)
                if (glyph[r] & (4 >> col))
                    for (int dy = 0; dy < kDot; ++dy)
                        for (int dx = 0; dx < kDot; ++dx)
                            set(pixels, width, height, x + col * kDot + dx, top + r * kDot + dy, 0);
        x += kDigitAdvance;
    }
}

ContactSheet::ContactSheet(std::size_t pages, int thumbnail_height)
    : height_(thumbnail_height), pages_(pages) {}

void ContactSheet::set_pages(std::vector<std::string> labels, std::vector<int> heights) {
    std::lock_guard<std::mutex> lock(m_);
    for (std::size_t i = 0; i < pages_.size(); ++i) {
        if (i < labels.size()) pages_[i].label = std::move(labels[i]);
        if (i < heights.size()) pages_[i].height = heights[i];
    }
}

void ContactSheet::mark(const std::vector<std::size_t>& pages) {
    std::lock_guard<std::mutex> lock(m_);
    for (std::size_t i : pages)
        if (i < pages_.size()) pages_[i].marked = true;
}

Thumbnail* ContactSheet::begin_page(std::size_t index, int width, int height) {
    int rows = height_;
    {
        std::lock_guard<std::mutex> lock(m_);
        if (pages_.at(index).height > 0) rows = pages_[index].height;
    }
    auto t = std::make_unique<Thumbnail>(width, height, rows);
    std::lock_guard<std::mutex> lock(m_);
    Entry& e = pages_.at(index);
    e.thumbnail = std::move(t);
    e.width = e.thumbnail->width();
    e.done = false;
    return e.thumbnail.get();
}

void ContactSheet::page_done(std::size_t index) {
    std::lock_guard<std::mutex> lock(m_);
    Entry& e = pages_.at(index);
    // Without a begin_page() there is nothing to average, and the entry is left as it was.
    if (!e.thumbnail) return;
    e.pixels = e.thumbnail->pixels();
    e.thumbnail.reset();
    e.done = true;
}

void ContactSheet::page_failed(std::size_t index) {
    std::lock_guard<std::mutex> lock(m_);
    Entry& e = pages_.at(index);
    // The width stays, which gives the crossed box the size this page's thumbnail would have had.
    e.thumbnail.reset();
    e.pixels.clear();
    e.done = false;
}

ThumbnailShare ContactSheet::share(std::size_t index) const {
    std::lock_guard<std::mutex> lock(m_);
    const Entry& e = pages_.at(index);
    ThumbnailShare s;
    s.width = e.width;
    s.done = e.done;
    if (e.done) s.pixels = e.pixels;
    return s;
}

bool ContactSheet::adopt(std::size_t index, ThumbnailShare share) {
    std::lock_guard<std::mutex> lock(m_);
    Entry& e = pages_.at(index);
    const int rows = e.height > 0 ? e.height : height_;
    if (share.width < 0) return false;
    if (share.done ? share.width == 0 ||
                         share.pixels.size() != std::size_t(share.width) * std::size_t(rows)
                   : !share.pixels.empty())
        return false;
    e.thumbnail.reset();
    e.width = share.width;
    e.done = share.done;
    e.pixels = std::move(share.pixels);
    return true;
}

bool ContactSheet::write(OutputFile& out, std::string& error) {
    std::lock_guard<std::mutex> lock(m_);
    // A failed page's box: its own thumbnail's size where it got that far, else an A-series
    // page's.
    const int box_width = std::max(1, int(std::lround(height_ / std::sqrt(2.0))));
    std::vector<int> widths, heights;
    for (const Entry& e : pages_) {
        const int h = e.height > 0 ? e.height : height_;
        heights.push_back(h);
        widths.push_back(e.width > 0 ? e.width : std::max(1, int(std::lround(box_width * double(h) / height_))));
    }
    const SheetLayout l = sheet_layout(widths, heights);
    std::vector<std::uint8_t> sheet(std::size_t(l.width) * std::size_t(l.height), kSheetPaper);
    for (std::size_t i = 0; i < pages_.size(); ++i) {
        const SheetLayout::Place& p = l.places[i];
        const Entry& e = pages_[i];
        const int h = heights[i];
        if (e.done) {
            for (int y = 0; y < h; ++y)
                std::copy_n(e.pixels.data() + std::size_t(y) * std::size_t(p.width), p.width,
                            sheet.data() + std::size_t(p.y + y) * std::size_t(l.width) + std::size_t(p.x));
        } else {
            draw_crossed_box(sheet.data(), l.width, l.height, p.x, p.y, p.width, h);
        }
        if (e.marked)
            for (int t = 0; t < 2; ++t) {
                const int x0 = p.x - kFrame + t, y0 = p.y - kFrame + t;
                const int x1 = p.x + p.width + kFrame - 1 - t, y1 = p.y + h + kFrame - 1 - t;
                for (int x = x0; x <= x1; ++x) set(sheet.data(), l.width, l.height, x, y0, 0), set(sheet.data(), l.width, l.height, x, y1, 0);
                for (int y = y0; y <= y1; ++y) set(sheet.data(), l.width, l.height, x0, y, 0), set(sheet.data(), l.width, l.height, x1, y, 0);
            }
        const int centre = p.x + p.width / 2;
        if (e.label.empty())
            draw_number(sheet.data(), l.width, l.height, centre, p.y + h + (kSheetLabel - 5 * kDot) / 2, int(i + 1));
        else
            draw_label(sheet.data(), l.width, l.height, centre, p.y + h + (kSheetLabel - 5 * kLabelDot) / 2,
                       e.label, l.cell_width + l.margin - 2);
    }

    PageLayout page;
    page.width = l.width;
    page.height = l.height;
    page.resolution = {96, 96};
    const std::unique_ptr<BandCodec> codec = make_png_codec(page.width);
    const std::unique_ptr<FileAssembler> png = make_png_assembler(out, page);
    if (!png->begin(PixelForm::grey, error)) return false;
    Deflater deflater;
    std::vector<std::uint8_t> bgra(std::size_t(l.width) * 4u * 64u);
    for (int y = 0; y < l.height; y += 64) {
        const int rows = std::min(64, l.height - y);
        for (std::size_t i = 0; i < std::size_t(l.width) * std::size_t(rows); ++i) {
            const std::uint8_t v = sheet[std::size_t(y) * std::size_t(l.width) + i];
            bgra[i * 4] = bgra[i * 4 + 1] = bgra[i * 4 + 2] = v;
            bgra[i * 4 + 3] = 255;
        }
        EncodedBand band;
        codec->encode(deflater, PixelForm::grey, Band{bgra.data(), nullptr, rows}, band);
        if (!png->add(band, rows, error)) return false;
    }
    return png->finish(error);
}

}  // namespace preview
