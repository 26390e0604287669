// Deflating pieces of a picture on several threads: each band of rows is compressed on its own
// and the pieces are joined into one stream (PNG) or kept as strips (TIFF).
#pragma once

#include <zlib.h>

#include <cstdint>
#include <vector>

namespace preview {

struct EncodedBand {
    std::vector<std::uint8_t> bytes;
    uLong adler = 1;           // of the uncompressed bytes, for joining pieces of one stream
    std::size_t raw_size = 0;  // uncompressed bytes
};

// One compressor, reused band after band by one thread.
class Deflater {
   public:
    enum class Form {
        piece,   // raw deflate ending on a byte boundary, not final: one piece of a longer stream
        stream,  // a complete zlib stream (a TIFF strip)
    };
    Deflater() = default;
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;
    ~Deflater();

    void begin(EncodedBand& out, Form form, int level, int strategy);
    void add(const std::uint8_t* data, std::size_t size);
    void end();

   private:
    void run(int flush);
    z_stream z_{};
    bool ready_ = false;
    Form form_ = Form::piece;
    int level_ = -1, strategy_ = -1;
    EncodedBand* out_ = nullptr;
};

// Undoes `Deflater`: `band` was made in `form`; `out` receives its `band.raw_size` bytes.
// Returns false when the bytes do not inflate to that size.
bool inflate_band(const EncodedBand& band, Deflater::Form form, std::vector<std::uint8_t>& out);

}  // namespace preview
