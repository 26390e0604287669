// Pictures stored turned or mirrored (the EXIF and TIFF orientations), stood upright while they
// are read. Mirrored rows are turned one by one as they come; everything else (upside down, on
// its side) goes through a scratch file of square tiles, so that memory stays a few bands
// whatever the picture's size. A TIFF stored mirrored or upside down (2 to 4) never comes here:
// its reader can take its strips from the last, and turns those itself (tiff_reader.cpp).
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "formats/picture.hpp"

namespace preview {

// `source` hands out its rows as they are stored, `source->orientation()` (1 to 8, numbered as
// EXIF and TIFF number them) says how they stand. Returns a reader of the upright picture:
// `source` itself when it stands upright already. The pass's buffers are held to
// `memory_budget`; nullptr with the reason in `error` when they cannot be.
std::unique_ptr<PictureReader> upright(std::unique_ptr<PictureReader> source,
                                       std::size_t memory_budget, std::string& error);

// Where the stored pixel (x, y) of a `width` x `height` picture stands once upright, and the
// stored pixel that stands at (x, y) upright: the two ways of one orientation.
struct Point {
    long x, y;
};
Point upright_of(int orientation, long width, long height, Point stored);
Point stored_of(int orientation, long width, long height, Point upright);

}  // namespace preview
