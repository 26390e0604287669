// The page's download: the result written by dotw-preview's own PNG codec and assembler (its
// rows, filters, chunks and pHYs, deflated by zlib as dotw-preview's are), into memory instead
// of a file. The page form is chosen as dotw-preview chooses it, the narrowest that holds every band, and each
// band of 64 rows is encoded on its own as dotw-preview's pipeline encodes it, so the file has
// the same bytes as dotw-preview writes for the same result and resolution.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "files/byte_sink.hpp"
#include "formats/band_codec.hpp"
#include "formats/deflater.hpp"
#include "render/compositor.hpp"
#include "render/output_policy.hpp"

namespace {

class MemorySink final : public preview::ByteSink {
   public:
    bool write(const void* data, std::size_t size, std::string&) override {
        const auto* p = static_cast<const std::uint8_t*>(data);
        bytes.insert(bytes.end(), p, p + size);
        return true;
    }
    std::vector<std::uint8_t> bytes;
};

// R, G, B, A rows as the writer's B, G, R, A.
void to_bgra(const std::uint8_t* rgba, std::size_t pixels, std::uint8_t* bgra) {
    for (std::size_t i = 0; i < pixels; ++i) {
        bgra[i * 4] = rgba[i * 4 + 2];
        bgra[i * 4 + 1] = rgba[i * 4 + 1];
        bgra[i * 4 + 2] = rgba[i * 4];
        bgra[i * 4 + 3] = rgba[i * 4 + 3];
    }
}

bool write_png(const std::uint8_t* rgba, int width, int height, double x_dpi, double y_dpi,
               std::vector<std::uint8_t>& out) {
    using namespace preview;
    const std::size_t w = static_cast<std::size_t>(width);
    const int bands = (height + kTile - 1) / kTile;
    // One band at a time as B, G, R, A: the memory stays one band over the picture's.
    std::vector<std::uint8_t> bgra(w * 4u * kTile);
    auto rows_of = [&](int band) { return std::min(kTile, height - band * kTile); };
    auto band_at = [&](int band) {
        to_bgra(rgba + static_cast<std::size_t>(band) * kTile * w * 4u,
                w * static_cast<std::size_t>(rows_of(band)), bgra.data());
        return bgra.data();
    };

    PixelForm form = PixelForm::bilevel;
    for (int b = 0; b < bands; ++b) form = widest(form, band_form(band_at(b), width, rows_of(b)));

    PageLayout page;
    page.width = width;
    page.height = height;
    page.resolution.x_dpi = x_dpi;
    page.resolution.y_dpi = y_dpi;
    MemorySink sink;
    const std::unique_ptr<BandCodec> codec = make_png_codec(width);
    const std::unique_ptr<FileAssembler> writer = make_png_assembler(sink, page);
    std::string error;
    if (!writer->begin(form, error)) return false;
    Deflater deflater;
    std::vector<std::uint8_t> packed;
    EncodedBand encoded;
    for (int b = 0; b < bands; ++b) {
        const int rows = rows_of(b);
        const std::uint8_t* pixels = band_at(b);
        if (form == PixelForm::bilevel && !pack_bilevel(pixels, width, rows, packed)) return false;
        const Band band{pixels, form == PixelForm::bilevel ? packed.data() : nullptr, rows};
        codec->encode(deflater, form, band, encoded);
        if (!writer->add(encoded, rows, error)) return false;
    }
    if (!writer->finish(error)) return false;
    out.swap(sink.bytes);
    return true;
}

}  // namespace

extern "C" {

// `rgba`: `height` rows of `width` R, G, B, A pixels; the resolution in dots per inch. Returns
// the PNG file in memory the caller frees with free(), its length in `*size`; null when the
// arguments are refused or the memory runs out.
__attribute__((used, visibility("default"))) std::uint8_t* dotw_write_png(
    const std::uint8_t* rgba, int width, int height, double x_dpi, double y_dpi,
    std::uint32_t* size) {
    if (!rgba || !size || width <= 0 || height <= 0 || !(x_dpi > 0) || !(y_dpi > 0)) return nullptr;
    try {
        std::vector<std::uint8_t> png;
        if (!write_png(rgba, width, height, x_dpi, y_dpi, png)) return nullptr;
        auto* copy = static_cast<std::uint8_t*>(std::malloc(png.size()));
        if (!copy) return nullptr;
        std::memcpy(copy, png.data(), png.size());
        *size = static_cast<std::uint32_t>(png.size());
        return copy;
    } catch (const std::exception&) {
        return nullptr;
    }
}

}  // extern "C"
