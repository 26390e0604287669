// Whether two names (or a name and an open descriptor) are one file: the same device and
// inode, whatever path, symlink or hard link leads there.
#pragma once

#include <sys/types.h>

#include <string>

namespace preview {

struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    bool known = false;  // false: no such file (or it cannot be looked at)
};

// The file `path` stands for, symlinks followed; "-" is standard input.
FileIdentity identity_of(const std::string& path);
FileIdentity identity_of_descriptor(int fd);

bool same_file(const FileIdentity& a, const FileIdentity& b);

}  // namespace preview
