// --contact-sheet: one grey picture of the whole book, for looking at it at a glance. Each
// page's thumbnail is built while the page's bands stream through (no second read), every
// thumbnail pixel the exact area average of the luminance of the page over white beneath it,
// so that the halftone's dots read back as the tone they print as. The thumbnails stand
// several across, each drawn at its printed size against the book's most common page (an A5
// page among B5 ones stands smaller), each with its page's name under it; a page that failed
// is a crossed box, a page the preflight names is framed.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace preview {

class OutputFile;

constexpr int kDefaultThumbnailHeight = 256;

// A thumbnail `height` rows high of a page `page_width` x `page_height`, as wide as keeps the
// page's proportions (at least 1).
int thumbnail_width(int page_width, int page_height, int height);

class Thumbnail {
   public:
    Thumbnail(int page_width, int page_height, int height);
    int width() const { return width_; }
    int height() const { return height_; }

    // From any thread, each row of the page once: `rows` rows of B, G, R, A from `first_row`.
    void add_rows(const std::uint8_t* bgra, int first_row, int rows);
    // Once every row is in: the thumbnail's grey pixels, row by row.
    std::vector<std::uint8_t> pixels() const;

   private:
    // A source column's share of the thumbnail's columns: the first column, and the weight of
    // it in each thumbnail column from there.
    struct Span {
        int first;
        std::vector<std::uint32_t> weights;
    };
    static std::vector<Span> spans(int source, int target);

    int page_width_, page_height_, width_, height_;
    std::vector<Span> columns_, rows_;
    // Where the thumbnail is narrower than the page (nearly always), each of its columns is a
    // run of page pixels: the first and last ones with their weights, those between whole.
    bool narrower_;
    struct Run {
        std::int32_t first, last;
        std::uint32_t first_weight, last_weight;
    };
    std::vector<Run> runs_;
    std::unique_ptr<std::atomic<std::uint64_t>[]> sums_;  // weighted luminance, per pixel
};

// Where the thumbnails go on the sheet.
struct SheetLayout {
    int width = 0, height = 0;
    int across = 0;
    int cell_width = 0, cell_height = 0;
    int margin = 0;
    // The top left corner of page i's thumbnail (or box), `width` wide.
    struct Place {
        int x, y, width;
    };
    std::vector<Place> places;
};
constexpr int kSheetAcross = 6;
constexpr int kSheetMargin = 12;
constexpr int kSheetLabel = 24;         // rows under each thumbnail for its number
constexpr std::uint8_t kSheetPaper = 160;  // the sheet's own grey, so that white pages show
SheetLayout sheet_layout(const std::vector<int>& thumbnail_widths, int height);
// Thumbnails of their own heights, each standing on its cell's label (the tallest sets the
// cells' height): `places[i].y` is where thumbnail i's top row goes.
SheetLayout sheet_layout(const std::vector<int>& thumbnail_widths, const std::vector<int>& heights);

// The thumbnails' heights for pages `heights_in` inches high (0: not known), `height` rows for
// the most common page (of two equally common, the first met) and the rest in proportion.
std::vector<int> printed_heights(const std::vector<double>& heights_in, int height);

// The built-in font: 3 x 5 dots a glyph, a row a byte (bit 2 the left column), for letters,
// digits, space, '.', '_' and '-' (any other character a small block); drawn kLabelDot pixels
// a dot, kLabelAdvance pixels from one glyph to the next.
const std::uint8_t* glyph(char c);
constexpr int kLabelDot = 2;
constexpr int kLabelAdvance = 4 * kLabelDot;
constexpr int kFrame = 4;  // the preflight's frame: 2 pixels wide, 4 pixels out from the thumbnail
// `text` as it fits in `width` pixels: whole, or cut with "..." at its end.
std::string fit_label(const std::string& text, int width);
// `text` (fitted to `width`) centred on column `centre` from row `top`, in black.
void draw_label(std::uint8_t* pixels, int width, int height, int centre, int top,
                const std::string& text, int label_width);

// A page's thumbnail as a page rendered apart hands it to the book: how wide it is (0: the
// page never began), and once the page is done its grey pixels, row by row.
struct ThumbnailShare {
    int width = 0;
    bool done = false;
    std::vector<std::uint8_t> pixels;
};

class ContactSheet {
   public:
    ContactSheet(std::size_t pages, int thumbnail_height);

    // From any thread: page `index` (from 0) begins, `width` x `height`; its bands go into the
    // thumbnail returned.
    Thumbnail* begin_page(std::size_t index, int width, int height);
    void page_done(std::size_t index);
    void page_failed(std::size_t index);
    // Before the first page: each page's label and thumbnail height (by default its number
    // and the sheet's height).
    void set_pages(std::vector<std::string> labels, std::vector<int> heights);
    // Before the sheet is written: the pages the preflight names.
    void mark(const std::vector<std::size_t>& pages);

    // Page `index`'s thumbnail, out of this sheet and into another's.
    ThumbnailShare share(std::size_t index) const;
    // False when the share is not a thumbnail of this sheet's page `index` (its pixels not the
    // rows of its height).
    bool adopt(std::size_t index, ThumbnailShare share);

    // The sheet, as a grey PNG at 96 dpi.
    bool write(OutputFile& out, std::string& error);

   private:
    // A page's thumbnail while it is built; once the page is done only its pixels are kept,
    // so that a long book costs a few kilobytes a page.
    struct Entry {
        std::unique_ptr<Thumbnail> thumbnail;
        int width = 0;  // 0: never begun
        std::vector<std::uint8_t> pixels;
        bool done = false;
        std::string label;
        int height = 0;
        bool marked = false;
    };
    mutable std::mutex m_;
    int height_;
    std::vector<Entry> pages_;
};

// Draws `number` in the built-in digit font, centred on column `centre`, from row `top`, in
// black, into the grey picture `pixels` (`width` x `height`).
void draw_number(std::uint8_t* pixels, int width, int height, int centre, int top, int number);

}  // namespace preview
