// The checksums of PNG and zlib streams: CRC-32 (chunks) and Adler-32 (zlib's), through ISA-L's
// vector code where the build has it (DOTW_ISAL), zlib's otherwise. Both start from the
// values below and continue from a previous result, as zlib's crc32() and adler32() do.
#pragma once

#include <cstddef>
#include <cstdint>

namespace preview {

constexpr std::uint32_t kCrc32Start = 0;
constexpr std::uint32_t kAdler32Start = 1;

std::uint32_t crc32_of(std::uint32_t crc, const std::uint8_t* data, std::size_t size);
std::uint32_t adler32_of(std::uint32_t adler, const std::uint8_t* data, std::size_t size);

}  // namespace preview
