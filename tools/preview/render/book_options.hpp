// What a batch's book asks for: the PDF of all its pages (--pdf), the contact sheet
// (--contact-sheet) and its thumbnails' height, and --strict (pages unlike the rest fail).
// The command line fills it in; the batch's book (run/book_run.hpp) carries it out.
#pragma once

#include <string>

#include "render/contact_sheet.hpp"

namespace preview {

struct BookOptions {
    std::string pdf;    // "" for none
    std::string sheet;  // "" for none
    int thumbnail_height = kDefaultThumbnailHeight;
    bool strict = false;
    bool force = false;  // write even over an input
    std::string pdf_module;  // the PDF module's file (formats/pdf_document.hpp)
};

}  // namespace preview
