// Pictures as the tool streams them: read a band of rows at a time, as 8-bit blue, green, red,
// alpha (the plug-in's colour order, so that tiles are packed with row copies).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "files/memory_budget.hpp"
#include "formats/reasons.hpp"

namespace preview {

// The largest side the tool accepts; a header claiming more is refused before anything is
// allocated for it.
constexpr std::uint32_t kMaxSide = 65536;

struct Resolution {
    double x_dpi = 0;  // 0: the file says nothing
    double y_dpi = 0;
    bool known() const { return x_dpi > 0 && y_dpi > 0; }
};

class PictureReader {
   public:
    virtual ~PictureReader() = default;
    int width() const { return width_; }
    int height() const { return height_; }
    Resolution resolution() const { return resolution_; }

    // The next `rows` rows, each `width() * 4` bytes of B, G, R, A at `row_bytes` apart.
    // Returns false with the reason in `error` (a truncated file says how far it got).
    virtual bool read_rows(std::uint8_t* bgra, int rows, std::size_t row_bytes,
                           std::string& error) = 0;
    // After the last row: whatever follows the picture data. `warning` for harmless oddities.
    virtual bool finish(std::string& error, std::string& warning) = 0;
    // A word about the file found on opening it (which of its pages is used); empty if none.
    const std::string& warning() const { return warning_; }
    void set_warning(std::string warning) { warning_ = std::move(warning); }
    // How the rows handed out stand, numbered as EXIF and TIFF number orientations: 1 upright,
    // 2 to 8 turned or mirrored. Readers say what the file says; open_picture stands every
    // picture upright before handing it on, so that its users only ever see 1.
    int orientation() const { return stored_as_; }
    // How the file stored the picture, before open_picture stood it upright (1 to 8).
    int stored_orientation() const { return stored_from_ ? stored_from_ : stored_as_; }
    void set_stored_orientation(int orientation) { stored_from_ = orientation; }

   protected:
    int width_ = 0;
    int height_ = 0;
    Resolution resolution_;
    std::string warning_;
    int stored_as_ = 1;
    int stored_from_ = 0;  // 0: as orientation() says
};

// The readers' shared words: "is WxH pixels; this tool takes 1 to 65536 on a side", and
// "truncated: the file ends after R of its H rows (B bytes, the header claims WxH pixels)",
// where `rows_read` < 0 says `unfinished` in place of the rows (Reason::truncatedLastPass,
// "before the last pass of its rows"), and a height of 0 that the file ends in its header.
std::string side_refusal(unsigned long long width, unsigned long long height);
std::string truncated_text(int rows_read, int width, int height, unsigned long long bytes,
                           Reason unfinished);

// How a file is to be read.
struct ReadOptions {
    // From 1: which page of a TIFF that has several; 0 takes the first.
    int page = 0;
    // What the file's claims may make its reader allocate (--max-memory).
    std::size_t memory_budget = kDefaultMemoryBudget;
};

class Source;

// Opens a PNG, TIFF or JPEG file ("-" is standard input) and reads its header. The kind is
// found from the file's first bytes, not its name, each format's record saying whether they are
// its own (formats/loaders.hpp). A file of one page (every PNG and JPEG) is used as it is,
// whichever page is asked for, with a warning. A picture stored turned or mirrored comes
// upright.
std::unique_ptr<PictureReader> open_picture(const std::string& path, std::string& error,
                                            const ReadOptions& options = {});
// The same from `source` (formats/source.hpp: a file, a stream or bytes in memory), which the
// reader owns from here on; nothing may have been read from it in order yet.
std::unique_ptr<PictureReader> open_picture(std::unique_ptr<Source> source, std::string& error,
                                            const ReadOptions& options = {});
// The warning for a file of one page when `page` asks for another.
std::string one_page(int page);

// A picture held in memory as R, G, B, A rows (the chart), or one colour everywhere.
std::unique_ptr<PictureReader> picture_from_rgba(int width, int height,
                                                 std::vector<std::uint8_t> rgba);
std::unique_ptr<PictureReader> uniform_picture(int width, int height, std::uint32_t bgra);

}  // namespace preview
