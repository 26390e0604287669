#include "formats/tiff_fax.hpp"

#include "formats/tiff_client.hpp"

namespace preview {

namespace {

// The CCITT codecs call a fill routine once for each row they decode. The rows decoded are
// counted here, on the decoding thread, through libtiff's own routine.
thread_local FaxRowCount::Fill t_fax_fill = nullptr;
thread_local std::uint32_t t_fax_rows = 0;

void counting_fax_fill(unsigned char* buf, std::uint32_t* runs, std::uint32_t* erun,
                       std::uint32_t lastx) {
    ++t_fax_rows;
    t_fax_fill(buf, runs, erun, lastx);
}

bool is_fax(std::uint16_t compression) {
    return compression == COMPRESSION_CCITTRLE || compression == COMPRESSION_CCITTRLEW ||
           compression == COMPRESSION_CCITTFAX3 || compression == COMPRESSION_CCITTFAX4;
}

}  // namespace

bool FaxRowCount::start(const TiffPage& page) {
    if (!is_fax(page.compression)) return false;
    Fill fill = nullptr;
    if (!TIFFGetField(page.tif, TIFFTAG_FAXFILLFUNC, &fill) || !fill) return false;
    fill_ = fill;
    TIFFSetField(page.tif, TIFFTAG_FAXFILLFUNC, counting_fax_fill);
    return true;
}

void FaxRowCount::before_decode() {
    t_fax_fill = fill_;
    t_fax_rows = 0;
}

bool FaxRowCount::judge(const TiffPage& page, std::uint32_t index, int first_row,
                        std::uint32_t rows, const std::function<tmsize_t()>& decode,
                        std::string& error) {
    // The rows decoded decide, and an error on the way (a bad code, after which the Group 4
    // decoder goes on making rows).
    bool whole = t_fax_rows >= rows && t_tiff_message.empty(), retried = false;
    if (!whole && t_fax_rows <= 1 && !decoded_any_ && retry_without_eols(page)) {
        retried = true;
        t_tiff_message.clear();
        before_decode();
        // A guess at the coding holds only if the decoder gets through every row with
        // nothing to report: it goes on past bad codes, row after row, and pads data
        // that ends with zeros, which it takes for rows ending early.
        const unsigned reports = tiff_reports();
        whole = decode() >= 0 && t_fax_rows >= rows && tiff_reports() == reports;
    }
    if (whole) {
        t_tiff_message.clear();
        decoded_any_ = true;
        return true;
    }
    if (retried) {
        t_tiff_message.clear();
        error = page.cut_at(first_row, Reason::tiffCutGroup3);
        return false;
    }
    const int at = first_row + int(t_fax_rows < rows ? t_fax_rows : 0);
    error =
        !t_tiff_message.empty()
            ? page.cut_at(at, take_tiff_message(""))
            : page.cut_at(at, page.tiled() ? Reason::tiffCutCcittTile : Reason::tiffCutCcittStrip,
                          {{"rows", t_fax_rows},
                           {"total", rows},
                           {"strip", index + 1},
                           {"tile", index + 1}});
    return false;
}

// Group 3 1-D data may come without EOL codes: rows of Modified Huffman codes one after
// another. libtiff's Group 3 decoder looks for an EOL before each row, finds none, and gives up
// after one white row (tiff2rgba then shows a blank page). When the file's first strip or tile
// ends that way, the file is decoded as Modified Huffman rows without alignment instead, and
// that decoder decides (see judge). (Data with EOL codes that merely breaks off gets through
// more than one row first, and is not retried.)
bool FaxRowCount::retry_without_eols(const TiffPage& page) {
    if (page.compression != COMPRESSION_CCITTFAX3 || without_eols_) return false;
    std::uint32_t options = 0;
    TIFFGetFieldDefaulted(page.tif, TIFFTAG_GROUP3OPTIONS, &options);
    if (options & GROUP3OPT_2DENCODING) return false;
    without_eols_ = true;
    Fill fill = nullptr;
    if (!TIFFSetField(page.tif, TIFFTAG_COMPRESSION, COMPRESSION_CCITTRLE) ||
        !TIFFSetField(page.tif, TIFFTAG_FAXMODE, FAXMODE_CLASSIC) ||
        !TIFFGetField(page.tif, TIFFTAG_FAXFILLFUNC, &fill) || !fill)
        return false;
    fill_ = fill;
    TIFFSetField(page.tif, TIFFTAG_FAXFILLFUNC, counting_fax_fill);
    return true;
}

}  // namespace preview
