// PNG in and out. Reading goes through libpng, a band of rows at a time. Writing assembles the
// file from bands deflated on several threads and joined into one zlib stream.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "deflater.hpp"
#include "picture.hpp"

namespace preview {

class OutputFile;

// `file` is open for reading and its first 8 bytes (the signature) have been read already.
std::unique_ptr<PictureReader> open_png(std::FILE* file, const std::string& name,
                                        std::string& error);

// One band of an 8-bit RGBA picture, filtered and deflated as a piece of the IDAT stream.
// Every band's first row is filtered on its own, so that bands deflate independently.
void png_encode_rgba_band(Deflater& deflater, const std::uint8_t* bgra, int width, int rows,
                          EncodedBand& out);
// One band of a 1-bit picture (packed rows, 1 = white), as a piece of the IDAT stream.
void png_encode_bilevel_band(Deflater& deflater, const std::uint8_t* packed, int width, int rows,
                             EncodedBand& out);

// Writes the file around the pieces, in order.
class PngWriter {
   public:
    PngWriter(OutputFile& out, int width, int height, bool bilevel, Resolution resolution)
        : out_(out), width_(width), height_(height), bilevel_(bilevel), resolution_(resolution) {}
    bool begin(std::string& error);
    bool add(const EncodedBand& band, std::string& error);
    bool finish(std::string& error);

   private:
    bool chunk(const char* type, const std::uint8_t* data, std::size_t size, std::string& error);
    OutputFile& out_;
    int width_, height_;
    bool bilevel_;
    Resolution resolution_;
    uLong adler_ = 1;
};

}  // namespace preview
