#include "output_file.hpp"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

namespace preview {

namespace {

// The names the signal handler removes: one per output being written (a batch writes several
// at once). A slot's name is written before its flag is raised and the flag dropped before the
// name changes, so the handler only ever sees whole names.
constexpr int kTemporarySlots = 256;
char g_temporary[kTemporarySlots][PATH_MAX + 1];
std::atomic<int> g_have_temporary[kTemporarySlots];
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler reads these flags");

extern "C" void remove_temporary_and_reraise(int signal_number) {
    for (int i = 0; i < kTemporarySlots; ++i)
        if (g_have_temporary[i].load(std::memory_order_acquire)) ::unlink(g_temporary[i]);
    ::signal(signal_number, SIG_DFL);
    ::raise(signal_number);
}

std::mutex g_slots_mutex;

// Called with the cleanup signals blocked. Returns the slot, or -1 when none is free or the
// name does not fit (the file is then still written and removed on every error, only not by
// the signal handler).
int record_temporary(const std::string& name) {
    if (name.empty() || name.size() > PATH_MAX) return -1;
    std::lock_guard<std::mutex> lock(g_slots_mutex);
    for (int i = 0; i < kTemporarySlots; ++i) {
        if (g_have_temporary[i].load(std::memory_order_relaxed)) continue;
        std::memcpy(g_temporary[i], name.c_str(), name.size() + 1);
        g_have_temporary[i].store(1, std::memory_order_release);
        return i;
    }
    return -1;
}

void forget_temporary(int slot) {
    if (slot < 0) return;
    std::lock_guard<std::mutex> lock(g_slots_mutex);
    g_have_temporary[slot].store(0, std::memory_order_release);
}

std::string errno_text(int e) { return std::strerror(e); }

std::string directory_of(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string name_of(const std::string& path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Follows symlinks to the name they finally stand for, which may not exist yet (a dangling
// link is written through, as a shell redirection would).
bool resolve_links(std::string path, std::string& resolved, std::string& error) {
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
            resolved = path;
            return true;
        }
        std::vector<char> target(PATH_MAX + 1);
        const ssize_t n = ::readlink(path.c_str(), target.data(), target.size() - 1);
        if (n < 0) {
            error = errno_text(errno);
            return false;
        }
        std::string next(target.data(), static_cast<std::size_t>(n));
        if (next.empty() || next[0] != '/') next = directory_of(path) + "/" + next;
        path = next;
    }
    error = errno_text(ELOOP);
    return false;
}

bool random_suffix(char* out, std::size_t length) {
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::vector<unsigned char> bytes(length);
    std::size_t got = 0;
    while (got < length) {
        const ssize_t n = ::getrandom(bytes.data() + got, length - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        got += static_cast<std::size_t>(n);
    }
    for (std::size_t i = 0; i < length; ++i) out[i] = alphabet[bytes[i] % (sizeof alphabet - 1)];
    return true;
}

// "-" and the names of already open descriptors are streams, whatever they lead to.
bool names_a_stream(const std::string& path) {
    return path == "-" || path == "/dev/stdout" || path == "/dev/stderr" ||
           path.rfind("/dev/fd/", 0) == 0 || path.rfind("/proc/self/fd/", 0) == 0;
}

}  // namespace

CleanupSignalsBlocked::CleanupSignalsBlocked() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &set, &previous_);
}

CleanupSignalsBlocked::~CleanupSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

void install_signal_cleanup() {
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = remove_temporary_and_reraise;
    sigemptyset(&action.sa_mask);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&action.sa_mask, s);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction previous;
        // A signal ignored by whoever started us stays ignored (nohup).
        if (::sigaction(s, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) continue;
        ::sigaction(s, &action, nullptr);
    }
    ::signal(SIGPIPE, SIG_IGN);
}

OutputFile::~OutputFile() { abandon(); }

std::string OutputFile::folder() const {
    return temporary_.empty() ? std::string() : directory_of(temporary_);
}

