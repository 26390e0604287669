// A buffer with an inaccessible page right after its last byte, or right before its first:
// any access past the bytes a call was given faults at once. And pages of nothing but
// inaccessible bytes, for calls that must not touch their buffers at all.
//
// Only where the system can protect pages (Windows, and POSIX systems with mprotect; not
// WebAssembly): elsewhere kHaveGuardPages is false and the tests that need them skip.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#define DOTW_TEST_GUARD_PAGES 1
#elif defined(__unix__) && !defined(__EMSCRIPTEN__)
#include <sys/mman.h>
#include <unistd.h>
#define DOTW_TEST_GUARD_PAGES 1
#else
#define DOTW_TEST_GUARD_PAGES 0
#include <vector>
#endif

namespace testing_support {

constexpr bool kHaveGuardPages = DOTW_TEST_GUARD_PAGES != 0;

#if DOTW_TEST_GUARD_PAGES

class GuardedBuffer {
   public:
    enum class Guard { after, before };

    GuardedBuffer(std::size_t size, Guard guard) : size_(size) {
        page_ = page_size();
        const std::size_t data_pages = (size + page_ - 1) / page_;
        total_ = (data_pages + 2) * page_;
#if defined(_WIN32)
        region_ = static_cast<std::uint8_t*>(
            VirtualAlloc(nullptr, total_, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
        DWORD old;
        VirtualProtect(region_, page_, PAGE_NOACCESS, &old);
        VirtualProtect(region_ + total_ - page_, page_, PAGE_NOACCESS, &old);
#else
        region_ = static_cast<std::uint8_t*>(
            mmap(nullptr, total_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        mprotect(region_, page_, PROT_NONE);
        mprotect(region_ + total_ - page_, page_, PROT_NONE);
#endif
        data_ = guard == Guard::after ? region_ + total_ - page_ - size : region_ + page_;
    }
    ~GuardedBuffer() {
#if defined(_WIN32)
        VirtualFree(region_, 0, MEM_RELEASE);
#else
        munmap(region_, total_);
#endif
    }
    GuardedBuffer(const GuardedBuffer&) = delete;
    GuardedBuffer& operator=(const GuardedBuffer&) = delete;

    std::uint8_t* data() { return data_; }
    std::size_t size() const { return size_; }
    void fill_from(const std::uint8_t* bytes) { std::memcpy(data_, bytes, size_); }

    static std::size_t page_size() {
#if defined(_WIN32)
        SYSTEM_INFO info;
        GetSystemInfo(&info);
        return info.dwPageSize;
#else
        return static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
#endif
    }

   private:
    std::size_t size_, page_ = 0, total_ = 0;
    std::uint8_t* region_ = nullptr;
    std::uint8_t* data_ = nullptr;
};

// `pages` pages no byte of which may be read or written; data() is the first.
class InaccessiblePages {
   public:
    explicit InaccessiblePages(std::size_t pages) {
        total_ = pages * GuardedBuffer::page_size();
#if defined(_WIN32)
        region_ = static_cast<std::uint8_t*>(
            VirtualAlloc(nullptr, total_, MEM_RESERVE | MEM_COMMIT, PAGE_NOACCESS));
#else
        region_ = static_cast<std::uint8_t*>(
            mmap(nullptr, total_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
#endif
    }
    ~InaccessiblePages() {
#if defined(_WIN32)
        VirtualFree(region_, 0, MEM_RELEASE);
#else
        munmap(region_, total_);
#endif
    }
    InaccessiblePages(const InaccessiblePages&) = delete;
    InaccessiblePages& operator=(const InaccessiblePages&) = delete;

    std::uint8_t* data() { return region_; }
    std::size_t size() const { return total_; }

   private:
    std::size_t total_ = 0;
    std::uint8_t* region_ = nullptr;
};

#else

// Without page protection: plain memory, so that the code builds; the tests skip.
class GuardedBuffer {
   public:
    enum class Guard { after, before };
    GuardedBuffer(std::size_t size, Guard) : bytes_(size) {}
    std::uint8_t* data() { return bytes_.data(); }
    std::size_t size() const { return bytes_.size(); }
    void fill_from(const std::uint8_t* bytes) { std::memcpy(bytes_.data(), bytes, bytes_.size()); }

   private:
    std::vector<std::uint8_t> bytes_;
};

class InaccessiblePages {
   public:
    explicit InaccessiblePages(std::size_t pages) : bytes_(pages * 4096) {}
    std::uint8_t* data() { return bytes_.data(); }
    std::size_t size() const { return bytes_.size(); }

   private:
    std::vector<std::uint8_t> bytes_;
};

#endif

}  // namespace testing_support
