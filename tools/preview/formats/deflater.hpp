// Deflating pieces of a picture on several threads: each band of rows is compressed on its own
// and the pieces are joined into one stream (PNG) or kept as strips (TIFF).
//
// How hard each band is worked at is the effort's choice (--effort):
// - fast: every band at the quick level: ISA-L's level 1 where the build has ISA-L (DOTW_ISAL,
//   the default), zlib's level 1 without it; rows filtered Up (Sub for a band's first row).
// - standard: rows filtered Paeth (a band's first row None or Sub, whichever weighs less), and
//   each band at a level chosen from what it holds: a band whose filtered bytes are mostly one
//   value (paper, flat tone, line art, smooth fields) gets zlib's level 5 with memLevel 6 (a
//   TIFF strip, whose rows are not filtered, level 6), whose lazy matching finds the long
//   matches there (on such pages a third to a half of the quick level's bytes; ISA-L's level 3
//   keeps most of them, so it is not used; for PNG, zlib's level 6 and memLevel 8 save a few
//   per cent more at about a tenth more time); a band of noise gets the quick level, which
//   level 5 shrinks by a few per cent at several times the cost.
// - small: a filter chosen for each row, zlib's level 9 for the thorough bands and level 6 for
//   the others.
// The choice is made from the band's bytes alone, never from what a compressor made of them,
// so builds with and without ISA-L choose alike (and the zlib-only builds write the same
// bytes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace preview {

struct EncodedBand {
    std::vector<std::uint8_t> bytes;
    std::uint32_t adler = 1;   // of the uncompressed bytes, for joining pieces of one stream
    std::size_t raw_size = 0;  // uncompressed bytes
};

enum class Effort { fast, standard, small };

// True when `bytes` (a band, as it will be deflated) are worth the thorough level: their
// values repeat so often that two bytes drawn at random are equal at least one time in two
// (the sum of each value's count squared against the count squared). Measured on pages at
// 600 dpi: line art and smooth fields' bands score 0.9 to 1, a band with grain in every
// pixel under 0.2, a band half covered by flat tone about 0.25.
bool worth_thorough_level(const std::uint8_t* bytes, std::size_t size);

// One compressor, reused band after band by one thread.
class Deflater {
   public:
    enum class Form {
        piece,   // raw deflate ending on a byte boundary (a sync flush), not final: one piece of
                 // a longer stream
        stream,  // a complete zlib stream (a TIFF strip)
    };
    explicit Deflater(Effort effort = Effort::standard);
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;
    ~Deflater();

    void begin(EncodedBand& out, Form form);
    void add(const std::uint8_t* data, std::size_t size);
    void end();

    Effort effort() const { return effort_; }

   private:
    struct Isal;  // ISA-L's compressor, in builds with it
    struct Zlib;  // zlib's, at each level it was asked for
    void quick(const std::uint8_t* data, std::size_t size, bool last);
    void zlib(int level, const std::uint8_t* data, std::size_t size);
    Effort effort_;
    std::unique_ptr<Isal> isal_;
    std::unique_ptr<Zlib> zlib_;
    Form form_ = Form::piece;
    std::vector<std::uint8_t> band_;  // the band's bytes until its level is chosen
    EncodedBand* out_ = nullptr;
};

// Undoes `Deflater`: `band` was made in `form`; `out` receives its `band.raw_size` bytes.
// Returns false when the bytes do not inflate to that size.
bool inflate_band(const EncodedBand& band, Deflater::Form form, std::vector<std::uint8_t>& out);

}  // namespace preview
