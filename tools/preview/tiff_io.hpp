// TIFF in and out through libtiff. Layers and bases of any common layout are read a band at a
// time. TiffWriter lays out the file around strips encoded elsewhere (tiff_writer.cpp): 8-bit
// grey, RGB or RGBA, or 1 bit, in the compression asked for.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "deflater.hpp"
#include "output_policy.hpp"
#include "picture.hpp"

typedef struct tiff TIFF;

namespace preview {

class OutputFile;

// `fd` is a seekable file positioned anywhere; the reader owns it from here on. `page` counts
// from 1; 0 takes the first and warns when there are more.
std::unique_ptr<PictureReader> open_tiff(int fd, const std::string& name, int page,
                                         std::string& error);

// Rows per strip of the RGBA form: one band of tiles.
constexpr int kTiffStripRows = 64;
// The most bits a 1-bit (Group 4) strip holds: whole bands of rows up to this size.
constexpr std::size_t kMaxBilevelStripBytes = std::size_t(1) << 20;

class TiffWriter {
   public:
    TiffWriter(OutputFile& out, int width, int height, Resolution resolution)
        : out_(out), width_(width), height_(height), resolution_(resolution) {}
    TiffWriter(const TiffWriter&) = delete;
    TiffWriter& operator=(const TiffWriter&) = delete;
    ~TiffWriter();

    bool begin(PixelForm form, TiffCompression compression, std::string& error);
    // A strip compressed already, or one for libtiff to compress (LZW).
    bool add_strip(const EncodedBand& strip, std::string& error);
    bool add_encoded_strip(const std::uint8_t* samples, std::size_t size, std::string& error);
    // Packed 1-bit rows, 1 = white (as the tool keeps them).
    bool add_bilevel_rows(const std::uint8_t* packed, int rows, std::string& error);
    bool finish(std::string& error);

    struct Io {
        int fd = -1;
        int error = 0;
    };

   private:
    bool failed(std::string& error);
    OutputFile& out_;
    int width_, height_;
    Resolution resolution_;
    Io io_;
    bool spooled_ = false;
    TIFF* tif_ = nullptr;
    std::uint32_t next_strip_ = 0;
    int next_row_ = 0;
    std::vector<std::uint8_t> scratch_;
};

}  // namespace preview
