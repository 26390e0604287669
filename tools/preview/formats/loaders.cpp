#include "formats/loaders.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "formats/jpeg_reader.hpp"
#include "formats/png_reader.hpp"
#include "formats/reasons.hpp"
#include "formats/tiff_client.hpp"
#include "formats/tiff_reader.hpp"

namespace preview {

namespace {

bool one_page_header(Source&, std::size_t, PictureHeader& header, std::string&) {
    header.pages = 1;
    return true;
}

bool tiff_header(Source& source, std::size_t memory_budget, PictureHeader& header,
                 std::string& error) {
    if (!source.make_seekable(error)) return false;
    TiffIo io;
    io.source = &source;
    TIFF* tif = open_tiff_client(&io, source.name(), "r", memory_budget);
    if (tif) {
        header.pages = int(TIFFNumberOfDirectories(tif));
        TIFFClose(tif);
    }
    if (!tif) {
        error = t_tiff_message.empty()
                    ? reason_text(Reason::tiffHeaderUnread)
                    : reason_text(Reason::tiffDamaged, {{"detail", take_tiff_message("")}});
        return false;
    }
    if (header.pages < 1) {
        error = reason_text(Reason::tiffNoPage);
        return false;
    }
    return true;
}

std::unique_ptr<PictureReader> open_png_file(std::unique_ptr<Source> source,
                                             const ReadOptions& options, std::string& error) {
    return open_png(std::move(source), options, error);
}

// The formats, each once. Their signatures do not overlap, so their order says nothing.
const Loader kLoaders[] = {
    {"PNG", is_png, false, one_page_header, open_png_file},
    {"TIFF", is_tiff, true, tiff_header, open_tiff},
    {"JPEG", is_jpeg, false, one_page_header, open_jpeg},
};

}  // namespace

const Loader* find_loader(const Source& source) {
    for (const Loader& loader : kLoaders)
        if (loader.sniff(source.head(), source.head_size())) return &loader;
    return nullptr;
}

const Loader* loader_of_file(const std::string& path) {
    // Opened without waiting, so that a FIFO's writer is not waited for; only a regular file's
    // bytes are looked at.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return nullptr;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return nullptr;
    }
    std::string error;
    const std::unique_ptr<Source> source = Source::from_descriptor(fd, path, error);
    return source ? find_loader(*source) : nullptr;
}

std::string unknown_format(const Source& source) {
    return reason_text(source.head_size() == 0 ? Reason::fileEmpty : Reason::notPicture);
}

}  // namespace preview
