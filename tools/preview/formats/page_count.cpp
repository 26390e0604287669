/*
 * Counts pages by letting libtiff walk the file's directories, after cheaper tests have settled
 * whatever is not a regular TIFF file, and builds numbered output names that sort in page order.
 */
#include "formats/page_count.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "formats/tiff_client.hpp"
#include "formats/tiff_reader.hpp"

namespace preview {

int count_pages(const std::string& path, std::size_t memory_budget, std::string& error) {
    // A FIFO or device is read once, by the page itself: one page.
    struct stat st;
    // Tested before open, which on a FIFO would wait for a writer. A failed stat falls through, so
    // that open reports the reason.
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return 1;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = std::strerror(errno);
        return 0;
    }
    unsigned char head[8] = {};
    const ssize_t got = ::pread(fd, head, sizeof head, 0);
    if (got < 0 || !is_tiff(head, std::size_t(got))) {
        ::close(fd);
        return 1;  // read (and any fault found) as the page it is
    }
    TiffIo io;
    io.fd = fd;
    // `io` lives on this stack frame, so the handle must be closed before returning; the
    // descriptor is closed separately, after it.
    TIFF* tif = open_tiff_client(&io, path, "r", memory_budget);
    if (!tif) {
        ::close(fd);
        error = "damaged TIFF (" + take_tiff_message("cannot read its header") + ")";
        return 0;
    }
    const int pages = int(TIFFNumberOfDirectories(tif));
    TIFFClose(tif);
    ::close(fd);
    if (pages < 1) error = "damaged TIFF (no page in it)";
    return pages;
}

std::string page_file_name(const std::string& stem, int page, int pages,
                           const std::string& extension) {
    std::string number = std::to_string(page);
    // Page 7 of 12 gives "007", of 1200 "0007".
    const std::size_t digits = std::max<std::size_t>(3, std::to_string(pages).size());
    if (number.size() < digits) number.insert(0, digits - number.size(), '0');
    return stem + "-" + number + extension;
}

}  // namespace preview
