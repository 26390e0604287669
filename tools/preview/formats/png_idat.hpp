// The picture data of an 8-bit PNG that is not interlaced, read by the tool itself rather than
// by libpng: the IDAT chunks walked with each chunk's CRC checked, their zlib stream inflated
// through ISA-L with its Adler-32 checked, and each row's filter undone. libpng still reads the
// header before and the chunks after (png_reader.cpp); this reader's failures are those libpng
// would report on the same bytes, in the same words, so that the reader's messages stay one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace preview {

class Source;

class PngIdat {
   public:
    enum class Failure {
        none,
        ended,        // the file ends (`message()` is what libpng says: "the file ends here")
        short_data,   // the stream or the IDAT chunks end before the last row
        damaged,      // a CRC, the stream, its checksum or a row's filter; see `message()`
    };

    // `source` stands at the data of the first IDAT chunk (its header, `first_length` bytes of
    // data, has been read), and outlives the reader. Each row holds `row_bytes` bytes after its
    // filter byte, pixels of `pixel_bytes` bytes (1 to 4), and there are `height` rows.
    PngIdat(Source& source, std::uint32_t first_length, std::size_t row_bytes, int pixel_bytes,
            int height);
    ~PngIdat();
    PngIdat(const PngIdat&) = delete;
    PngIdat& operator=(const PngIdat&) = delete;

    // The next `rows` rows, each handed to `take` with its filter undone (`row_bytes` bytes).
    // The last row of the picture is handed over only once the stream has ended, its checksum
    // matched and the CRC of the chunk it ends in too. False on failure.
    bool read(int rows, const std::function<void(const std::uint8_t* row)>& take);

    // Rows complete so far, counted as libpng counts them on the same bytes: a row is complete
    // when the data it needs was in the file in whole reads of libpng's size (8 KB of a chunk).
    int rows_read() const { return rows_read_; }
    // Bytes read from the file.
    unsigned long long bytes_read() const { return bytes_; }
    Failure failure() const { return failure_; }
    const std::string& message() const { return message_; }

   private:
    struct Inflater;
    bool fail(Failure kind, const char* message);
    bool refill();
    bool inflate_into(std::uint8_t* out, std::size_t size, std::size_t& produced);
    bool finish_stream();
    bool read_exact(std::uint8_t* out, std::size_t size);
    const char* ended_text() const;

    Source& source_;
    std::size_t row_bytes_;
    int pixel_bytes_;
    int height_;
    std::unique_ptr<Inflater> inflater_;
    std::unique_ptr<std::uint8_t[]> input_, batch_, previous_;
    std::size_t batch_rows_ = 1;
    std::uint32_t chunk_length_ = 0;   // the current IDAT chunk's
    std::uint32_t chunk_left_ = 0;     // of its data, not yet read
    std::uint32_t crc_ = 0;            // of its type and the data read so far
    bool cut_ = false;                 // the file ended in the current chunk's data
    unsigned char header_[2] = {};     // the zlib stream's
    int header_read_ = 0;
    bool stream_ended_ = false;
    int rows_read_ = 0;
    unsigned long long bytes_ = 0;
    Failure failure_ = Failure::none;
    std::string message_;
};

}  // namespace preview
