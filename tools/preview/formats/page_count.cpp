#include "formats/page_count.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "formats/loaders.hpp"
#include "formats/source.hpp"

namespace preview {

int count_pages(const std::string& path, std::size_t memory_budget, std::string& error) {
    // A FIFO or device is read once, by the page itself: one page.
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return 1;
    // The path itself, even "-": standard input is not counted, but read once by its page.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = std::strerror(errno);
        return 0;
    }
    const std::unique_ptr<Source> source = Source::from_descriptor(fd, path, error);
    if (!source) return 0;
    const Loader* loader = find_loader(*source);
    if (!loader) return 1;  // read (and any fault found) as the page it is
    PictureHeader header;
    if (!loader->header(*source, memory_budget, header, error)) return 0;
    return header.pages;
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
