// Small helpers for whole-tile fixtures.
#pragma once

#include <array>
#include <climits>
#include <cstdint>
#include <vector>

namespace testing_support {

constexpr int kPixels = 4096;

inline std::vector<std::uint8_t> uniform(int stride, int channels, std::array<std::uint8_t, 3> bgr,
                                         std::uint8_t filler = 0xA5) {
    std::vector<std::uint8_t> v(static_cast<std::size_t>(kPixels * stride), filler);
    for (int n = 0; n < kPixels; ++n)
        for (int c = 0; c < channels; ++c)
            v[static_cast<std::size_t>(n * stride + c)] = bgr[static_cast<std::size_t>(c)];
    return v;
}

inline std::vector<std::uint8_t> plane(std::uint8_t value) {
    return std::vector<std::uint8_t>(kPixels, value);
}

// Black pixels (first colour byte 0) of every 16 x 16 block, as counts per block.
inline std::array<int, 16> black_per_block(const std::vector<std::uint8_t>& tile, int stride) {
    std::array<int, 16> counts{};
    for (int n = 0; n < kPixels; ++n) {
        const int x = n % 64, y = n / 64;
        if (tile[static_cast<std::size_t>(n * stride)] == 0)
            ++counts[static_cast<std::size_t>((y / 16) * 4 + x / 16)];
    }
    return counts;
}

// Whether pixel (row, col) of every block is black.
inline bool black_in_every_block(const std::vector<std::uint8_t>& tile, int stride, int row,
                                 int col) {
    for (int by = 0; by < 4; ++by)
        for (int bx = 0; bx < 4; ++bx) {
            const int n = (by * 16 + row) * 64 + bx * 16 + col;
            if (tile[static_cast<std::size_t>(n * stride)] != 0) return false;
        }
    return true;
}

// Calls the library must ignore: a set bypass flag (any value but 0) or an unsupported
// channel count.
struct IgnoredCall {
    int channels, bypass;
};
constexpr IgnoredCall kIgnoredCalls[] = {{1, -1}, {3, 1}, {1, INT_MIN}, {3, INT_MAX}, {3, -1},
                                         {0, 0},  {2, 0}, {4, 0},       {-1, 0},      {1, 1}};

}  // namespace testing_support
