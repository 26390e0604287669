// The PNG reader's two decoders on the same bytes: the tool's own IDAT reader (ISA-L) and
// libpng. Band by band they must give the same rows or both fail. Two differences are allowed:
// the checksum libpng does not always compare (an Adler-32 that arrives in a later read than
// the last row, or after more data than the rows need), which the tool's reader refuses; and
// damaged Deflate data found a band early by the tool's reader, which inflates ahead of the rows
// it is asked for, when libpng fails on the same input in a later band or at the end.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "formats/png_reader.hpp"

namespace {

// Rows compared per input at most, as in the reader targets.
constexpr std::size_t kMaxPixels = std::size_t(1) << 22;
constexpr std::size_t kBudget = std::size_t(256) << 20;

struct Opened {
    std::string bytes;  // read from memory
    std::unique_ptr<preview::PictureReader> reader;
    std::string error;
};

void open(Opened& o, preview::PngDecoder decoder) {
    preview::ReadOptions options;
    options.memory_budget = kBudget;
    o.reader = preview::open_png(
        preview::Source::from_memory(o.bytes.data(), o.bytes.size(), "fuzz.png"), options, o.error,
        decoder);
}

// Whether libpng, which has read the rows up to `y` where the tool's reader failed, fails on a
// later band or at the end of the picture data.
bool fails_later(Opened& libpng, int y, int limit, int height, int band, std::vector<std::uint8_t>& rows,
                 std::size_t row_bytes) {
    for (y += band; y < limit; y += band)
        if (!libpng.reader->read_rows(rows.data(), std::min(band, height - y), row_bytes, libpng.error))
            return true;
    if (limit < height) return false;  // not read to its end: no word on the rest
    std::string warning;
    return !libpng.reader->finish(libpng.error, warning);
}

[[noreturn]] void differ(const char* what, const Opened& own, const Opened& libpng) {
    std::fprintf(stderr, "the decoders differ: %s\n  own: %s\n  libpng: %s\n", what,
                 own.error.c_str(), libpng.error.c_str());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const unsigned char magic[] = {0x89, 'P', 'N', 'G'};
    if (size < 8 || std::memcmp(data, magic, 4) != 0) return -1;
    Opened own, libpng;
    own.bytes.assign(reinterpret_cast<const char*>(data), size);
    libpng.bytes = own.bytes;
    open(own, preview::PngDecoder::fastest);
    open(libpng, preview::PngDecoder::libpng);
    if (!own.reader != !libpng.reader) differ("one opens the file, the other does not", own, libpng);
    if (!own.reader) return 0;
    const int width = own.reader->width(), height = own.reader->height();
    if (width != libpng.reader->width() || height != libpng.reader->height())
        differ("the sizes", own, libpng);
    const std::size_t row_bytes = std::size_t(width) * 4u;
    const int band = std::min(64, height);
    std::vector<std::uint8_t> a(row_bytes * std::size_t(band)), b(a.size());
    const int limit = int(std::min<std::size_t>(std::size_t(height),
                                                std::max<std::size_t>(1, kMaxPixels / std::size_t(width))));
    for (int y = 0; y < limit; y += band) {
        const int n = std::min(band, height - y);
        const bool ra = own.reader->read_rows(a.data(), n, row_bytes, own.error);
        const bool rb = libpng.reader->read_rows(b.data(), n, row_bytes, libpng.error);
        if (ra != rb) {
            if (!ra && rb && own.error.find("incorrect data check") != std::string::npos) return 0;
            if (!ra && rb && fails_later(libpng, y, limit, height, band, b, row_bytes)) return 0;
            differ("one reads the rows, the other fails", own, libpng);
        }
        if (!ra) return 0;
        if (std::memcmp(a.data(), b.data(), row_bytes * std::size_t(n)) != 0)
            differ("the rows", own, libpng);
    }
    return 0;
}
