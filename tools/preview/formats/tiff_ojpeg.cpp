// Old-style JPEG's own judgement. libtiff's old-style codec hands libjpeg the strips' bytes and
// stops at the last row: it never reads on to the end marker, so the data left over when damage
// put the decoder out of step is never seen, and its data may end short of the marker with no
// word. Where the file keeps one JPEG stream that holds every strip (JPEGInterchangeFormat and
// its length), that stream is checked once, before any row is read: it must end with its end
// marker, and decode to it with no word of damage from libjpeg, as a JPEG file must.

#include <algorithm>
#include <csetjmp>
#include <cstddef>
#include <cstdio>
#include <vector>

// After <cstdio>: jpeglib.h uses size_t and FILE without including their headers.
#include <jpeglib.h>
// After jpeglib.h, whose types it uses.
#include <jerror.h>

#include "files/memory_budget.hpp"
#include "formats/tiff_layout.hpp"

namespace preview {

namespace {

struct Check {
    jpeg_decompress_struct cinfo;
    jpeg_error_mgr err;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

void check_error(j_common_ptr cinfo) {
    Check* c = static_cast<Check*>(cinfo->client_data);
    if (c->message[0] == '\0') cinfo->err->format_message(cinfo, c->message);
    std::longjmp(c->jump, 1);
}

// libjpeg's words of damaged data, as the JPEG reader takes them: corrupt data, data that ends
// early, bytes left over. Its other words (a scan laid out as no baseline writer lays it, which
// some old-style writers do and libtiff's codec reads its own way) are no fault of the data.
void check_message(j_common_ptr cinfo, int level) {
    if (level >= 0) return;
    switch (cinfo->err->msg_code) {
        case JWRN_EXTRANEOUS_DATA:
        case JWRN_HIT_MARKER:
        case JWRN_HUFF_BAD_CODE:
#if JPEG_LIB_VERSION >= 70 || defined(D_ARITH_CODING_SUPPORTED)
        case JWRN_ARITH_BAD_CODE:
#endif
        case JWRN_MUST_RESYNC:
        case JWRN_JPEG_EOF:
            check_error(cinfo);
            break;
        default:
            break;
    }
}

// Decodes the stream to its end marker, row by row into `row`; false with libjpeg's words in
// `c.message`. Only plain locals: the longjmp crosses no destructor.
bool decode_to_end(Check& c, const unsigned char* data, unsigned long size, JSAMPLE* row,
                   JDIMENSION row_room) {
    if (setjmp(c.jump)) return false;
    jpeg_mem_src(&c.cinfo, data, size);
    jpeg_read_header(&c.cinfo, TRUE);
    jpeg_start_decompress(&c.cinfo);
    if (c.cinfo.output_width * JDIMENSION(c.cinfo.output_components) > row_room) {
        std::snprintf(c.message, sizeof c.message, "its JPEG stream is wider than its rows");
        return false;
    }
    while (c.cinfo.output_scanline < c.cinfo.output_height) {
        JSAMPROW rows[1] = {row};
        jpeg_read_scanlines(&c.cinfo, rows, 1);
    }
    jpeg_finish_decompress(&c.cinfo);
    return true;
}

}  // namespace

bool ojpeg_stream_whole(const TiffPage& page, std::string& error) {
    TIFF* tif = page.tif;
    std::uint64_t offset = 0, length = 0;
    if (!TIFFGetField(tif, TIFFTAG_JPEGIFOFFSET, &offset) ||
        !TIFFGetField(tif, TIFFTAG_JPEGIFBYTECOUNT, &length) || length == 0)
        return true;
    const std::uint32_t pieces = page.tiled() ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
    std::uint64_t first = ~std::uint64_t(0), last = 0;
    for (std::uint32_t i = 0; i < pieces; ++i) {
        const std::uint64_t at = TIFFGetStrileOffset(tif, i);
        first = std::min(first, at);
        last = std::max(last, at + TIFFGetStrileByteCount(tif, i));
    }
    // A stream of the tables only, the strips elsewhere: nothing here to judge them by.
    if (pieces == 0 || first < offset || last > offset + length) return true;
    if (!page.ends_with_eoi(offset, length)) {
        error = page.cut_at(0, Reason::tiffCutOjpegEnds);
        return false;
    }
    // The stream is held while it is checked; it is the picture's compressed data.
    if (length > page.budget) {
        error = reason_text(Reason::tiffOjpegOverBudget, {{"width", page.width},
                                                          {"height", page.height},
                                                          {"need", size_text(length)},
                                                          {"budget", size_text(page.budget)}});
        return false;
    }
    std::vector<unsigned char> stream(static_cast<std::size_t>(length));
    const long got = page.read_at(stream.data(), stream.size(), offset);
    if (got != long(stream.size())) {
        error = page.cut_at(0, Reason::tiffCutOjpegEnds);
        return false;
    }
    std::vector<JSAMPLE> row(std::size_t(page.width) * 4u);
    Check c{};
    c.cinfo.err = jpeg_std_error(&c.err);
    c.err.error_exit = check_error;
    c.err.emit_message = check_message;
    c.cinfo.client_data = &c;
    jpeg_create_decompress(&c.cinfo);
    const bool whole = decode_to_end(c, stream.data(), static_cast<unsigned long>(stream.size()),
                                     row.data(), JDIMENSION(row.size()));
    const int rows = int(c.cinfo.output_scanline);
    jpeg_destroy_decompress(&c.cinfo);
    if (whole) return true;
    error = page.cut_at(rows, Reason::tiffCutOjpegDamaged, {{"detail", c.message}});
    return false;
}

}  // namespace preview
