// What a batch's book asks for: the PDF of all its pages (--pdf), the contact sheet
// (--contact-sheet) and its thumbnails' height, and --strict (pages unlike the rest fail).
// The command line fills it in; the batch's book (run/book_run.hpp) carries it out.
#pragma once

#include <string>

#include "formats/pdf_document.hpp"
#include "render/contact_sheet.hpp"

namespace preview {

struct BookOptions {
    std::string pdf;    // "" for none
    std::string sheet;  // "" for none
    int thumbnail_height = kDefaultThumbnailHeight;
    bool strict = false;
    bool force = false;  // write even over an input
    std::string pdf_module;  // the PDF module's file (formats/pdf_document.hpp)
    // The PDF writer linked into the program (formats/pdf_document.cpp), used in place of the
    // module; null: the module is loaded.
    DotwPdfWriteDocument pdf_writer = nullptr;
    // --order given: the pages in the arguments' order, not in natural order of their names.
    bool order_given = false;
    // --bleed MM: what each page's picture has beyond its trim on every side (0: none).
    double bleed_mm = 0;
    // --trim: the book's trim size in millimetres (0 x 0: not given).
    double trim_width_mm = 0, trim_height_mm = 0;
    // --title: the PDF's title ("": the PDF's name).
    std::string title;
    // --pdf-x: a PDF/X-1a:2001 file, for the output condition named (an ICC registry's name).
    bool pdf_x = false;
    std::string output_condition = "JC200103";
    // --allow-odd-count: a page count that is not a multiple of 4 is no finding.
    bool allow_odd_count = false;
    // --preflight: the findings from the pages' headers alone; nothing is rendered.
    bool preflight_only = false;
};

}  // namespace preview
