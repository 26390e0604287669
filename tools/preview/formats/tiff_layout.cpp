#include "formats/tiff_layout.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "files/memory_budget.hpp"
#include "formats/tiff_client.hpp"

namespace preview {

namespace {

// libjpeg's words for damaged data, which fail a JPEG file too (see jpeg_reader.cpp): corrupt
// data, its end before the rows, a scan of another process. What it says of anything else (an
// unknown marker, a colour transform) leaves the page be.
bool is_jpeg_damage(const std::string& warning) {
    for (const char* words : {"Corrupt JPEG data", "Premature end of JPEG file",
                              "Invalid SOS parameters", "Inconsistent progression sequence"})
        if (warning.rfind(words, 0) == 0) return true;
    return false;
}

}  // namespace

std::uint8_t unpremultiply(std::uint32_t c, std::uint32_t a) {
    if (a == 0) return 0;
    const std::uint32_t v = (c * 255u + a / 2u) / a;
    return std::uint8_t(v > 255u ? 255u : v);
}

std::string TiffPage::cut_at(int row, const std::string& why) const {
    return reason_text(Reason::tiffCut, {{"row", row}, {"height", height}, {"detail", why}});
}

std::string TiffPage::cut_at(int row, Reason reason,
                             std::initializer_list<ReasonField> more) const {
    std::vector<ReasonField> fields{{"row", row}, {"height", height}};
    fields.insert(fields.end(), more);
    return reason_text(reason, fields);
}

std::string TiffPage::failure(int row) const {
    // libtiff's refusal of an allocation over the budget: the file is too big, not bad.
    const std::string m = t_tiff_message;
    const auto at = m.find("Memory allocation of ");
    if (at != std::string::npos && m.find("beyond the") != std::string::npos) {
        t_tiff_message.clear();
        const unsigned long long bytes = std::strtoull(m.c_str() + at + 21, nullptr, 10);
        return reason_text(Reason::tiffPieceOverBudget, {{"width", width},
                                                         {"height", height},
                                                         {"need", size_text(bytes)},
                                                         {"budget", size_text(budget)}});
    }
    if (m.empty()) return cut_at(row, Reason::tiffCutUnread);
    return cut_at(row, take_tiff_message(""));
}

long TiffPage::read_at(void* into, std::size_t n, std::uint64_t offset) const {
    return long(io->pread(into, n, off_t(offset)));
}

bool TiffPage::ends_with_eoi(std::uint64_t offset, std::uint64_t count) const {
    unsigned char tail[16];
    const std::size_t n = std::size_t(std::min<std::uint64_t>(count, sizeof tail));
    const long got = read_at(tail, n, offset + count - n);
    std::size_t end = got == long(n) ? n : 0;
    while (end > 0 && tail[end - 1] == 0) --end;
    return end >= 2 && tail[end - 2] == 0xFF && tail[end - 1] == 0xD9;
}

bool TiffPage::jpeg_data_whole(std::uint32_t index, int first_row, std::string& error) const {
    const std::uint64_t count = TIFFGetStrileByteCount(tif, index);
    if (count == 0) return true;  // libtiff's own read says what is wrong
    if (ends_with_eoi(TIFFGetStrileOffset(tif, index), count)) return true;
    error = cut_at(first_row, tiled() ? Reason::tiffCutJpegTileEnds : Reason::tiffCutJpegStripEnds,
                   {{"strip", index + 1}, {"tile", index + 1}});
    return false;
}

void TiffPage::listen_to_jpeg() { t_tiff_jpeg_warning.clear(); }

bool TiffPage::jpeg_said_nothing(int row, Piece where, std::string& error) const {
    std::string said;
    said.swap(t_tiff_jpeg_warning);
    if (!is_jpeg() || said.empty() || !is_jpeg_damage(said)) return true;
    const bool ends = said.rfind("Premature end", 0) == 0;
    const Reason reason =
        where.last > 0 ? (ends ? Reason::tiffCutJpegRowsEndsSaid : Reason::tiffCutJpegRowsDamaged)
        : tiled()      ? (ends ? Reason::tiffCutJpegTileEndsSaid : Reason::tiffCutJpegTileDamaged)
                  : (ends ? Reason::tiffCutJpegStripEndsSaid : Reason::tiffCutJpegStripDamaged);
    error = cut_at(row, reason,
                   {{"strip", where.index + 1},
                    {"tile", where.index + 1},
                    {"first", where.first},
                    {"last", where.last},
                    {"detail", said}});
    return false;
}

void samples_to_bgra(const SampleForm& form, const std::uint8_t* line, int width, bool flip_x,
                     std::uint8_t* out) {
    const std::size_t w = std::size_t(width), n = std::size_t(form.samples);
    if (form.bits == 16) {
        auto sample = [&](std::size_t x, std::size_t c) {
            std::uint16_t v;
            std::memcpy(&v, line + ((flip_x ? w - 1 - x : x) * n + c) * 2u, 2);
            return unsigned(v);
        };
        auto rounded = [](unsigned v) { return std::uint8_t((v + 128u) / 257u); };
        for (std::size_t x = 0; x < w; ++x, out += 4) {
            if (form.colours == 1) {
                out[0] = out[1] = out[2] = std::uint8_t(sample(x, 0) >> 8);
                out[3] = 255;
            } else {
                out[0] = rounded(sample(x, 2));
                out[1] = rounded(sample(x, 1));
                out[2] = rounded(sample(x, 0));
                out[3] = n == 4 ? rounded(sample(x, 3)) : 255;
            }
        }
        return;
    }
    const std::ptrdiff_t step = flip_x ? -std::ptrdiff_t(n) : std::ptrdiff_t(n);
    const std::uint8_t* p = flip_x ? line + (w - 1) * n : line;
    for (std::size_t x = 0; x < w; ++x, p += step, out += 4) {
        const std::uint8_t a = form.alpha ? p[form.colours] : 255;
        std::uint8_t r = p[0], g = form.colours == 3 ? p[1] : p[0],
                     b = form.colours == 3 ? p[2] : p[0];
        if (form.associated) {
            r = unpremultiply(r, a);
            g = unpremultiply(g, a);
            b = unpremultiply(b, a);
        }
        out[0] = b;
        out[1] = g;
        out[2] = r;
        out[3] = a;
    }
}

}  // namespace preview
