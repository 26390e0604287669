/*
 * Picks the checksum library at build time; both branches give the same values, so callers can
 * chain results without knowing which one runs.
 */
#include "formats/checksum.hpp"

#ifdef DOTW_HAVE_ISAL
#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#endif
#include <zlib.h>


namespace preview {

std::uint32_t crc32_of(std::uint32_t crc, const std::uint8_t* data, std::size_t size) {
#ifdef DOTW_HAVE_ISAL
    return crc32_gzip_refl(crc, data, size);
#else
    // The _z variant takes a size_t length, where plain crc32 takes a uInt.
    return static_cast<std::uint32_t>(crc32_z(crc, data, size));
#endif
}

std::uint32_t adler32_of(std::uint32_t adler, const std::uint8_t* data, std::size_t size) {
#ifdef DOTW_HAVE_ISAL
    return isal_adler32(adler, data, size);
#else
    return static_cast<std::uint32_t>(adler32_z(adler, data, size));
#endif
}

}  // namespace preview
