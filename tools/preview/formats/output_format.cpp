#include "formats/output_format.hpp"

#include <algorithm>
#include <cctype>

#include "files/output_file.hpp"

namespace preview {

namespace {

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool holds(const std::vector<std::string>& words, const std::string& word) {
    return std::find(words.begin(), words.end(), word) != words.end();
}

std::unique_ptr<BandCodec> png_codec(const PageLayout& page) { return make_png_codec(page.width); }
std::unique_ptr<FileAssembler> png_assembler(OutputFile& out, const PageLayout& page) {
    return make_png_assembler(out, page);
}

}  // namespace

const std::vector<FormatRecord>& output_formats() {
    static const std::vector<FormatRecord> formats = {
        {OutputFormat::png, "png", {".png"}, {},
         {PixelForm::bilevel, PixelForm::grey, PixelForm::rgb, PixelForm::rgba}, {},
         png_codec, png_assembler},
        {OutputFormat::tiff, "tiff", {".tif", ".tiff"}, {"tif"},
         {PixelForm::bilevel, PixelForm::grey, PixelForm::rgb, PixelForm::rgba},
         {TiffCompression::group4, TiffCompression::lzw, TiffCompression::deflate,
          TiffCompression::none},
         make_tiff_codec, make_tiff_assembler},
    };
    return formats;
}

const FormatRecord& format_record(OutputFormat format) {
    for (const FormatRecord& r : output_formats())
        if (r.format == format) return r;
    return output_formats().front();
}

const FormatRecord* format_named(const std::string& word) {
    const std::string w = lower(word);
    for (const FormatRecord& r : output_formats())
        if (w == r.name || holds(r.also_called, w)) return &r;
    return nullptr;
}

const FormatRecord* format_of_extension(const std::string& extension) {
    const std::string e = lower(extension);
    for (const FormatRecord& r : output_formats())
        if (holds(r.extensions, e)) return &r;
    return nullptr;
}

}  // namespace preview
