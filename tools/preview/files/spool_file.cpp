#include "files/spool_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "files/io.hpp"

namespace preview {

namespace {

// An unnamed file in `folder`, or one made under a fresh name and unlinked at once where the
// file system has no unnamed ones; -1 with errno set.
int unnamed_file_in(const std::string& folder) {
    const int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR)) return fd;
    std::string name = folder + (folder.back() == '/' ? "" : "/") + ".dotw-preview-XXXXXX";
    const int named = ::mkostemp(&name[0], O_CLOEXEC);
    if (named < 0) return -1;
    if (::unlink(name.c_str()) != 0) {
        const int e = errno;
        ::close(named);
        errno = e;
        return -1;
    }
    return named;
}

}  // namespace

std::string temporary_folder() {
    const char* dir = std::getenv("TMPDIR");
    return dir && *dir ? dir : "/tmp";
}

ScratchFile make_scratch_file(const std::string& beside, std::string& error) {
    std::vector<std::string> folders;
    if (!beside.empty()) folders.push_back(beside);
    folders.push_back(temporary_folder());
    std::string reasons;
    for (const std::string& folder : folders) {
        const int fd = unnamed_file_in(folder);
        if (fd >= 0) return {fd, folder};
        reasons += (reasons.empty() ? "" : "; nor in ") + folder + ": " + std::strerror(errno);
    }
    error = "cannot make a scratch file in " + reasons;
    return {};
}

}  // namespace preview
