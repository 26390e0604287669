// A page of a book rendered apart (in another process, or a worker of the page in the browser,
// with memory of its own) as one self-contained run of bytes, for the book's assembly
// (run/book_assembly.hpp) to take in: which page of which book it is, its report (lines, ok,
// form), its shape for the preflight, its PDF picture with its encoded bytes, its thumbnail.
//
// The bytes: the magic "dotw page 1\n" (12 bytes; another layout gets another magic), then
// the fields in order, each little-endian: u32 and u64 integers, booleans and small enums as
// one byte, doubles as the u64 of their bits, strings and byte runs as a u64 length and the
// bytes. Reading checks every length against what is left and every value against what it may
// be, and the blob must end where its last field does: a damaged blob is refused, never read
// past.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "formats/pixel_form.hpp"
#include "render/page_agreement.hpp"
#include "run/book_run.hpp"

namespace preview {

struct PageBlob {
    std::uint32_t pages = 0;  // the book's page count
    std::uint32_t index = 0;  // this page's, from 0
    std::string name;         // the page's name in the plan
    // Its report.
    std::string lines;
    bool ok = false;
    PixelForm form = PixelForm::rgba;
    bool colour = false;
    PageShape shape;
    BookRun::Share share;
};

std::vector<std::uint8_t> page_blob_bytes(const PageBlob& blob);
// False, with the reason, when `data` is not a whole page blob.
bool read_page_blob(const std::uint8_t* data, std::size_t size, PageBlob& blob,
                    std::string& error);

}  // namespace preview
