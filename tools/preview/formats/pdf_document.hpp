// The boundary between dotw-preview and its PDF module (dotw-preview-pdf.so), which puts the
// book's document together with libqpdf. The module is opened only when a run writes a book:
// libqpdf and the cryptography libraries it brings along would otherwise be loaded, and cost
// their start-up and their memory, in every run. A flat C boundary, as for the plug-in.
#pragma once

#include <cstddef>

extern "C" {

// One page's picture, its encoded bytes waiting in the book's scratch file.
struct DotwPdfPage {
    int width;
    int height;
    double x_dpi;
    double y_dpi;
    int ccitt;    // 1: 1 bit, CCITT Group 4; 0: 8 bits, Flate with PNG predictors
    int colours;  // 1: grey, 3: RGB
    const long long* offsets;  // its pieces of the scratch file, in order
    const std::size_t* sizes;
    std::size_t pieces;
};

// The document as a whole: its information dictionary, its pages' boxes and, for PDF/X-1a,
// its output intent. Strings are UTF-8 and NUL-terminated.
struct DotwPdfDocument {
    const char* title;
    const char* producer;
    const char* date;         // CreationDate and ModDate, "D:YYYYMMDDHHmmSSZ"
    double bleed_points;      // each page's TrimBox is its picture less this on every side
    int pdf_x;                // 1: PDF/X-1a:2001 (PDF 1.3, an output intent, Trapped /False)
    const char* output_condition;       // the ICC registry's name of the printing condition
    const char* output_condition_text;  // the condition in words, for OutputCondition and Info
};

// Takes the next bytes of the document; returns 0, or not 0 when they cannot be written.
typedef int (*DotwPdfOutput)(void* context, const void* data, std::size_t size);

// Writes the document of `count` pages, as `document` says, through `output`, each page's image
// data read back from `scratch_fd` as it is written. Returns 1, or 0 with the reason in `error` (NUL-terminated).
typedef int (*DotwPdfWriteDocument)(const DotwPdfDocument* document, const DotwPdfPage* pages,
                                    std::size_t count, int scratch_fd,
                                    DotwPdfOutput output, void* context, char* error,
                                    std::size_t error_size);

// Named anew whenever the boundary changes: a module of another build is then refused for want of
// it, rather than called with arguments of another shape.
#define DOTW_PDF_WRITE_DOCUMENT "dotw_pdf_write_book"

}  // extern "C"

namespace preview {

// Each page's size on paper, in points: pixels / dpi x 72.
inline double page_points(int pixels, double dpi) { return double(pixels) / dpi * 72.0; }

}  // namespace preview
