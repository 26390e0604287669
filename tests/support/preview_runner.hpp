// What the tests that run dotw-preview as a child share: the names a run leaves in a folder,
// and the temporaries a running tool holds.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

namespace testing_support {

// The names in `folder`, hidden ones included, sorted; `left_out` (the runner's own files) not.
std::vector<std::string> names_in(const std::string& folder,
                                  const std::vector<std::string>& left_out);

// How many unnamed files (O_TMPFILE) made in `folder` process `pid` holds open.
std::size_t unnamed_files_in(pid_t pid, const std::string& folder);
bool has_unnamed_file_in(pid_t pid, const std::string& folder);

// Waits, ten seconds at most, for the temporary of `output` to appear in `folder` while
// process `pid` writes it: named (a hidden name holding `output`), or unnamed and open in the
// tool, "#inode (deleted)" in the folder. False when none appeared.
bool temporary_appears(pid_t pid, const std::string& folder, const std::string& output);

}  // namespace testing_support
