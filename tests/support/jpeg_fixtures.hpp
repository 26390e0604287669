// JPEG fixtures, written and read back with libjpeg.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "support/png_fixtures.hpp"

namespace testing_support {

// `restarts`: baseline with a restart marker after every row of units.
enum class JpegForm { baseline, progressive, grey, cmyk, restarts };

// The picture's colour as a JPEG (alpha has no place there). `density` > 0 adds it in the
// given unit (1 dots per inch, 2 per centimetre).
std::string jpeg_bytes(const Picture& p, JpegForm form, int density = 0, int unit = 1);
// A JPEG's pixels as libjpeg decodes them by default, as opaque R, G, B, A.
Picture decode_jpeg(const std::string& bytes);
// The offset of the frame header (SOF0 or SOF2) in a JPEG written by libjpeg.
std::size_t frame_header(const std::string& jpeg);
// The same JPEG with its frame header claiming another size.
std::string jpeg_claiming(std::string jpeg, std::uint16_t w, std::uint16_t h);

// ---- segments added, and damage done, to a JPEG written by libjpeg ----

// An APP1 segment (marker and length included) holding `payload`.
std::string app1(const std::string& payload);
// The payload of an EXIF block whose first directory holds a camera make and then the
// Orientation, a SHORT, in the given byte order ("II" or "MM").
std::string exif_payload(int orientation, const char* byte_order = "II");
// `segment` put directly after the SOI marker, where cameras put their EXIF block.
std::string with_segment(const std::string& jpeg, const std::string& segment);
// The frame header claiming `bits` bits a sample.
std::string with_precision(std::string jpeg, int bits);
// The offset of the first byte of the (first) scan's entropy-coded data.
std::size_t scan_data(const std::string& jpeg);
// Sixteen 1 bits and more (FF 00 FF 00 FF 00) in the middle of the first scan's data: a code no
// Huffman table has.
std::string with_bad_huffman_code(std::string jpeg);
// `count` stray bytes before the `index`-th (from 0) restart marker of the scan.
std::string with_stray_bytes_before_restart(std::string jpeg, int index, int count);
// `count` stray bytes before the first marker `marker` (0xDB: a quantization table) of the
// header.
std::string with_stray_bytes_before(std::string jpeg, unsigned char marker, int count);

}  // namespace testing_support
