// Where a picture's bytes come from, for every reader alike: a file, a stream (standard input,
// a pipe) or bytes already in memory (a page handed a file it did not read from a disk). Its
// first bytes are read once, when it is made, and the kind of picture is told from them
// (formats/loaders.hpp); the readers then read the same bytes again from the start.
//
// A reader takes the bytes in one of two ways. In order, a buffer's worth at a time (PNG and
// JPEG, which never go back): `read` copies them out, `next` lends them where they lie, so
// that bytes in memory are never copied. At offsets (TIFF, whose directories and strips lie
// anywhere): `read_at`, once `make_seekable` has copied a stream to an unnamed scratch file. A
// source over a descriptor holds one buffer of `buffer_size` bytes, one over memory none (its
// windows are as large); the memory a picture takes to decode is its reader's business, held to
// the memory budget as from a file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace preview {

class Source {
   public:
    enum class Kind {
        file,     // a regular file: read at offsets from where its descriptor stood
        stream,   // a pipe, a terminal, a device: read once, in order
        spooled,  // a stream copied to a scratch file (make_seekable)
        memory,   // bytes held by the caller or by the source
    };
    // How many bytes are read to tell the picture's kind.
    static constexpr std::size_t kHeadSize = 16;
    static constexpr std::size_t kBufferSize = std::size_t(64) << 10;

    // The file at `path` ("-" is standard input), named so in messages. nullptr with the
    // system's reason in `error`.
    static std::unique_ptr<Source> open(const std::string& path, std::string& error,
                                        std::size_t buffer_size = kBufferSize);
    // `fd`, which the source owns from here on (it is closed when the source is, or at once if
    // it cannot be made).
    static std::unique_ptr<Source> from_descriptor(int fd, std::string name, std::string& error,
                                                   std::size_t buffer_size = kBufferSize);
    // `size` bytes at `data`, which the caller keeps unchanged for as long as the source, and
    // every reader opened on it, lives.
    static std::unique_ptr<Source> from_memory(const void* data, std::size_t size, std::string name,
                                               std::size_t buffer_size = kBufferSize);
    // Bytes the source keeps itself.
    static std::unique_ptr<Source> from_bytes(std::vector<std::uint8_t> bytes, std::string name,
                                              std::size_t buffer_size = kBufferSize);

    ~Source();
    Source(const Source&) = delete;
    Source& operator=(const Source&) = delete;

    Kind kind() const { return kind_; }
    // As messages name it: the path as given, "-", or what the maker of a memory source said.
    const std::string& name() const { return name_; }
    // The first bytes (fewer when the source holds fewer): what its kind is told from.
    const unsigned char* head() const { return head_; }
    std::size_t head_size() const { return head_size_; }

    // ---- In order, from the first byte.
    // Copies the next `size` bytes to `out`; fewer only where the source ends or fails
    // (`failure()` then says why).
    std::size_t read(void* out, std::size_t size);
    // The next bytes, at most the buffer's size, lent until the next call; `size` 0 at the end
    // or on failure.
    const std::uint8_t* next(std::size_t& size);
    // How many bytes have been handed out in order.
    std::uint64_t position() const { return position_; }
    // The system's error number of a failed read; 0 while none has failed.
    int failure() const { return failure_; }

    // ---- At offsets.
    // Whether `read_at` and `size` work (a file, a spooled stream, memory).
    bool seekable() const { return kind_ != Kind::stream; }
    // A stream copied, from its first byte, to an unnamed file in TMPDIR, before anything has
    // been read from it in order. False with the reason in `error`.
    bool make_seekable(std::string& error);
    // `size` bytes at `offset` into `out`, as pread does: fewer where the source ends, and on
    // failure (`failure()` says why). Leaves the reading in order where it is.
    std::size_t read_at(void* out, std::size_t size, std::uint64_t offset);
    // How many bytes the source holds; 0 for a stream.
    std::uint64_t size() const;

   private:
    Source(Kind kind, std::string name, std::size_t buffer_size);
    static std::unique_ptr<Source> over(const std::uint8_t* data, std::size_t size,
                                        std::string name, std::size_t buffer_size);
    std::size_t from_descriptor_at(void* out, std::size_t size, std::uint64_t offset);
    std::size_t refill();

    Kind kind_;
    std::string name_;
    std::size_t buffer_size_;
    int fd_ = -1;
    std::uint64_t base_ = 0;  // a file's offset where the descriptor stood when it was handed over
    const std::uint8_t* data_ = nullptr;  // memory
    std::size_t data_size_ = 0;
    std::vector<std::uint8_t> owned_;  // from_bytes
    unsigned char head_storage_[kHeadSize] = {};
    const unsigned char* head_ = head_storage_;
    std::size_t head_size_ = 0;
    std::vector<std::uint8_t> buffer_;  // made at the first refill from a descriptor
    const std::uint8_t* window_ =
        nullptr;  // the bytes of the buffer (or memory) not yet handed out
    std::size_t window_left_ = 0;
    std::uint64_t position_ = 0;
    int failure_ = 0;
};

}  // namespace preview
