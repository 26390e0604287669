// A buffer with an inaccessible page right after its last byte, or right before its first:
// any access past the bytes a call was given faults at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace testing_support {

// WebAssembly memory has no inaccessible pages (mprotect does nothing there): the tests that
// need them skip.
#if defined(__EMSCRIPTEN__)
constexpr bool kHaveGuardPages = false;
#else
constexpr bool kHaveGuardPages = true;
#endif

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

   private:
    static std::size_t page_size() {
#if defined(_WIN32)
        SYSTEM_INFO info;
        GetSystemInfo(&info);
        return info.dwPageSize;
#else
        return static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
#endif
    }
    std::size_t size_, page_ = 0, total_ = 0;
    std::uint8_t* region_ = nullptr;
    std::uint8_t* data_ = nullptr;
};

}  // namespace testing_support
