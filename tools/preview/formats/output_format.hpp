// The output formats, one record each: the name, the extensions of a file in it, what it can
// hold (the pixel forms, the compressions), and the makers of its band codec and its file
// assembler (band_codec.hpp). The command line reads names and extensions from here, the
// scheduler its codec and assembler; adding a format is one record and its two halves.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "formats/band_codec.hpp"

namespace preview {

class OutputFile;

enum class OutputFormat { png, tiff };

struct FormatRecord {
    OutputFormat format;
    const char* name;                     // "png": as --format takes it and messages say it
    std::vector<std::string> extensions;  // lower case, with the dot; the first names new files
    std::vector<std::string> also_called; // other words --format takes ("tif")
    std::vector<PixelForm> forms;         // what a file in it can hold
    std::vector<TiffCompression> compressions;  // what --compression may ask; none: no choice
    std::unique_ptr<BandCodec> (*make_codec)(const PageLayout& page);
    std::unique_ptr<FileAssembler> (*make_assembler)(OutputFile& out, const PageLayout& page);
};

// Every output format, in the order help and messages list them.
const std::vector<FormatRecord>& output_formats();
const FormatRecord& format_record(OutputFormat format);
// By a --format word or a file's extension (".TIF" as ".tif"): null for none.
const FormatRecord* format_named(const std::string& word);
const FormatRecord* format_of_extension(const std::string& extension);

}  // namespace preview
