// A stand-in plug-in that records the coverage plane of every tile it is handed, so that a test
// can see exactly what the preview tool pads its edge tiles with. Each call appends one record
// to the file named by DOTW_RECORD_FILE: the 4096 coverage bytes of the tile. `merge` answers
// with the base repacked and `blend` leaves the destination alone, so the tool's output stays
// well formed.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

std::mutex g_lock;

void record(const std::uint8_t* coverage, std::int32_t stride) {
    std::uint8_t plane[4096];
    for (int n = 0; n < 4096; ++n) plane[n] = coverage[static_cast<std::size_t>(n) * stride];
    const char* path = std::getenv("DOTW_RECORD_FILE");
    if (!path) return;
    std::lock_guard<std::mutex> lock(g_lock);
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd < 0) return;
    if (::write(fd, plane, sizeof plane) != static_cast<ssize_t>(sizeof plane)) {
        // The test sees a short file.
    }
    ::close(fd);
}

}  // namespace

extern "C" {
__attribute__((visibility("default"))) std::int32_t get_blend_func_count() { return 1; }
__attribute__((visibility("default"))) const char* get_blend_func_key(std::int32_t i) {
    return i == 0 ? "dotw" : nullptr;
}
__attribute__((visibility("default"))) const char* get_blend_func_name(std::int32_t i) {
    return i == 0 ? "recorder" : "";
}
__attribute__((visibility("default"))) void blend(std::uint8_t*, const std::uint8_t*,
                                                  const std::uint8_t* src_alpha, std::int32_t,
                                                  std::int32_t alpha_stride, std::int32_t,
                                                  std::int32_t, std::int32_t) {
    record(src_alpha, alpha_stride);
}
__attribute__((visibility("default"))) void merge(
    std::uint8_t* out, const std::uint8_t*, const std::uint8_t* base, const std::uint8_t* src_alpha,
    const std::uint8_t* base_alpha, std::int32_t pixel_stride, std::int32_t src_alpha_stride,
    std::int32_t base_alpha_stride, std::int32_t channels, std::int32_t, std::int32_t) {
    record(src_alpha, src_alpha_stride);
    const int out_pixel = channels + 1;
    for (int n = 0; n < 4096; ++n) {
        for (int c = 0; c < channels; ++c) out[n * out_pixel + c] = base[n * pixel_stride + c];
        out[n * out_pixel + channels] = base_alpha[n * base_alpha_stride];
    }
}
}
