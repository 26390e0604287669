// Why a picture cannot be read, or what is odd about one that can: every reason the readers
// give, in one list. Each has a stable key (the page looks its words up by it, in English and
// Japanese, in web/strings.js) and an English text whose {named} fields take the values of the
// case: numbers, sizes, and free text from a library (libtiff's or libjpeg's own words, the
// system's), which stays as it was said.
//
// `reason_text` makes a reader's message from its key and values; `match_reason` takes such a
// message and finds its key and values again, for a front end that shows it in another language.
// Nothing here but the standard library: the page's WebAssembly module compiles it too.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace preview {

// The list: key, English text. A message whose facts differ in its words (one page or several,
// a strip or a tile) is an entry for each, so that every field is a value and never a word.
// clang-format off
#define DOTW_REASONS(X)                                                                           \
    /* Any picture */                                                                            \
    X(fileEmpty, "is empty")                                                                     \
    X(notPicture, "not a PNG, TIFF or JPEG file")                                                \
    X(streamNoBack, "cannot go back in a stream already read past its first bytes")              \
    X(sideRange, "is {width}x{height} pixels; this tool takes 1 to {most} on a side")           \
    X(truncatedRows, "truncated: the file ends after {rows} of its {height} rows ({bytes} bytes, " \
                     "the header claims {width}x{height} pixels)")                               \
    X(truncatedLastPass, "truncated: the file ends before the last pass of its rows ({bytes} "   \
                         "bytes, the header claims {width}x{height} pixels)")                   \
    X(truncatedLastScan, "truncated: the file ends before the last scan of its rows ({bytes} "   \
                         "bytes, the header claims {width}x{height} pixels)")                   \
    X(truncatedHeader, "truncated: the file ends in its header ({bytes} bytes)")                 \
    X(holdsLess, "holds less than its header claims: the picture data ends after {rows} of "     \
                 "{height} rows (the header claims {width}x{height} pixels)")                    \
    X(outOfMemory, "out of memory")                                                              \
    X(outOfMemoryDecoding, "out of memory while decoding")                                       \
    X(pixelLayout, "unexpected pixel layout after conversion")                                   \
    X(afterPictureData, "after the picture data: {detail}")                                      \
    X(onePage, "has one page; --page {page} does not apply, that page is used")                  \
    /* The base against the layer, and the band a render holds */                                \
    X(baseSizeDiffers, "is {baseWidth}x{baseHeight}, the layer is {width}x{height}")             \
    X(bandOutOfMemory, "out of memory for {width} pixels across")                                \
    /* Stored turned: stood upright in bands, or through a scratch file */                       \
    X(sidewaysOverBudget, "is stored on its side (orientation {orientation}), stood upright "    \
                          "{rows} rows at a time: needs {need} for its bands; the memory budget " \
                          "is {budget} (--max-memory)")                                          \
    X(upsideDownOverBudget, "is stored upside down (orientation {orientation}), stood upright "  \
                            "{rows} rows at a time: needs {need} for its bands; the memory "     \
                            "budget is {budget} (--max-memory)")                                 \
    X(sidewaysScratchFull, "is stored on its side (orientation {orientation}) and is stood "     \
                           "upright through a scratch file: it needs {need} of scratch space "   \
                           "in {folder}; {free} are free; set TMPDIR to a folder with room")    \
    X(upsideDownScratchFull, "is stored upside down (orientation {orientation}) and is stood "   \
                             "upright through a scratch file: it needs {need} of scratch space " \
                             "in {folder}; {free} are free; set TMPDIR to a folder with room")  \
    X(scratchWrite, "cannot write the scratch file it is turned through: {detail}")              \
    X(scratchRead, "cannot read the scratch file it is turned through: {detail}")                \
    /* PNG */                                                                                    \
    X(pngNotPng, "not a PNG file")                                                               \
    X(pngTooLarge, "is {width}x{height} pixels; the most this tool takes is {most} on a side")  \
    X(pngInterlacedOverBudget, "is interlaced, {width}x{height} at {bits} bits a pixel: needs "  \
                               "{need} for its passes; the memory budget is {budget} "          \
                               "(--max-memory); save it without interlacing")                    \
    X(pngInterlacedNoMemory, "not enough memory to put this interlaced picture together "        \
                             "({size}); save it without interlacing")                            \
    X(pngNoEnd, "ends without its end chunk (IEND); the picture data is complete")               \
    X(pngDamaged, "damaged PNG ({detail})")                                                      \
    X(pngUnread, "damaged PNG (cannot read)")                                                    \
    /* JPEG */                                                                                   \
    X(jpegStrayByte, "has 1 stray byte between its header segments; skipped, as other decoders " \
                     "skip them")                                                                \
    X(jpegStrayBytes, "has {bytes} stray bytes between its header segments; skipped, as other "  \
                      "decoders skip them")                                                      \
    X(jpegStrayBytesPlaces, "has {bytes} stray bytes between its header segments (in {places} "  \
                            "places); skipped, as other decoders skip them")                     \
    X(jpegCmyk, "is a CMYK JPEG; this tool reads grey and colour (YCbCr or RGB) JPEGs: convert " \
                "it to RGB first")                                                               \
    X(jpegColourSpace, "unsupported JPEG colour space ({space}, {components} components)")       \
    X(jpegProgressiveOverBudget, "is a progressive JPEG of {width}x{height} pixels, decoded "    \
                                 "whole: needs {need} for its coefficients; the memory budget "  \
                                 "is {budget} (--max-memory); save it as baseline (sequential) " \
                                 "JPEG")                                                         \
    X(jpegNoEnd, "ends without its end marker (EOI); the picture data is complete")              \
    X(jpegBits, "is a {bits}-bit JPEG; this tool reads 8-bit JPEGs: convert it to 8 bits first") \
    X(jpegLossless, "is a lossless or hierarchical JPEG ({detail}); this tool reads baseline "   \
                    "and progressive JPEGs")                                                     \
    X(jpegTooLarge, "is {width}x{height} pixels; a JPEG is read up to {most} on a side")        \
    X(jpegDamaged, "damaged JPEG ({detail})")                                                    \
    X(jpegUnread, "damaged JPEG (cannot read)")                                                  \
    /* TIFF: the file and its pages */                                                           \
    X(tiffDamaged, "damaged TIFF ({detail})")                                                    \
    X(tiffHeaderUnread, "damaged TIFF (cannot read its header)")                                 \
    X(tiffPageHeaderUnread, "damaged TIFF (cannot read the page's header)")                      \
    X(tiffNoPage, "damaged TIFF (no page in it)")                                                \
    X(tiffScanlineSize, "damaged TIFF (scanline size)")                                          \
    X(tiffPages, "has {pages} pages; page 1 is used (--page N chooses another)")                 \
    X(tiffNoSuchPage, "has {pages} pages; there is no page {page}")                              \
    /* TIFF: its samples and layout */                                                           \
    X(tiffSignedSamples, "has signed {bits}-bit samples; this tool reads unsigned ones: save it " \
                         "with unsigned samples")                                                \
    X(tiffFloatSamples, "has {bits}-bit floating-point samples; this tool reads unsigned "      \
                        "integer ones of 1, 2, 4, 8 and 16 bits: save it with integer samples")  \
    X(tiffComplexSamples, "has complex {bits}-bit samples; this tool reads unsigned integer "   \
                          "ones")                                                                \
    X(tiffSampleBits, "has {bits}-bit samples; this tool reads 1-, 2-, 4-, 8- and 16-bit TIFFs") \
    X(tiffColourBits, "has {bits}-bit colour samples; this tool reads colour TIFFs of 8 and 16 " \
                      "bits")                                                                    \
    X(tiffCmykBits, "has {bits}-bit CMYK samples; this tool reads CMYK TIFFs of 8 bits")         \
    X(tiffPaletteBits, "has {bits}-bit palette indexes; this tool reads palettes of 1, 2, 4 and " \
                       "8 bits")                                                                 \
    X(tiffLayout, "unsupported TIFF layout ({detail})")                                          \
    X(tiffLayoutCannot, "unsupported TIFF layout (cannot read {detail})")                        \
    /* TIFF: over the memory budget */                                                           \
    X(tiffPieceOverBudget, "is {width}x{height}: needs {need} for one strip or tile of it at "   \
                           "once; the memory budget is {budget} (--max-memory)")                 \
    X(tiffStripOverBudget, "is {width}x{height}: needs {need} for one strip of it at once; the " \
                           "memory budget is {budget} (--max-memory)")                           \
    X(tiffTileOverBudget, "is {width}x{height}: needs {need} for one tile of it at once; the "   \
                          "memory budget is {budget} (--max-memory)")                            \
    X(tiffOjpegOverBudget, "is {width}x{height}: needs {need} for its old-style JPEG stream at " \
                           "once; the memory budget is {budget} (--max-memory)")                 \
    X(tiffBottomUpOverBudget, "is stored bottom-up (orientation {orientation}) in strips of "    \
                              "{rows} rows: needs {need} for one strip of it at once; the "      \
                              "memory budget is {budget} (--max-memory); save it top-down or "   \
                              "in smaller strips")                                               \
    /* TIFF: its data breaks off, or is damaged, at a row */                                     \
    X(tiffCut, "damaged or truncated TIFF at row {row} of {height} ({detail})")                  \
    X(tiffCutUnread, "damaged or truncated TIFF at row {row} of {height} (cannot read)")         \
    X(tiffCutGroup3, "damaged or truncated TIFF at row {row} of {height} (its Group 3 data "     \
                     "decodes neither with EOL codes nor without them)")                         \
    X(tiffCutCcittStrip, "damaged or truncated TIFF at row {row} of {height} (its CCITT data "   \
                         "ends after {rows} of the {total} rows of its strip {strip})")          \
    X(tiffCutCcittTile, "damaged or truncated TIFF at row {row} of {height} (its CCITT data "    \
                        "ends after {rows} of the {total} rows of its tile {tile})")             \
    X(tiffCutTileData, "damaged or truncated TIFF at row {row} of {height} (the data of its "    \
                       "tile {tile} ends before its rows do)")                                   \
    X(tiffCutOjpegEnds, "damaged or truncated TIFF at row {row} of {height} (its JPEG stream "   \
                        "ends before its end marker)")                                           \
    X(tiffCutOjpegDamaged, "damaged or truncated TIFF at row {row} of {height} (damaged JPEG "   \
                           "data in its JPEG stream ({detail}))")                                \
    X(tiffCutJpegStripEnds, "damaged or truncated TIFF at row {row} of {height} (the JPEG data " \
                            "of its strip {strip} ends before its rows do)")                     \
    X(tiffCutJpegTileEnds, "damaged or truncated TIFF at row {row} of {height} (the JPEG data "  \
                           "of its tile {tile} ends before its rows do)")                        \
    X(tiffCutJpegStripEndsSaid, "damaged or truncated TIFF at row {row} of {height} (the JPEG "  \
                                "data of its strip {strip} ends before its rows do ({detail}))") \
    X(tiffCutJpegTileEndsSaid, "damaged or truncated TIFF at row {row} of {height} (the JPEG "   \
                               "data of its tile {tile} ends before its rows do ({detail}))")    \
    X(tiffCutJpegRowsEndsSaid, "damaged or truncated TIFF at row {row} of {height} (the JPEG "   \
                               "data of its strips or tiles of rows {first} to {last} ends "     \
                               "before its rows do ({detail}))")                                 \
    X(tiffCutJpegStripDamaged, "damaged or truncated TIFF at row {row} of {height} (damaged "    \
                               "JPEG data in its strip {strip} ({detail}))")                     \
    X(tiffCutJpegTileDamaged, "damaged or truncated TIFF at row {row} of {height} (damaged "     \
                              "JPEG data in its tile {tile} ({detail}))")                        \
    X(tiffCutJpegRowsDamaged, "damaged or truncated TIFF at row {row} of {height} (damaged "     \
                              "JPEG data in its strips or tiles of rows {first} to {last} "      \
                              "({detail}))")                                                     \
    X(tiffBreaksOff, "truncated or damaged TIFF: its picture data breaks off at row {row} of "   \
                     "{height} ({detail})")                                                      \
    X(tiffBreaksOffStart, "truncated or damaged TIFF: its picture data breaks off at row {row} " \
                          "of {height} (cannot start inflating)")                                \
    X(tiffBreaksOffBytes, "truncated or damaged TIFF: its picture data breaks off at row {row} " \
                          "of {height} (the strip's bytes end early)")                           \
    X(tiffBreaksOffData, "truncated or damaged TIFF: its picture data breaks off at row {row} "  \
                         "of {height} (the strip's data ends early)")                            \
    X(tiffBreaksOffDeflate, "truncated or damaged TIFF: its picture data breaks off at row "     \
                            "{row} of {height} (Deflate: {detail})")
