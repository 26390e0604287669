// A picture reader as the tool drives it, within the tool's memory budget: the bytes become a
// file, open_picture() finds its kind from its first bytes, and the rows are read in bands of
// 64 as the pipeline reads them, then whatever follows them. Each target takes only inputs of its own kind (FUZZ_MAGIC), so its
// corpus stays about one reader.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "files/memory_budget.hpp"
#include "formats/picture.hpp"

namespace {

bool of_this_kind(const std::uint8_t* data, std::size_t size) {
#if defined(FUZZ_PNG)
    static const unsigned char magic[] = {0x89, 'P', 'N', 'G'};
    return size >= 4 && std::memcmp(data, magic, 4) == 0;
#elif defined(FUZZ_TIFF)
    return size >= 4 && (std::memcmp(data, "II*\0", 4) == 0 || std::memcmp(data, "MM\0*", 4) == 0 ||
                         std::memcmp(data, "II+\0", 4) == 0 || std::memcmp(data, "MM\0+", 4) == 0);
#elif defined(FUZZ_JPEG)
    return size >= 3 && data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF;
#else
#error "define FUZZ_PNG, FUZZ_TIFF or FUZZ_JPEG"
#endif
}

// Pixels read per input at most: a small file may claim (and, compressed, even hold) a picture
// of billions of pixels, and the first rows exercise the same code as the rest.
constexpr std::size_t kMaxPixels = std::size_t(1) << 22;

}  // namespace

// The tool's budget, well below the fuzzer's limit on one allocation (-malloc_limit_mb in
// fuzz/run.sh): an allocation over that limit is one a claim made without asking the budget.
constexpr std::size_t kFuzzBudget = std::size_t(256) << 20;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (!of_this_kind(data, size)) return -1;
    const int fd = ::memfd_create("fuzz-input", MFD_CLOEXEC);
    if (fd < 0) return 0;
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n <= 0) break;
        done += std::size_t(n);
    }
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    std::string error;
    std::unique_ptr<preview::PictureReader> reader = preview::open_picture(path, error, {0, kFuzzBudget});
    ::close(fd);
    if (!reader) return 0;
    const int width = reader->width(), height = reader->height();
    const std::size_t row_bytes = std::size_t(width) * 4u;
    const int band = std::min(64, height);
    std::vector<std::uint8_t> rows(row_bytes * std::size_t(band));
    const int limit = int(std::min<std::size_t>(std::size_t(height),
                                                std::max<std::size_t>(1, kMaxPixels / std::size_t(width))));
    int y = 0;
    bool ok = true;
    while (ok && y < limit) {
        const int n = std::min(band, height - y);
        ok = reader->read_rows(rows.data(), n, row_bytes, error);
        y += n;
    }
    std::string warning;
    if (ok && y == height) reader->finish(error, warning);
    return 0;
}
