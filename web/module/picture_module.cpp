// The page's reading of a picture: dotw-preview's own readers, in the page's module. The page
// mounts the chosen file in the module's file system (a File through WORKERFS, in the worker
// that reads it) and the picture is read from there exactly as the tool reads a file: sniffed
// by its first bytes, decoded a band of rows at a time, held to the tool's memory budget, and
// stood upright when it is stored turned. What the page gets is the upright picture as R, G,
// B, A rows, and either its facts or the reader's reason for refusing it, with the reason's
// key in the one list of reasons, so that the page can show it in its language.
//
//   char* dotw_picture_read(const char* path, int page, unsigned char** rgba);
//
// reads page `page` (from 1; a file of one page serves for any) of the picture at `path`. It
// returns JSON, freed by the caller with free():
//   {"ok":true,"width":W,"height":H,"pages":N,"page":P,"orientation":O,"storedWidth":SW,
//    "storedHeight":SH,"xDpi":X,"yDpi":Y,"hasAlpha":bool,"warning":"..."}
// with the picture's W x H x 4 bytes in *rgba (malloc'd, the caller frees them), or
//   {"ok":false,"text":"the reader's words","key":"...","values":{...}}
// with *rgba null ("key" is "" for words that are not in the list).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "files/memory_budget.hpp"
#include "formats/page_count.hpp"
#include "formats/picture.hpp"
#include "formats/reasons.hpp"
#include "json.hpp"

namespace {

using preview::PictureReader;

constexpr int kBand = 64;

// The reader's words, and their key and values in the list of reasons when they are there.
char* refusal(const std::string& text) {
    preview::ReasonMatch match;
    web_json::Object values;
    if (preview::match_reason(text, match))
        for (const auto& [name, value] : match.values) values.text(name.c_str(), value);
    web_json::Object o;
    o.boolean("ok", false).text("text", text).text("key", match.key).raw("values", values.str());
    return web_json::copy(o.str());
}

}  // namespace

extern "C" __attribute__((used, visibility("default"))) char* dotw_picture_read(
    const char* path, int page, unsigned char** rgba) {
    *rgba = nullptr;
    std::string error;
    const std::size_t budget = preview::kDefaultMemoryBudget;
    const int pages = preview::count_pages(path, budget, error);
    if (pages == 0) return refusal(error);
    const int asked = page < 1 ? 1 : page > pages ? pages : page;
    std::unique_ptr<PictureReader> reader =
        preview::open_picture(path, error, {pages > 1 ? asked : 0, budget});
    if (!reader) return refusal(error);
    const int width = reader->width(), height = reader->height();
    const std::size_t row_bytes = std::size_t(width) * 4u;
    auto* pixels = static_cast<unsigned char*>(std::malloc(row_bytes * std::size_t(height)));
    if (!pixels) return refusal(preview::reason_text(preview::Reason::outOfMemory));
    bool alpha = false;
    for (int y = 0; y < height; y += kBand) {
        const int rows = height - y < kBand ? height - y : kBand;
        unsigned char* band = pixels + std::size_t(y) * row_bytes;
        if (!reader->read_rows(band, rows, row_bytes, error)) {
            std::free(pixels);
            return refusal(error);
        }
        // B, G, R, A as the readers give them, to the R, G, B, A of the browser's pictures.
        for (std::size_t i = 0; i < row_bytes * std::size_t(rows); i += 4) {
            const unsigned char b = band[i];
            band[i] = band[i + 2];
            band[i + 2] = b;
            alpha = alpha || band[i + 3] != 255;
        }
    }
    std::string warning;
    if (!reader->finish(error, warning)) {
        std::free(pixels);
        return refusal(error);
    }
    if (warning.empty()) warning = reader->warning();
    const int stored = reader->stored_orientation();
    const bool sideways = stored >= 5;
    const preview::Resolution r = reader->resolution();
    web_json::Object o;
    o.boolean("ok", true)
        .number("width", width)
        .number("height", height)
        .number("pages", pages)
        .number("page", pages > 1 ? asked : 1)
        .number("orientation", stored)
        .number("storedWidth", sideways ? height : width)
        .number("storedHeight", sideways ? width : height)
        .number("xDpi", r.x_dpi)
        .number("yDpi", r.y_dpi)
        .boolean("hasAlpha", alpha)
        .text("warning", warning);
    *rgba = pixels;
    return web_json::copy(o.str());
}
