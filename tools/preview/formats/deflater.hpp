// Deflating pieces of a picture on several threads: each band of rows is compressed on its own
// and the pieces are joined into one stream (PNG) or kept as strips (TIFF). Built with ISA-L
// (DOTW_ISAL, the default) the compressor is ISA-L's level 1; without it, zlib's level 1. Both
// deflate the halftone's long runs nearly as well as higher levels at a fraction of the time.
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

// One compressor, reused band after band by one thread.
class Deflater {
   public:
    enum class Form {
        piece,   // raw deflate ending on a byte boundary (a sync flush), not final: one piece of
                 // a longer stream
        stream,  // a complete zlib stream (a TIFF strip)
    };
    Deflater();
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;
    ~Deflater();

    void begin(EncodedBand& out, Form form);
    void add(const std::uint8_t* data, std::size_t size);
    void end();

   private:
    struct State;  // the compressor's own (ISA-L's or zlib's)
    std::unique_ptr<State> state_;
    EncodedBand* out_ = nullptr;
};

// Undoes `Deflater`: `band` was made in `form`; `out` receives its `band.raw_size` bytes.
// Returns false when the bytes do not inflate to that size.
bool inflate_band(const EncodedBand& band, Deflater::Form form, std::vector<std::uint8_t>& out);

}  // namespace preview
