// A format's two halves: its band codec turns a band of the result into encoded bytes (on
// several threads at once) and back (to widen a band kept in a narrower form); its file
// assembler puts the encoded bands into the file in order (begin, add each band, finish). The
// scheduler (render/pipeline.cpp) knows nothing else about formats: output_format.hpp gives
// each format's record, with the makers of both halves.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "files/memory_budget.hpp"
#include "formats/deflater.hpp"
#include "formats/pixel_form.hpp"
#include "formats/picture.hpp"

namespace preview {

class ByteSink;
class OutputFile;

// A band of the result, up to 64 rows.
struct Band {
    const std::uint8_t* bgra = nullptr;    // B, G, R, A rows, `width * 4` bytes each
    const std::uint8_t* packed = nullptr;  // the same rows as bits (1 = white), bilevel only
    int rows = 0;
};

struct PageLayout {
    int width = 0;
    int height = 0;
    Resolution resolution;
    TiffCompression compression = TiffCompression::automatic;  // TIFF only
    // What the writer's libraries may allocate (--max-memory).
    std::size_t memory_budget = kDefaultMemoryBudget;
};

class BandCodec {
   public:
    virtual ~BandCodec() = default;

    // Encodes `band` in `form` into `out`. Called on several threads at once, each with a
    // deflater of its own; touches nothing else. The bilevel form needs `band.packed`, the
    // others `band.bgra`.
    virtual void encode(Deflater& deflater, PixelForm form, const Band& band,
                        EncodedBand& out) const = 0;
    // Back from `encode` to `rows` rows of B, G, R, A (to widen a band kept in a narrower
    // form). Returns false if the bytes are not what `encode` made.
    virtual bool decode(PixelForm form, const EncodedBand& band, int rows,
                        std::uint8_t* bgra) const = 0;
    // What `encode` makes of a band in `form`, as a name: two codecs that give the same name
    // for a form make the same bytes of every band in it, so a page going to two files is
    // encoded once for both.
    virtual std::string encoding(PixelForm form) const = 0;
};

class FileAssembler {
   public:
    virtual ~FileAssembler() = default;

    // On the writing thread: the file's start, the bands in order (all encoded in `form` by
    // the format's codec), its end. `note` after begin: a word for the user about the choice
    // made, if any.
    virtual bool begin(PixelForm form, std::string& error) = 0;
    virtual bool add(const EncodedBand& band, int rows, std::string& error) = 0;
    virtual bool finish(std::string& error) = 0;
    virtual std::string note() const { return std::string(); }
};

// PNG: the band coding alone serves the PDF's pages and the web page's download too.
std::unique_ptr<BandCodec> make_png_codec(int width);
std::unique_ptr<FileAssembler> make_png_assembler(ByteSink& out, const PageLayout& page);
std::unique_ptr<BandCodec> make_tiff_codec(const PageLayout& page);
std::unique_ptr<FileAssembler> make_tiff_assembler(OutputFile& out, const PageLayout& page);

// A 1-bit band as the formats that code it on the writing thread keep it (libtiff's Group 4
// coder): its packed rows as they are; and back.
void keep_packed_rows(const Band& band, int width, EncodedBand& out);
bool unpack_kept_rows(const EncodedBand& band, int width, int rows, std::uint8_t* bgra);
// The name of that encoding (BandCodec::encoding).
extern const char* const kPackedRows;

// Filters shared by the formats, over the samples of one row (`bpp` bytes per pixel): each
// sample less the one a pixel to its left (PNG's "Sub", TIFF's horizontal predictor).
void difference_from_left(const std::uint8_t* samples, std::size_t size, int bpp,
                          std::uint8_t* out);
void undo_difference_from_left(std::uint8_t* samples, std::size_t size, int bpp);

}  // namespace preview
