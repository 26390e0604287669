#include "formats/source.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "files/io.hpp"
#include "files/spool_file.hpp"
#include "formats/reasons.hpp"

namespace preview {


Source::Source(Kind kind, std::string name, std::size_t buffer_size)
    : kind_(kind), name_(std::move(name)), buffer_size_(std::max<std::size_t>(buffer_size, 1)) {}

Source::~Source() {
    if (fd_ >= 0) ::close(fd_);
}

std::unique_ptr<Source> Source::open(const std::string& path, std::string& error,
                                     std::size_t buffer_size) {
    const int fd = path == "-" ? ::dup(STDIN_FILENO) : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = std::strerror(errno);
        return nullptr;
    }
    return from_descriptor(fd, path, error, buffer_size);
}

std::unique_ptr<Source> Source::from_descriptor(int fd, std::string name, std::string& error,
                                                std::size_t buffer_size) {
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        error = std::strerror(errno);
        ::close(fd);
        return nullptr;
    }
    const Kind kind = S_ISREG(st.st_mode) ? Kind::file : Kind::stream;
    std::unique_ptr<Source> s(new Source(kind, std::move(name), buffer_size));
    s->fd_ = fd;
    if (kind == Kind::file) {
        const off_t at = ::lseek(fd, 0, SEEK_CUR);
        s->base_ = at > 0 ? std::uint64_t(at) : 0;
        s->head_size_ = s->from_descriptor_at(s->head_storage_, kHeadSize, 0);
    } else {
        // A pipe hands out what it has: the head is gathered until it is whole or the stream
        // ends.
        const ssize_t n = read_all(fd, s->head_storage_, kHeadSize);
        if (n < 0) s->failure_ = errno;
        s->head_size_ = n > 0 ? std::size_t(n) : 0;
    }
    if (s->failure_) {
        error = std::strerror(s->failure_);
        return nullptr;
    }
    // The head is the first window: read in order, the stream's bytes come once.
    s->window_ = s->head_storage_;
    s->window_left_ = s->head_size_;
    return s;
}

std::unique_ptr<Source> Source::over(const std::uint8_t* data, std::size_t size, std::string name,
                                     std::size_t buffer_size) {
    std::unique_ptr<Source> s(new Source(Kind::memory, std::move(name), buffer_size));
    s->data_ = data;
    s->data_size_ = size;
    s->head_ = data;
    s->head_size_ = std::min(size, kHeadSize);
    return s;
}

std::unique_ptr<Source> Source::from_memory(const void* data, std::size_t size, std::string name,
                                            std::size_t buffer_size) {
    return over(static_cast<const std::uint8_t*>(data), size, std::move(name), buffer_size);
}

std::unique_ptr<Source> Source::from_bytes(std::vector<std::uint8_t> bytes, std::string name,
                                           std::size_t buffer_size) {
    std::unique_ptr<Source> s = over(nullptr, 0, std::move(name), buffer_size);
    s->owned_ = std::move(bytes);
    s->data_ = s->owned_.data();
    s->data_size_ = s->owned_.size();
    s->head_ = s->data_;
    s->head_size_ = std::min(s->data_size_, kHeadSize);
    return s;
}

// pread(2) until `size` bytes, the file's end or a failure.
std::size_t Source::from_descriptor_at(void* out, std::size_t size, std::uint64_t offset) {
    const ssize_t n = pread_all(fd_, out, size, off_t(base_ + offset));
    if (n < 0) {
        failure_ = errno;
        return 0;
    }
    return std::size_t(n);
}

// The next window once the last is handed out: the next bytes of memory where they lie, or a
// buffer's worth from the descriptor (a stream gives what it has).
std::size_t Source::refill() {
    if (kind_ == Kind::memory) {
        const std::size_t at = std::size_t(std::min<std::uint64_t>(position_, data_size_));
        window_ = data_ + at;
        window_left_ = std::min(data_size_ - at, buffer_size_);
        return window_left_;
    }
    if (buffer_.empty()) buffer_.resize(buffer_size_);
    window_ = buffer_.data();
    window_left_ = 0;
    if (kind_ == Kind::stream) {
        const ssize_t n = read_some(fd_, buffer_.data(), buffer_size_);
        if (n < 0) failure_ = errno;
        window_left_ = n > 0 ? std::size_t(n) : 0;
    } else {
        window_left_ = from_descriptor_at(buffer_.data(), buffer_size_, position_);
    }
    return window_left_;
}

std::size_t Source::read(void* out, std::size_t size) {
    auto* to = static_cast<std::uint8_t*>(out);
    std::size_t done = 0;
    while (done < size) {
        if (window_left_ == 0) {
            // A read of a buffer's size or more goes straight to the caller.
            if (kind_ != Kind::memory && size - done >= buffer_size_) {
                std::size_t n = 0;
                if (kind_ == Kind::stream) {
                    const ssize_t got = read_some(fd_, to + done, size - done);
                    if (got < 0) failure_ = errno;
                    n = got > 0 ? std::size_t(got) : 0;
                } else {
                    n = from_descriptor_at(to + done, size - done, position_);
                }
                if (n == 0) break;
                position_ += n;
                done += n;
                continue;
            }
            if (refill() == 0) break;
        }
        const std::size_t n = std::min(window_left_, size - done);
        std::memcpy(to + done, window_, n);
        window_ += n;
        window_left_ -= n;
        position_ += n;
        done += n;
    }
    return done;
}

const std::uint8_t* Source::next(std::size_t& size) {
    if (window_left_ == 0) refill();
    const std::uint8_t* p = window_;
    size = window_left_;
    position_ += window_left_;
    window_ += window_left_;
    window_left_ = 0;
    return p;
}

bool Source::make_seekable(std::string& error) {
    if (kind_ != Kind::stream) return true;
    if (position_ + window_left_ > head_size_) {
        // Only the head is kept of what went by; anything read past it is gone.
        error = reason_text(Reason::streamNoBack);
        return false;
    }
    const int spool = make_scratch_file(std::string(), error).fd;
    if (spool < 0) return false;
    std::vector<std::uint8_t> copy(std::size_t(1) << 20);
    bool ok = write_all(spool, head_storage_, head_size_);
    while (ok) {
        const ssize_t n = read_some(fd_, copy.data(), copy.size());
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        ok = write_all(spool, copy.data(), std::size_t(n));
    }
    if (!ok) {
        error = std::strerror(errno);
        ::close(spool);
        return false;
    }
    ::close(fd_);
    fd_ = spool;
    base_ = 0;
    kind_ = Kind::spooled;
    return true;
}

std::size_t Source::read_at(void* out, std::size_t size, std::uint64_t offset) {
    switch (kind_) {
        case Kind::memory: {
            if (offset >= data_size_) return 0;
            const std::size_t n = std::min(size, data_size_ - std::size_t(offset));
            std::memcpy(out, data_ + offset, n);
            return n;
        }
        case Kind::stream:
            failure_ = ESPIPE;
            return 0;
        default:
            return from_descriptor_at(out, size, offset);
    }
}

std::uint64_t Source::size() const {
    switch (kind_) {
        case Kind::memory:
            return data_size_;
        case Kind::stream:
            return 0;
        default: {
            struct stat st;
            if (::fstat(fd_, &st) != 0 || std::uint64_t(st.st_size) < base_) return 0;
            return std::uint64_t(st.st_size) - base_;
        }
    }
}

}  // namespace preview
