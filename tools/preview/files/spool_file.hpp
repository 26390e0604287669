// Unnamed scratch files: what the tool keeps for a while where it needs to seek or to hold
// more than memory should (a TIFF read from a pipe, a TIFF written to one, a picture turned
// upright, bands held back, a book's PDF pages). They are gone when closed, whatever ends the
// process.
#pragma once

#include <cstddef>
#include <string>

namespace preview {

struct ScratchFile {
    int fd = -1;         // open for reading and writing; -1 when none could be made
    std::string folder;  // where it was made, for messages
};

// TMPDIR, or /tmp when it is unset or empty.
std::string temporary_folder();

// A scratch file in `beside` when that is not empty (the output's folder: its file system has
// room for what the output will hold), else, or when none can be made there, in
// temporary_folder(). Made unnamed (O_TMPFILE); on a file system without unnamed files it is
// created under an unpredictable name and removed at once, so that only a kill in between
// can leave it. fd -1 with every folder tried and its reason in `error`: "cannot make a
// scratch file in A: reason; nor in B: reason".
ScratchFile make_scratch_file(const std::string& beside, std::string& error);

}  // namespace preview
