// One output format: how a band of the result is encoded, and how the encoded bands are put
// into the file in order. The scheduler (pipeline.cpp) knows nothing else about formats; a new
// format is one new file with one of these and its maker.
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

class BandWriter {
   public:
    virtual ~BandWriter() = default;

    // Encodes `band` in `form` into `out`. Called on several threads at once, each with a
    // deflater of its own; touches nothing else. The bilevel form needs `band.packed`, the
    // others `band.bgra`.
    virtual void encode(Deflater& deflater, PixelForm form, const Band& band,
                        EncodedBand& out) const = 0;
    // Back from `encode` to `rows` rows of B, G, R, A (to widen a band kept in a narrower
    // form). Returns false if the bytes are not what `encode` made.
    virtual bool decode(PixelForm form, const EncodedBand& band, int rows,
                        std::uint8_t* bgra) const = 0;

    // On the writing thread: the file's start, the bands in order (all encoded in `form`),
    // its end. `note` after begin: a word for the user about the choice made, if any.
    virtual bool begin(PixelForm form, std::string& error) = 0;
    virtual bool add(const EncodedBand& band, int rows, std::string& error) = 0;
    virtual bool finish(std::string& error) = 0;
    virtual std::string note() const { return std::string(); }
};

std::unique_ptr<BandWriter> make_png_writer(ByteSink& out, const PageLayout& page);
std::unique_ptr<BandWriter> make_tiff_writer(OutputFile& out, const PageLayout& page);

// A 1-bit band as the writers that code it themselves keep it (libtiff's Group 4 coder): its
// packed rows as they are.
void keep_packed_rows(const Band& band, int width, EncodedBand& out);

// Filters shared by the formats, over the samples of one row (`bpp` bytes per pixel): each
// sample less the one a pixel to its left (PNG's "Sub", TIFF's horizontal predictor).
void difference_from_left(const std::uint8_t* samples, std::size_t size, int bpp,
                          std::uint8_t* out);
void undo_difference_from_left(std::uint8_t* samples, std::size_t size, int bpp);

}  // namespace preview
