// Where a picture goes, written so that no run ever costs anyone a file.
//
// A regular file (or a name not yet taken) is written to a new file in the same directory: an
// unnamed one (O_TMPFILE) where the file system allows, linked in only when the picture is
// complete, otherwise one created exclusively under an unpredictable name. It is synced and
// renamed over the target, keeping the target's permission bits and, where allowed, its owner.
// A symlink is followed to the file it names, but in a sticky world-writable folder only when
// it belongs to us or to the folder's owner, as the kernel's protected_symlinks rule has it.
// Standard output ("-", /dev/stdout, /dev/fd/1) is written as it is, appending where it
// appends; devices and FIFOs are written to directly. A temporary file is removed on every
// error and on every signal that ends the program, also when several outputs are being written
// at once.
#pragma once

#include <signal.h>

#include <cstddef>
#include <string>

#include "files/byte_sink.hpp"

namespace preview {

class OutputFile final : public ByteSink {
   public:
    OutputFile() = default;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    ~OutputFile() override;  // abandons the output unless committed

    // Prepares `path` for writing. Returns false with the reason in `error`. `warning` is set
    // when the output is written but something about it deserves a word (hard links).
    bool open(const std::string& path, std::string& error, std::string& warning);

    bool write(const void* data, std::size_t size, std::string& error) override;
    // Whether the descriptor can seek (regular files: yes; pipes and most devices: no).
    bool seekable() const { return seekable_; }
    int fd() const { return fd_; }

    // Makes the written picture the output: sync, close, rename into place.
    bool commit(std::string& error);
    // Removes whatever was written to the temporary file; a direct output is left as it is.
    void abandon();

    // The folder the output goes to, "" for a direct output: where scratch files go.
    std::string folder() const;

   private:
    bool commit_unnamed(std::string& error);
    int fd_ = -1;
    bool direct_ = false;
    bool owns_fd_ = true;  // false for a standard descriptor
    bool unnamed_ = false;  // an O_TMPFILE file, linked in at commit
    bool seekable_ = false;
    std::string target_;     // the name the picture ends up under
    std::string temporary_;  // the file written until commit
    int slot_ = -1;          // where the signal handler finds its name
};

// The descriptor an OUT names when it is one already open: "-" and /dev/stdout (1),
// /dev/stderr (2), /dev/fd/N and /proc/self/fd/N (N); -1 for any other name. Such an output
// is written as it is.
int named_descriptor(const std::string& path);

// Opens /dev/null on any of the standard descriptors that is closed, so that no file the
// program opens lands on one of them. Call first thing.
void ensure_standard_descriptors();

// Installs the handlers that remove the temporary file on every signal that ends the program
// (INT, TERM, HUP, QUIT, ALRM, USR1, USR2, VTALRM, PROF, XCPU; a signal ignored by whoever
// started us stays ignored), and ignores SIGPIPE and SIGXFSZ so that a closed reader and a
// file size limit are reported as write errors.
void install_signal_cleanup();

// Blocks those signals for the calling thread while it lives, then restores what was blocked
// before. Threads started meanwhile inherit the block, so the handler only ever runs on the
// main thread.
class CleanupSignalsBlocked {
   public:
    CleanupSignalsBlocked();
    ~CleanupSignalsBlocked();
    CleanupSignalsBlocked(const CleanupSignalsBlocked&) = delete;
    CleanupSignalsBlocked& operator=(const CleanupSignalsBlocked&) = delete;

   private:
    sigset_t previous_;
};

// The words for a failed write: strerror, and for EFBIG the file size limit in force.
std::string write_error_text(int error_number);

}  // namespace preview
