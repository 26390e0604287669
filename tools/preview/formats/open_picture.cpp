// Opening a picture: its kind from its first bytes (formats/loaders.hpp), its reader from that
// format's record, and the picture stood upright.
#include "formats/loaders.hpp"
#include "formats/orientation.hpp"
#include "formats/picture.hpp"
#include "formats/source.hpp"

namespace preview {

std::string side_refusal(unsigned long long width, unsigned long long height) {
    return "is " + std::to_string(width) + "x" + std::to_string(height) +
           " pixels; this tool takes 1 to " + std::to_string(kMaxSide) + " on a side";
}

std::string truncated_text(int rows_read, int width, int height, unsigned long long bytes,
                           const char* unfinished) {
    std::string where = rows_read >= 0 ? "after " + std::to_string(rows_read) + " of its " +
                                             std::to_string(height) + " rows"
                                       : std::string(unfinished);
    if (height == 0) where = "in its header";
    return "truncated: the file ends " + where + " (" + std::to_string(bytes) + " bytes" +
           (width ? ", the header claims " + std::to_string(width) + "x" +
                        std::to_string(height) + " pixels"
                  : std::string()) +
           ")";
}

std::string one_page(int page) {
    return "has one page; --page " + std::to_string(page) + " does not apply, that page is used";
}

std::unique_ptr<PictureReader> open_picture(std::unique_ptr<Source> source, std::string& error,
                                            const ReadOptions& options) {
    const Loader* loader = find_loader(*source);
    if (!loader) {
        error = unknown_format(*source);
        return nullptr;
    }
    std::unique_ptr<PictureReader> reader = loader->open(std::move(source), options, error);
    // A file of one page is used whichever page is asked for; the file's own word (stray
    // bytes in a JPEG's header), if any, is kept before this one.
    if (reader && !loader->several_pages && options.page > 1)
        reader->set_warning(reader->warning().empty()
                                ? one_page(options.page)
                                : reader->warning() + "; " + one_page(options.page));
    if (!reader || reader->orientation() == 1) return reader;
    return upright(std::move(reader), options.memory_budget, error);
}

std::unique_ptr<PictureReader> open_picture(const std::string& path, std::string& error,
                                            const ReadOptions& options) {
    std::unique_ptr<Source> source = Source::open(path, error);
    if (!source) return nullptr;
    return open_picture(std::move(source), error, options);
}

}  // namespace preview
