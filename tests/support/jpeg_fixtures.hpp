// JPEG fixtures, written and read back with libjpeg.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "support/png_fixtures.hpp"

namespace testing_support {

enum class JpegForm { baseline, progressive, grey, cmyk };

// The picture's colour as a JPEG (alpha has no place there). `density` > 0 adds it in the
// given unit (1 dots per inch, 2 per centimetre).
std::string jpeg_bytes(const Picture& p, JpegForm form, int density = 0, int unit = 1);
// A JPEG's pixels as libjpeg decodes them by default, as opaque R, G, B, A.
Picture decode_jpeg(const std::string& bytes);
// The offset of the frame header (SOF0 or SOF2) in a JPEG written by libjpeg.
std::size_t frame_header(const std::string& jpeg);
// The same JPEG with its frame header claiming another size.
std::string jpeg_claiming(std::string jpeg, std::uint16_t w, std::uint16_t h);

}  // namespace testing_support
