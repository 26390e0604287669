// Opening a picture: its kind from its first bytes (formats/loaders.hpp), its reader from that
// format's record, and the picture stood upright.
#include "formats/loaders.hpp"
#include "formats/orientation.hpp"
#include "formats/picture.hpp"
#include "formats/reasons.hpp"
#include "formats/source.hpp"

namespace preview {

std::string side_refusal(unsigned long long width, unsigned long long height) {
    return reason_text(Reason::sideRange,
                       {{"width", width}, {"height", height}, {"most", kMaxSide}});
}

std::string truncated_text(int rows_read, int width, int height, unsigned long long bytes,
                           Reason unfinished) {
    // The header gives both sides at once: none before it is read, both after.
    if (height == 0) return reason_text(Reason::truncatedHeader, {{"bytes", bytes}});
    return reason_text(
        rows_read >= 0 ? Reason::truncatedRows : unfinished,
        {{"rows", rows_read}, {"height", height}, {"bytes", bytes}, {"width", width}});
}

std::string one_page(int page) { return reason_text(Reason::onePage, {{"page", page}}); }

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