bool OutputFile::open(const std::string& path, std::string& error, std::string& warning) {
    if (path == "-") {
        fd_ = STDOUT_FILENO;
        direct_ = true;
        // Even a file behind standard output is treated as a stream: it may be open for
        // appending or already hold something before us.
        seekable_ = false;
        return true;
    }
    struct stat st;
    const bool present = ::stat(path.c_str(), &st) == 0;
    if (present && S_ISDIR(st.st_mode)) {
        error = errno_text(EISDIR);
        return false;
    }
    if ((present && !S_ISREG(st.st_mode)) || names_a_stream(path)) {
        // Devices and FIFOs keep their nature: the picture goes into them, nothing replaces them.
        fd_ = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
        if (fd_ < 0) {
            error = errno_text(errno);
            return false;
        }
        direct_ = true;
        seekable_ = present && S_ISREG(st.st_mode) && ::lseek(fd_, 0, SEEK_CUR) >= 0;
        if (seekable_ && ::ftruncate(fd_, 0) != 0) seekable_ = false;
        return true;
    }

    if (!resolve_links(path, target_, error)) return false;
    struct stat old;
    const bool replacing = ::stat(target_.c_str(), &old) == 0;
    if (replacing) {
        // A file its owner made read-only is not replaced behind their back.
        if (::access(target_.c_str(), W_OK) != 0) {
            error = errno_text(errno);
            return false;
        }
        if (old.st_nlink > 1)
            warning = "has " + std::to_string(old.st_nlink - 1) +
                      " other hard link(s); they keep the old picture, only this name gets the "
                      "new one";
    }

    const std::string directory = directory_of(target_);
    long name_max = ::pathconf(directory.c_str(), _PC_NAME_MAX);
    if (name_max <= 0 || name_max > 255) name_max = 255;
    // ".<start of the name>.<12 random characters>~" always fits the directory's name limit.
    constexpr std::size_t kRandom = 12;
    std::string stem = name_of(target_);
    const std::size_t room = static_cast<std::size_t>(name_max) - kRandom - 3;
    if (stem.size() > room) stem.resize(room);
    if (stem.size() > 64) stem.resize(64);

    {
    const CleanupSignalsBlocked blocked;
    for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
        char suffix[kRandom + 1] = {};
        if (!random_suffix(suffix, kRandom)) {
            error = errno_text(errno);
            break;
        }
        std::string name = directory + "/." + stem + "." + suffix + "~";
        const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                              replacing ? 0600 : 0666);
        if (fd >= 0) {
            fd_ = fd;
            temporary_ = name;
            slot_ = record_temporary(temporary_);
        } else if (errno != EEXIST) {
            error = errno_text(errno);
            break;
        }
    }
    }
    if (fd_ < 0) {
        if (error.empty()) error = "cannot find a free temporary name";
        return false;
    }
    if (replacing) {
        // The new file takes the old one's place with its permissions and, where we may, its
        // owner and group.
        if (::fchown(fd_, old.st_uid, old.st_gid) != 0 &&
            ::fchown(fd_, uid_t(-1), old.st_gid) != 0) {
            // Not ours to give away: the file stays ours, as any rewrite by us would be.
        }
        if (::fchmod(fd_, old.st_mode & 0777) != 0) {
            error = errno_text(errno);
            abandon();
            return false;
        }
    }
    seekable_ = true;
    return true;
}

bool OutputFile::write(const void* data, std::size_t size, std::string& error) {
    const auto* p = static_cast<const unsigned char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd_, p, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            error = errno_text(errno);
            return false;
        }
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool OutputFile::commit(std::string& error) {
    if (fd_ < 0) {
        error = "nothing to write";
        return false;
    }
    if (direct_) {
        const int fd = fd_;
        fd_ = -1;
        if (fd == STDOUT_FILENO) return true;
        if (::close(fd) != 0) {
            error = errno_text(errno);
            return false;
        }
        return true;
    }
    if (::fsync(fd_) != 0) {
        error = errno_text(errno);
        abandon();
        return false;
    }
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) {
        error = errno_text(errno);
        abandon();
        return false;
    }
    bool renamed;
    int rename_errno;
    {
        const CleanupSignalsBlocked blocked;
        renamed = ::rename(temporary_.c_str(), target_.c_str()) == 0;
        rename_errno = errno;
        if (renamed) {
            temporary_.clear();
            forget_temporary(slot_);
            slot_ = -1;
        }
    }
    if (!renamed) {
        error = errno_text(rename_errno);
        abandon();
        return false;
    }
    // The rename itself reaches the disk with the directory.
    const int dir = ::open(directory_of(target_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}

void OutputFile::abandon() {
    if (fd_ >= 0 && fd_ != STDOUT_FILENO) ::close(fd_);
    fd_ = -1;
    if (!temporary_.empty()) {
        const CleanupSignalsBlocked blocked;
        ::unlink(temporary_.c_str());
        temporary_.clear();
        forget_temporary(slot_);
        slot_ = -1;
    }
}

}  // namespace preview
