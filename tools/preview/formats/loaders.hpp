// The picture formats the tool reads, one record each: how its first bytes are told, what its
// header says before any pixel is decoded, and how a reader is opened on it. Every reader is
// opened the same way, from a Source, whatever the Source reads.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "formats/picture.hpp"
#include "formats/source.hpp"

namespace preview {

// What a file says of itself before its pixels are read.
struct PictureHeader {
    int pages = 1;
};

struct Loader {
    const char* name;  // "PNG"
    // Whether a file's first bytes (Source::head()) are this format's signature.
    bool (*sniff)(const unsigned char* head, std::size_t size);
    // Whether a file may hold more than one page (ReadOptions::page chooses); a format of one
    // page is used whichever page is asked for, with a warning (open_picture).
    bool several_pages;
    // The header of the file at the start of `source`. False with the reason in `error`.
    bool (*header)(Source& source, std::size_t memory_budget, PictureHeader& header,
                   std::string& error);
    // A reader of `source`'s picture, which owns `source` from here on; nothing has been read
    // from it in order yet. nullptr with the reason in `error`.
    std::unique_ptr<PictureReader> (*open)(std::unique_ptr<Source> source,
                                           const ReadOptions& options, std::string& error);
};

// The format whose signature starts `source`, or nullptr: where the first bytes are looked at.
const Loader* find_loader(const Source& source);

// The format of the regular file at `path`, told from its first bytes; nullptr when it is
// none the tool reads, cannot be opened, or is not a regular file (a FIFO is not opened for
// good, nor read).
const Loader* loader_of_file(const std::string& path);

// The refusal of a source no loader takes: "is empty", or "not a PNG, TIFF or JPEG file".
std::string unknown_format(const Source& source);

}  // namespace preview
