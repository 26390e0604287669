#include "files/output_file.hpp"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "files/io.hpp"
#include "files/path.hpp"

namespace preview {

namespace {

// Every signal whose default action ends the program, but those that only a fault raises (a
// fault leaves nothing to trust) and SIGKILL (nothing can be done; an unnamed temporary then
// leaves nothing either). SIGPIPE and SIGXFSZ are ignored instead: their write fails.
constexpr int kCleanupSignals[] = {SIGINT,  SIGTERM, SIGHUP,    SIGQUIT, SIGALRM,
                                   SIGUSR1, SIGUSR2, SIGVTALRM, SIGPROF, SIGXCPU};

// The standard descriptors that were closed when the program started (and now hold /dev/null).
bool g_closed_at_start[3] = {false, false, false};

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

// Follows symlinks to the name they finally stand for, which may not exist yet (a dangling
// link is written through, as a shell redirection would). In a sticky world-writable folder
// (/tmp) a link is followed only when it belongs to us or to the folder's owner: anyone may
// plant a link there, and following theirs would write wherever they chose.
bool resolve_links(std::string path, std::string& resolved, std::string& error) {
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
            resolved = path;
            return true;
        }
        const std::string folder = directory_of(path);
        struct stat dir;
        if (::stat(folder.c_str(), &dir) == 0 && (dir.st_mode & S_ISVTX) &&
            (dir.st_mode & S_IWOTH) && st.st_uid != ::geteuid() && st.st_uid != dir.st_uid) {
            error = (hops == 0 ? "is a symlink" : "leads through the symlink " + path) +
                    " in the shared folder " + folder +
                    " (sticky, writable by all) that belongs to user " +
                    std::to_string(st.st_uid) +
                    ", neither you nor the folder's owner; it is not followed";
            return false;
        }
        std::vector<char> target(PATH_MAX + 1);
        const ssize_t n = ::readlink(path.c_str(), target.data(), target.size() - 1);
        if (n < 0) {
            error = errno_text(errno);
            return false;
        }
        std::string next(target.data(), static_cast<std::size_t>(n));
        if (next.empty() || next[0] != '/') next = folder + "/" + next;
        path = next;
    }
    error = errno_text(ELOOP);
    return false;
}

bool random_suffix(char* out, std::size_t length);

// A fresh name beside `target`: ".<start of the name>.<12 random characters>~", which always
// fits the directory's name limit.
bool temporary_name(const std::string& target, std::string& name) {
    const std::string directory = directory_of(target);
    long name_max = ::pathconf(directory.c_str(), _PC_NAME_MAX);
    if (name_max <= 0 || name_max > 255) name_max = 255;
    constexpr std::size_t kRandom = 12;
    std::string stem = name_of(target);
    const std::size_t room = static_cast<std::size_t>(name_max) - kRandom - 3;
    if (stem.size() > room) stem.resize(room);
    if (stem.size() > 64) stem.resize(64);
    char suffix[kRandom + 1] = {};
    if (!random_suffix(suffix, kRandom)) return false;
    name = directory + "/." + stem + "." + suffix + "~";
    return true;
}

bool random_suffix(char* out, std::size_t length) {
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::vector<unsigned char> bytes(length);
    std::size_t got = 0;
    while (got < length) {
#if defined(__EMSCRIPTEN__)
        // The browser's random numbers, which getentropy gives (WebAssembly has no getrandom).
        const ssize_t n = ::getentropy(bytes.data() + got, length - got) == 0
                              ? static_cast<ssize_t>(length - got)
                              : -1;
#else
        const ssize_t n = ::getrandom(bytes.data() + got, length - got, 0);
#endif
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        got += static_cast<std::size_t>(n);
    }
    for (std::size_t i = 0; i < length; ++i) out[i] = alphabet[bytes[i] % (sizeof alphabet - 1)];
    return true;
}

// The descriptor an OUT names when it is one of ours already: "-", /dev/stdout, /dev/stderr,
// /dev/fd/N, /proc/self/fd/N. Written as it is, so that what it appends to it appends to, and
// what it already holds stays. -1 for any other name.
}  // namespace

int named_descriptor(const std::string& path) {
    if (path == "-" || path == "/dev/stdout") return STDOUT_FILENO;
    if (path == "/dev/stderr") return STDERR_FILENO;
    for (const char* prefix : {"/dev/fd/", "/proc/self/fd/"}) {
        const std::size_t n = std::strlen(prefix);
        if (path.compare(0, n, prefix) != 0 || path.size() == n || path.size() > n + 9) continue;
        int fd = 0;
        for (std::size_t i = n; i < path.size(); ++i) {
            if (path[i] < '0' || path[i] > '9') return -1;
            fd = fd * 10 + (path[i] - '0');
        }
        return fd;
    }
    return -1;
}

namespace {

const char* descriptor_name(int fd) {
    return fd == STDOUT_FILENO ? "standard output"
           : fd == STDERR_FILENO ? "standard error"
           : fd == STDIN_FILENO  ? "standard input"
                                 : "that descriptor";
}

}  // namespace

CleanupSignalsBlocked::CleanupSignalsBlocked() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : kCleanupSignals) sigaddset(&set, sig);
    pthread_sigmask(SIG_BLOCK, &set, &previous_);
}

CleanupSignalsBlocked::~CleanupSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

void ensure_standard_descriptors() {
    for (int fd = 0; fd < 3; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        const int null = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (null < 0) std::_Exit(1);  // not even /dev/null: nothing sensible can run
        if (null != fd) {
            ::dup2(null, fd);
            ::close(null);
        }
        g_closed_at_start[fd] = true;
    }
}

