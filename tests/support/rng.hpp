// A small seeded generator whose sequence is the same with every compiler and library.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

namespace testing_support {

class Rng {
   public:
    explicit Rng(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next() {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Uniform in [0, n).
    std::uint32_t below(std::uint32_t n) { return static_cast<std::uint32_t>(next() % n); }
    std::uint8_t byte() { return static_cast<std::uint8_t>(next()); }
    bool chance(std::uint32_t percent) { return below(100) < percent; }

    void fill(std::vector<std::uint8_t>& bytes) {
        std::size_t i = 0;
        for (; i + 8 <= bytes.size(); i += 8) {
            const std::uint64_t v = next();
            std::memcpy(&bytes[i], &v, 8);  // little-endian on every target we test
        }
        for (; i < bytes.size(); ++i) bytes[i] = byte();
    }
    // A coverage-like byte: often 0 (3 in 8), often 255 (2 in 8), otherwise any value.
    std::uint8_t coverage() {
        const std::uint32_t k = below(8);
        return k < 3 ? 0 : k < 5 ? 255 : byte();
    }
    void fill_coverage(std::vector<std::uint8_t>& bytes) {
        for (auto& b : bytes) b = coverage();
    }

   private:
    std::uint64_t state_;
};

}  // namespace testing_support
