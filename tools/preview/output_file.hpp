// Where a picture goes, written so that no run ever costs anyone a file.
//
// A regular file (or a name not yet taken) is written to a new file created exclusively under
// an unpredictable name in the same directory, synced and then renamed over the target, which
// keeps the target's permission bits and, where allowed, its owner. A symlink is followed to
// the file it names, which is then written the same way. A device, a FIFO and "-" (standard
// output) are written to directly. The temporary file is removed on every error and on
// SIGINT, SIGTERM and SIGHUP, also when several outputs are being written at once.
#pragma once

#include <signal.h>

#include <cstddef>
#include <string>

namespace preview {

class OutputFile {
   public:
    OutputFile() = default;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    ~OutputFile();  // abandons the output unless committed

    // Prepares `path` for writing. Returns false with the reason in `error`. `warning` is set
    // when the output is written but something about it deserves a word (hard links).
    bool open(const std::string& path, std::string& error, std::string& warning);

    bool write(const void* data, std::size_t size, std::string& error);
    // Whether the descriptor can seek (regular files: yes; pipes and most devices: no).
    bool seekable() const { return seekable_; }
    int fd() const { return fd_; }

    // Makes the written picture the output: sync, close, rename into place.
    bool commit(std::string& error);
    // Removes whatever was written to the temporary file; a direct output is left as it is.
    void abandon();

    // The folder the temporary file is in, "" for a direct output: where scratch files go.
    std::string folder() const;

   private:
    int fd_ = -1;
    bool direct_ = false;
    bool seekable_ = false;
    std::string target_;     // the name the picture ends up under
    std::string temporary_;  // the file written until commit
    int slot_ = -1;          // where the signal handler finds its name
};

// Installs the handlers that remove the temporary file on SIGINT, SIGTERM and SIGHUP, and
// ignores SIGPIPE so that a closed reader is reported as a write error.
void install_signal_cleanup();

// Blocks SIGINT, SIGTERM and SIGHUP for the calling thread while it lives, then restores what
// was blocked before. Threads started meanwhile inherit the block, so the handler only ever
// runs on the main thread.
class CleanupSignalsBlocked {
   public:
    CleanupSignalsBlocked();
    ~CleanupSignalsBlocked();
    CleanupSignalsBlocked(const CleanupSignalsBlocked&) = delete;
    CleanupSignalsBlocked& operator=(const CleanupSignalsBlocked&) = delete;

   private:
    sigset_t previous_;
};

}  // namespace preview
