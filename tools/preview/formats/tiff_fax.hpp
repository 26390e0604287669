// CCITT strips and tiles (Group 3, Group 4, RLE) judged by the rows their codec decodes: the
// codecs report success when a strip's data ends halfway down it (libtiff keeps going on badly
// terminated strips), and failure on some sound files. Group 3 1-D data without EOL codes is
// retried as such.
#pragma once

#include <tiffio.h>

#include <cstdint>
#include <functional>
#include <string>

#include "formats/tiff_layout.hpp"

namespace preview {

class FaxRowCount {
   public:
    // Counts the rows of the page's CCITT codec from here on; false when it has none.
    bool start(const TiffPage& page);
    bool active() const { return fill_ != nullptr; }
    // Before each strip or tile is decoded.
    void before_decode();
    // After strip or tile `index` (`rows` rows from `first_row`) was decoded: whether it came
    // out whole, with the reason in `error` when not. `decode` decodes it again, for the retry.
    bool judge(const TiffPage& page, std::uint32_t index, int first_row, std::uint32_t rows,
               const std::function<tmsize_t()>& decode, std::string& error);

    using Fill = void (*)(unsigned char*, std::uint32_t*, std::uint32_t*, std::uint32_t);

   private:
    bool retry_without_eols(const TiffPage& page);

    Fill fill_ = nullptr;
    bool without_eols_ = false;  // Group 3 1-D read as rows of codes without EOLs
    bool decoded_any_ = false;
};

}  // namespace preview
