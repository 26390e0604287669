// The TIFF reader's shared core: the page as its tags lay it out, the words of a refusal, the
// conversion of stored samples into B, G, R, A, and the judgement of JPEG data that every decode
// path takes. Each decode path lives in a file of its own and hands out rows through
// `TiffRows`: top-down strips a scanline at a time (tiff_scanlines.cpp), big Deflate strips
// inflated here (tiff_inflate.cpp), bottom-up strips (tiff_bottom_up.cpp), and libtiff's RGBA
// reader for every other layout (tiff_rgba.cpp), whose CCITT strips are judged by the rows
// they decode (tiff_fax.cpp) and whose old-style JPEG stream is checked first (tiff_ojpeg.cpp).
#pragma once

#include <tiffio.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "formats/reasons.hpp"
#include "formats/tiff_client.hpp"

namespace preview {

// The page being read, as every decode path sees it. The reader owns `tif` and what `io`
// reads from.
struct TiffPage {
    TIFF* tif = nullptr;
    const TiffIo* io = nullptr;
    int width = 0, height = 0;
    std::size_t budget = 0;  // --max-memory
    std::uint16_t compression = COMPRESSION_NONE;
    // Orientations 2 to 4, turned while reading (see read_orientation in tiff_reader.cpp).
    int orientation = ORIENTATION_TOPLEFT;
    bool flip_x = false, flip_y = false;

    // "damaged or truncated TIFF at row R of H (WHY)", in libtiff's words; the same in the
    // words of one of the list's entries for it (Reason::tiffCutGroup3...), its row and height
    // filled in and `more` with them.
    std::string cut_at(int row, const std::string& why) const;
    std::string cut_at(int row, Reason reason, std::initializer_list<ReasonField> more = {}) const;
    // libtiff's first error since the last, in those words at `row` ("cannot read" when it
    // said nothing); its refusal of an allocation over the budget in the budget's words instead.
    std::string failure(int row) const;
    bool tiled() const { return TIFFIsTiled(tif) != 0; }
    // Up to `n` bytes of the file from `offset`, fewer only where it ends: how many, or -1 with
    // errno. The decode paths read the file's bytes themselves through here alone.
    long read_at(void* into, std::size_t n, std::uint64_t offset) const;
    // The strip or tile `index` (counted from 0), or with `last` > 0 the band of the strips or
    // tiles of rows `first` to `last` (counted from 1), for the words of a JPEG judgement.
    struct Piece {
        std::uint32_t index = 0;
        int first = 0, last = 0;
    };

    // New-style or old-style JPEG.
    bool is_jpeg() const {
        return compression == COMPRESSION_JPEG || compression == COMPRESSION_OJPEG;
    }
    // Whether `count` bytes of JPEG data from `offset` end with the end-of-image marker, zeros
    // after it allowed.
    bool ends_with_eoi(std::uint64_t offset, std::uint64_t count) const;
    // A JPEG strip or tile ends with its end marker; data that stops short of it broke off,
    // whatever libjpeg makes of the missing rows.
    bool jpeg_data_whole(std::uint32_t index, int first_row, std::string& error) const;
    // Call before JPEG data is decoded, and `jpeg_said_nothing` after: libjpeg's word of damage
    // (corrupt data, its end before the rows) fails the page, as it fails a JPEG file, in the
    // JPEG reader's words for the same fault. `where` is the strip or tile.
    static void listen_to_jpeg();
    bool jpeg_said_nothing(int row, Piece where, std::string& error) const;
};

// Stored samples of 8 or 16 bits (16 in the machine's order), grey or RGB, perhaps with alpha.
struct SampleForm {
    int bits = 8, samples = 1, colours = 1;
    bool alpha = false, associated = false;
};

// One stored row of `width` pixels into B, G, R, A: 16-bit samples become 8 bits as libtiff's
// RGBA reader makes them (grey by its high byte, colour and alpha rounded), premultiplied colour
// is divided by its alpha, and `flip_x` reads the row from its right end.
void samples_to_bgra(const SampleForm& form, const std::uint8_t* line, int width, bool flip_x,
                     std::uint8_t* out);

std::uint8_t unpremultiply(std::uint32_t c, std::uint32_t a);

// A decode path: the page's rows from the top, each `width` pixels of B, G, R, A.
class TiffRows {
   public:
    virtual ~TiffRows() = default;
    virtual bool next_row(std::uint8_t* out, std::string& error) = 0;
};

// The decode paths, each set up for `page`; nullptr with the reason in `error`. The page must
// outlive them.
// Strips of 8- or 16-bit samples read from the top a scanline at a time.
std::unique_ptr<TiffRows> scanline_rows(const TiffPage& page, const SampleForm& form,
                                        std::size_t line_bytes);
// The same when a Deflate strip is too big for libtiff to hold its compressed bytes: nullptr
// when the page's strips are not such (nor `error` set).
std::unique_ptr<TiffRows> inflated_rows(const TiffPage& page, const SampleForm& form,
                                        std::size_t line_bytes);
// Strips stored bottom-up, read from the last, one held at a time within the budget.
std::unique_ptr<TiffRows> bottom_up_rows(const TiffPage& page, const SampleForm& form,
                                         std::size_t line_bytes, std::string& error);
// Old-style JPEG's stream, where it holds every strip, whole and undamaged (tiff_ojpeg.cpp).
bool ojpeg_stream_whole(const TiffPage& page, std::string& error);
// Every other layout, through libtiff's RGBA reader.
std::unique_ptr<TiffRows> rgba_rows(const TiffPage& page, std::uint16_t bits,
                                    std::uint16_t photometric, std::uint16_t samples,
                                    std::string& error);

}  // namespace preview