void install_signal_cleanup() {
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = remove_temporary_and_reraise;
    sigemptyset(&action.sa_mask);
    for (int s : kCleanupSignals) sigaddset(&action.sa_mask, s);
    for (int s : kCleanupSignals) {
        struct sigaction previous;
        // A signal ignored by whoever started us stays ignored (nohup).
        if (::sigaction(s, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) continue;
        ::sigaction(s, &action, nullptr);
    }
    ::signal(SIGPIPE, SIG_IGN);
    ::signal(SIGXFSZ, SIG_IGN);
}

std::string write_error_text(int error_number) {
    std::string text = errno_text(error_number);
    struct rlimit limit;
    if (error_number == EFBIG && ::getrlimit(RLIMIT_FSIZE, &limit) == 0 &&
        limit.rlim_cur != RLIM_INFINITY)
        text += " (the file size limit, ulimit -f, is " +
                std::to_string(static_cast<unsigned long long>(limit.rlim_cur)) + " bytes)";
    return text;
}

OutputFile::~OutputFile() { abandon(); }

std::string OutputFile::folder() const {
    return direct_ || target_.empty() ? std::string() : directory_of(target_);
}

bool OutputFile::open(const std::string& path, std::string& error, std::string& warning) {
    const int named = named_descriptor(path);
    if (named >= 0) {
        if ((named < 3 && g_closed_at_start[named]) || ::fcntl(named, F_GETFL) == -1) {
            error = std::string(descriptor_name(named)) + " is not open";
            return false;
        }
        if ((::fcntl(named, F_GETFL) & O_ACCMODE) == O_RDONLY) {
            error = std::string(descriptor_name(named)) + " is open for reading only";
            return false;
        }
        // The stream as it is: no truncation, no seeking (a file behind it may be open for
        // appending, or hold something before us), nothing closed.
        fd_ = named;
        owns_fd_ = false;
        direct_ = true;
        seekable_ = false;
        return true;
    }
    struct stat st;
    const bool present = ::stat(path.c_str(), &st) == 0;
    if (present && S_ISDIR(st.st_mode)) {
        error = errno_text(EISDIR);
        return false;
    }
    if (present && !S_ISREG(st.st_mode)) {
        // Devices and FIFOs keep their nature: the picture goes into them, nothing replaces
        // them. A link to one in a shared folder is held to the same rule as any other.
        std::string resolved;
        if (!resolve_links(path, resolved, error)) return false;
        fd_ = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
        if (fd_ < 0) {
            error = errno_text(errno);
            return false;
        }
        direct_ = true;
        seekable_ = false;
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
    // An unnamed file first: nothing to clean up after, whatever ends the program. It is
    // linked in through /proc/self/fd, so without /proc the temporary is a named file.
    fd_ = ::open(directory.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, replacing ? 0600 : 0666);
    if (fd_ >= 0) {
        unnamed_ = ::access(("/proc/self/fd/" + std::to_string(fd_)).c_str(), F_OK) == 0;
        if (!unnamed_) {
            ::close(fd_);
            fd_ = -1;
        }
    } else if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
        error = errno_text(errno);
        return false;
    }
    {
    const CleanupSignalsBlocked blocked;
    for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
        std::string name;
        if (!temporary_name(target_, name)) {
            error = errno_text(errno);
            break;
        }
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
    if (write_all(fd_, data, size)) return true;
    error = write_error_text(errno);
    return false;
}

bool OutputFile::commit(std::string& error) {
    if (fd_ < 0) {
        error = "nothing to write";
        return false;
    }
    if (direct_) {
        const int fd = fd_;
        fd_ = -1;
        if (!owns_fd_) return true;
        if (::close(fd) != 0) {
            error = errno_text(errno);
            return false;
        }
        return true;
    }
    if (::fsync(fd_) != 0) {
        error = write_error_text(errno);
        abandon();
        return false;
    }
    if (unnamed_) {
        if (!commit_unnamed(error)) {
            abandon();
            return false;
        }
    } else {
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
    }
    // The rename itself reaches the disk with the directory.
    const int dir = ::open(directory_of(target_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}

// The unnamed file gets a fresh name beside the target, which the rename then moves over the
// target: a link cannot replace a name. With the cleanup signals blocked throughout, only
// SIGKILL between the two calls could leave that name behind.
bool OutputFile::commit_unnamed(std::string& error) {
    const std::string proc = "/proc/self/fd/" + std::to_string(fd_);
    const CleanupSignalsBlocked blocked;
    std::string name;
    bool linked = false;
    int e = 0;
    for (int attempt = 0; attempt < 100 && !linked; ++attempt) {
        if (!temporary_name(target_, name)) {
            e = errno;
            break;
        }
        linked = ::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0;
        e = errno;
        if (!linked && e != EEXIST) break;
    }
    bool renamed = false;
    if (linked) {
        const int slot = record_temporary(name);
        renamed = ::rename(name.c_str(), target_.c_str()) == 0;
        e = errno;
        if (!renamed) ::unlink(name.c_str());
        forget_temporary(slot);
    }
    if (!renamed) {
        error = errno_text(e ? e : EEXIST);
        return false;
    }
    const int fd = fd_;
    fd_ = -1;
    ::close(fd);  // the picture is in place and synced; nothing a close could report matters
    return true;
}

void OutputFile::abandon() {
    if (fd_ >= 0 && owns_fd_) ::close(fd_);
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
