// The halftone rule written as plainly as it reads, with double arithmetic at run time. The
// tests hold the library to this model; it is deliberately independent of the library's own
// code (its own matrix copy, its own walk, no tables).
#pragma once

#include <cfloat>
#include <cstddef>
#include <cstdint>

#if FLT_EVAL_METHOD != 0
#error \
    "the reference model needs plain double arithmetic (on 32-bit x86 build with -msse2 -mfpmath=sse)"
#endif

namespace ref {

// Thresholds run from 1 to 255 with no 0. So darkness 0 stays white at any coverage, and darkness
// 255 at coverage 255 turns every cell black.
inline constexpr int kMatrix[16][16] = {
    {252, 244, 220, 188, 82, 46, 22, 8, 4, 12, 36, 68, 174, 210, 234, 248},
    {240, 228, 204, 164, 102, 62, 32, 20, 16, 28, 52, 92, 154, 194, 224, 236},
    {216, 200, 184, 148, 118, 88, 60, 44, 40, 56, 72, 108, 138, 168, 196, 212},
    {180, 160, 144, 132, 128, 116, 100, 80, 76, 96, 112, 124, 128, 140, 156, 176},
    {73, 93, 109, 121, 131, 143, 159, 179, 183, 163, 147, 135, 125, 113, 97, 77},
    {37, 53, 69, 105, 137, 171, 199, 215, 219, 203, 187, 151, 119, 85, 57, 41},
    {13, 25, 49, 89, 153, 193, 227, 239, 243, 231, 207, 167, 103, 63, 29, 17},
    {1, 9, 33, 65, 173, 209, 233, 251, 255, 247, 223, 191, 83, 47, 23, 5},
    {3, 11, 35, 67, 175, 211, 235, 249, 253, 245, 221, 189, 81, 45, 21, 7},
    {15, 27, 51, 91, 155, 195, 225, 237, 241, 229, 205, 165, 101, 61, 31, 19},
    {39, 55, 71, 107, 139, 169, 197, 213, 217, 201, 185, 149, 117, 87, 59, 43},
    {75, 95, 111, 123, 129, 141, 157, 177, 181, 161, 145, 133, 127, 115, 99, 79},
    {182, 162, 146, 134, 126, 114, 98, 78, 74, 94, 110, 122, 130, 142, 158, 178},
    {218, 202, 186, 150, 120, 86, 58, 42, 38, 54, 70, 106, 136, 170, 198, 214},
    {242, 230, 206, 166, 104, 64, 30, 18, 14, 26, 50, 90, 152, 192, 226, 238},
    {254, 246, 222, 190, 84, 48, 24, 6, 2, 10, 34, 66, 172, 208, 232, 250},
};

// Pixel n of a 64 x 64 tile, row by row. The matrix repeats four times each way: n = 70 is row 1,
// column 6, which gives 32.
inline int threshold(int n) { return kMatrix[(n / 64) % 16][(n % 64) % 16]; }

// The weights add up to 256, so three equal channels give back their own value. The first byte
// weighs least, as blue does, and the division drops the fraction: {0, 0, 255} gives 19635 / 256 =
// 76.
inline int luminance(const std::uint8_t* p, int channels) {
    if (channels == 1) return p[0];
    return (77 * p[2] + 150 * p[1] + 29 * p[0]) / 256;
}

// Covered pixel: black when the threshold does not exceed the dot value.
inline bool black(int threshold, int lum, int coverage) {
    const int darkness = 255 - lum;
    // At coverage 255 the factor is exactly 1.0. With lum 100 and coverage 128, v is 155 * 0.50196
    // = 77.8, so threshold 77 is black and 78 is not.
    const double v = darkness * (coverage / 255.0);
    return threshold <= v;
}

// Pixels are handled strictly in order, each one's coverage and luminance read before its own
// bytes are written. Where buffers overlap, earlier writes feed later reads, and that order
// defines the expected result.
inline void blend(std::uint8_t* dst, const std::uint8_t* src, const std::uint8_t* src_alpha,
                  int pixel_stride, int alpha_stride, int channels, int bypass) {
    if (bypass != 0 || (channels != 1 && channels != 3)) return;
    if (!dst || !src || !src_alpha) return;
    for (int n = 0; n < 4096; ++n) {
        const std::ptrdiff_t p = std::ptrdiff_t(n) * pixel_stride;
        const int a = src_alpha[std::ptrdiff_t(n) * alpha_stride];
        const int lum = luminance(src + p, channels);
        // An uncovered pixel keeps its old bytes in dst, so this test is not the same as writing
        // white.
        if (a == 0) continue;
        const std::uint8_t value = black(threshold(n), lum, a) ? 0 : 255;
        for (int c = 0; c < channels; ++c) dst[p + c] = value;
    }
}

inline void merge(std::uint8_t* out, const std::uint8_t* src, const std::uint8_t* base,
                  const std::uint8_t* src_alpha, const std::uint8_t* base_alpha, int pixel_stride,
                  int src_alpha_stride, int base_alpha_stride, int channels, int bypass) {
    if (bypass != 0 || (channels != 1 && channels != 3)) return;
    if (!out || !src || !base || !src_alpha || !base_alpha) return;
    for (int n = 0; n < 4096; ++n) {
        const std::ptrdiff_t p = std::ptrdiff_t(n) * pixel_stride;
        std::uint8_t* o = out + std::ptrdiff_t(n) * (channels + 1);
        // Both reads come before the writes through `o`, which may land on the source or its
        // coverage.
        const int a = src_alpha[std::ptrdiff_t(n) * src_alpha_stride];
        const int lum = luminance(src + p, channels);
        if (a != 0) {
            const std::uint8_t value = black(threshold(n), lum, a) ? 0 : 255;
            for (int c = 0; c < channels; ++c) o[c] = value;
            // Partial coverage shifts the choice between black and white; the result itself is
            // opaque.
            o[channels] = 255;
        } else {
            // With out on base and a pixel stride of channels + 1, this copies each byte onto
            // itself. The base alpha is read after these writes, which matters when the planes
            // overlap.
            for (int c = 0; c < channels; ++c) o[c] = base[p + c];
            o[channels] = base_alpha[std::ptrdiff_t(n) * base_alpha_stride];
        }
    }
}

}  // namespace ref
