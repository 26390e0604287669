/*
 * Holds the words the program prints for its help and version options and hands them out as C
 * strings. Both functions only return a pointer: nothing is formatted, allocated or printed here,
 * so there is no state and no order of calls to keep. The text describes behaviour that is carried
 * out elsewhere, so a change to an option, a default or an exit status has to be repeated here by
 * hand.
 */
#include "command_line/help.hpp"

namespace preview {

namespace {

// The compiler joins adjacent literals into one string, so each piece has to end its own line with
// a newline escape; a piece without one would run into the next. Quotes inside the text need a
// backslash. The slash and star in the last example open no comment, since they stand inside a
// literal. Some statements mirror page_run.cpp and must change with it: 600 dpi for a layer
// without a resolution, the refusal to write over an input, and status 1 with a last line that
// counts a batch's failed pages.
constexpr const char* kHelp =
    "Usage: dotw-preview [OPTION]... LAYER OUT\n"
    "  or:  dotw-preview [OPTION]... --out-dir DIR LAYER...\n"
    "  or:  dotw-preview [OPTION]... --chart OUT\n"
    "  or:  dotw-preview --catalogue [--plugin PATH]\n"
    "Composite LAYER through the dotw halftone plug-in, tile by tile as a host does, and\n"
    "write the result to OUT; or each LAYER to a file of its name in DIR.\n"
    "\n"
    "LAYER and --base are PNG, TIFF or JPEG pictures; the layer's alpha is its coverage\n"
    "(a JPEG has none: it covers everywhere). A TIFF of several pages gives its first\n"
    "page unless --page says otherwise. OUT is PNG or TIFF by its name (.png, .tif,\n"
    ".tiff), in the narrowest form that holds the result: 1-bit when it is opaque black\n"
    "and white (TIFF: CCITT Group 4), 8-bit grey when it is opaque grey, RGB when\n"
    "opaque, RGBA otherwise (TIFF: Deflate). The output keeps the layer's resolution,\n"
    "600 dpi when it has none. \"-\" reads standard input or writes standard output (PNG\n"
    "unless --format says otherwise). An output that is one of the input files (by any\n"
    "name or link) is refused unless --force is given.\n"
    "\n"
    "Options:\n"
    "  --base FILE        the lower layer, the layer's size; default: transparent for\n"
    "                     merge, white paper for blend\n"
    "  --mode MODE        merge (default): over the lower layer, keeping its alpha;\n"
    "                     blend: onto the lower layer flattened over white\n"
    "  --out-dir DIR      write each LAYER to DIR, named after it with the extension of\n"
    "                     --format (png by default); pages are rendered several at a time\n"
    "  --base-dir DIR     with --out-dir: each layer's base is the file of the same name in\n"
    "                     DIR, where there is one\n"
    "  --chart OUT        render the built-in chart of the screen to OUT\n"
    "  --format FORMAT    png or tiff, for an OUT whose name does not say (\"-\", devices)\n"
    "                     and for --out-dir\n"
    "  --dpi N            the resolution written into the output, in place of the layer's\n"
    "  --compression C    for TIFF: group4 (1-bit pages only; others get deflate), lzw,\n"
    "                     deflate or none (default: group4 for 1-bit, else deflate)\n"
    "  --force            write even when the output is one of the inputs\n"
    "  --page N           page N (from 1) of a TIFF layer and base of several pages\n"
    "  --channels N       pixel layout handed to the plug-in: 1 grey, 3 blue-green-red\n"
    "                     (default 3)\n"
    "  --stride N         bytes per pixel in the colour tiles (default: 1 for grey, 4 for\n"
    "                     colour)\n"
    "  --threads N        threads per page for compositing and compressing (default: as\n"
    "                     many as speed a page up; a batch spends the other cores on other\n"
    "                     pages)\n"
    "  --max-memory SIZE  the most a file's claims may make the tool allocate while\n"
    "                     reading it, such as 512M or 2G (default 1G); a picture that needs\n"
    "                     more is refused, saying how much\n"
    "  --plugin PATH      the plug-in library to load (default: the one installed with\n"
    "                     this program)\n"
    "  --catalogue        print the plug-in's catalogue on standard error; alone, stop\n"
    "  -v, --verbose      print the catalogue and what was written on standard error\n"
    "  -h, --help         display this help and exit\n"
    "      --version      output version information and exit\n"
    "\n"
    "Examples:\n"
    "  dotw-preview --chart chart.png\n"
    "  dotw-preview --base page.png tones.png proof.png\n"
    "  dotw-preview --mode blend --dpi 600 tones.png print.tif\n"
    "  dotw-preview --mode blend --base-dir pages --out-dir print --format tiff tones/*.png\n"
    "\n"
    "Exit status: 0 when OUT (or every page) was written, 1 when something failed (OUT is\n"
    "then left as it was; with --out-dir the other pages are still written and a last line\n"
    "says how many failed), 2 for a usage error.\n";

}  // namespace

// The pointer leads to static storage: it stays valid for the whole run, and the caller must
// neither free it nor write through it.
const char* help_text() { return kHelp; }
const char* version_text() { return DOTW_VERSION; }

}  // namespace preview