// clang-format on

enum class Reason {
#define DOTW_REASON_ID(key, text) key,
    DOTW_REASONS(DOTW_REASON_ID)
#undef DOTW_REASON_ID
};

struct ReasonEntry {
    const char* key;   // "tiffSignedSamples"
    const char* text;  // "has signed {bits}-bit samples; ..."
};

// The list in the order of `Reason`, and its length.
extern const ReasonEntry kReasonList[];
extern const std::size_t kReasonCount;

const ReasonEntry& reason_entry(Reason reason);
// The entry of `key`, or nullptr.
const ReasonEntry* find_reason(const std::string& key);
// The names of a text's fields, each once, in the order they first come.
std::vector<std::string> reason_fields(const char* text);

// A field's value: text as it is, a number in decimal.
struct ReasonField {
    const char* name;
    std::string value;
    ReasonField(const char* n, std::string v) : name(n), value(std::move(v)) {}
    ReasonField(const char* n, const char* v) : name(n), value(v) {}
    template <class T, typename std::enable_if<std::is_integral<T>::value, int>::type = 0>
    ReasonField(const char* n, T v) : name(n), value(std::to_string(v)) {}
};

// The English message of `reason` with its fields filled in (a field not given stays {name}).
std::string reason_text(Reason reason, std::initializer_list<ReasonField> fields = {});
std::string reason_text(Reason reason, const std::vector<ReasonField>& fields);

// A message found in the list: its key, and its fields' values by name in the order they
// first come in the text.
struct ReasonMatch {
    std::string key;
    std::vector<std::pair<std::string, std::string>> values;
};

// The same by key, for a front end that holds the key and values as text: false, `text`
// untouched, for a key not in the list.
bool reason_text(const ReasonMatch& reason, std::string& text);

// Which entry `message` was made from, and with which values: of the entries whose text it
// fits, the one with the most words of its own (a message of libtiff's that happens to read as
// one of this tool's own is taken as the tool's). A field takes any text but where its name says
// a number (width, rows, page...: digits) or a size (need, budget, size, free: as size_text
// writes it). False, `match` untouched, when none fits.
bool match_reason(const std::string& message, ReasonMatch& match);

}  // namespace preview
