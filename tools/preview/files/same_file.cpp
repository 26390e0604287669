/*
 * Looks up device and inode by path or by descriptor, so that one file is recognised whichever way
 * it was reached.
 */
#include "files/same_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

namespace preview {

namespace {

FileIdentity from_stat(int result, const struct stat& st) {
    FileIdentity id;
    if (result != 0) return id;
    id.device = st.st_dev;
    id.inode = st.st_ino;
    id.known = true;
    return id;
}

}  // namespace

FileIdentity identity_of(const std::string& path) {
    if (path == "-") return identity_of_descriptor(STDIN_FILENO);
    struct stat st;
    const int r = ::stat(path.c_str(), &st);
    return from_stat(r, st);
}

FileIdentity identity_of_descriptor(int fd) {
    struct stat st;
    const int r = ::fstat(fd, &st);
    return from_stat(r, st);
}

bool same_file(const FileIdentity& a, const FileIdentity& b) {
    // An unknown identity equals nothing, not even another unknown one, whose zero device and
    // inode would otherwise match.
    return a.known && b.known && a.device == b.device && a.inode == b.inode;
}

}  // namespace preview
