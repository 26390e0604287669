#include "formats/png_filters.hpp"

#include <cstdlib>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace preview {

namespace {

int average_of(int a, int b) { return (a + b) >> 1; }  // rounded down

// A filtered byte's size when read as signed: 0 for 0, 1 for 1 and 255, ... 128 for 128.
int magnitude_of(int v) {
    const int s = std::int8_t(std::uint8_t(v));
    return s < 0 ? -s : s;
}

#ifdef __SSE2__

// Sixteen bytes at once, with the same results as the code for one byte at a time.
__m128i load(const std::uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

__m128i select(__m128i mask, __m128i yes, __m128i no) {
    return _mm_or_si128(_mm_and_si128(mask, yes), _mm_andnot_si128(mask, no));
}

// |x - y| of unsigned bytes.
__m128i distance(__m128i x, __m128i y) { return _mm_or_si128(_mm_subs_epu8(x, y), _mm_subs_epu8(y, x)); }

// x <= y of unsigned bytes, as a mask.
__m128i at_most(__m128i x, __m128i y) { return _mm_cmpeq_epi8(_mm_min_epu8(x, y), x); }

// Paeth's predictor of sixteen bytes without widening them. pa = |b - c| and pb = |a - c| fit
// a byte; pc = |(b - c) + (a - c)| is pa + pb when b - c and a - c have the same sign (either
// one 0 included), else |pa - pb|. pa + pb may pass 255, and is then taken as 255: pc is then
// at least pa and pb, so it is never chosen and neither comparison with it changes.
__m128i paeth16(__m128i a, __m128i b, __m128i c) {
    const __m128i pa = distance(b, c), pb = distance(a, c);
    const __m128i b_up = at_most(c, b), a_up = at_most(c, a);  // b >= c, a >= c
    const __m128i same = _mm_cmpeq_epi8(b_up, a_up);
    const __m128i pc = select(same, _mm_adds_epu8(pa, pb), distance(pa, pb));
    const __m128i take_a = _mm_and_si128(at_most(pa, pb), at_most(pa, pc));
    const __m128i take_b = at_most(pb, pc);
    return select(take_a, a, select(take_b, b, c));
}

// The rounded-down average of bytes (the instruction rounds up).
__m128i average16(__m128i a, __m128i b) {
    return _mm_sub_epi8(_mm_avg_epu8(a, b), _mm_and_si128(_mm_xor_si128(a, b), _mm_set1_epi8(1)));
}

// The sum of the magnitudes of sixteen filtered bytes, in two 64-bit halves.
__m128i magnitudes(__m128i d) {
    const __m128i zero = _mm_setzero_si128();
    return _mm_sad_epu8(_mm_min_epu8(d, _mm_sub_epi8(zero, d)), zero);
}

std::uint64_t total(__m128i v) {
    return std::uint64_t(_mm_cvtsi128_si64(v)) + std::uint64_t(_mm_cvtsi128_si64(_mm_unpackhi_epi64(v, v)));
}

#endif

// The sums of the magnitudes of `row` filtered with each filter, in PNG's order, in one pass
// (written without branches, so that the compiler can work on many bytes at once).
void costs_of(const std::uint8_t* row, const std::uint8_t* above, std::size_t size,
              std::size_t bpp, std::uint64_t cost[5]) {
    std::uint32_t s0 = 0, s1 = 0, s2 = 0, s3 = 0, s4 = 0;
    const std::size_t head = bpp < size ? bpp : size;
    for (std::size_t i = 0; i < head; ++i) {
        // No pixel to the left: Sub is None, Average halves the byte above, Paeth is Up.
        const int x = row[i], b = above[i];
        s0 += std::uint32_t(magnitude_of(x));
        s1 += std::uint32_t(magnitude_of(x));
        s2 += std::uint32_t(magnitude_of(x - b));
        s3 += std::uint32_t(magnitude_of(x - (b >> 1)));
        s4 += std::uint32_t(magnitude_of(x - b));
    }
    std::uint64_t t[5] = {s0, s1, s2, s3, s4};
    std::size_t from = head;
#ifdef __SSE2__
    {
        __m128i m[5] = {};
        for (; from + 16 <= size; from += 16) {
            const __m128i x = load(row + from), a = load(row + from - bpp), b = load(above + from),
                          c = load(above + from - bpp);
            m[0] = _mm_add_epi64(m[0], magnitudes(x));
            m[1] = _mm_add_epi64(m[1], magnitudes(_mm_sub_epi8(x, a)));
            m[2] = _mm_add_epi64(m[2], magnitudes(_mm_sub_epi8(x, b)));
            m[3] = _mm_add_epi64(m[3], magnitudes(_mm_sub_epi8(x, average16(a, b))));
            m[4] = _mm_add_epi64(m[4], magnitudes(_mm_sub_epi8(x, paeth16(a, b, c))));
        }
        for (int f = 0; f < 5; ++f) t[f] += total(m[f]);
    }
#endif
    // In pieces whose sums fit 32 bits (at most 128 a byte).
    for (std::size_t at = from; at < size; at += std::size_t(1) << 24) {
        const std::size_t end = size - at < (std::size_t(1) << 24) ? size : at + (std::size_t(1) << 24);
        s0 = s1 = s2 = s3 = s4 = 0;
        for (std::size_t i = at; i < end; ++i) {
            const int x = row[i], a = row[i - bpp], b = above[i], c = above[i - bpp];
            const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - c - c);
            const int paeth = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
            s0 += std::uint32_t(magnitude_of(x));
            s1 += std::uint32_t(magnitude_of(x - a));
            s2 += std::uint32_t(magnitude_of(x - b));
            s3 += std::uint32_t(magnitude_of(x - ((a + b) >> 1)));
            s4 += std::uint32_t(magnitude_of(x - paeth));
        }
        t[0] += s0, t[1] += s1, t[2] += s2, t[3] += s3, t[4] += s4;
    }
    for (int f = 0; f < 5; ++f) cost[f] = t[f];
}

// The same for a band's first row: None and Sub only.
void first_row_costs_of(const std::uint8_t* row, std::size_t size, std::size_t bpp,
                        std::uint64_t cost[2]) {
    std::uint64_t s0 = 0, s1 = 0;
    for (std::size_t i = 0; i < size; ++i) {
        const int x = row[i], a = i >= bpp ? row[i - bpp] : 0;
        s0 += std::uint64_t(magnitude_of(x));
        s1 += std::uint64_t(magnitude_of(x - a));
    }
    cost[0] = s0, cost[1] = s1;
}

}  // namespace

std::uint8_t paeth_predictor(std::uint8_t a, std::uint8_t b, std::uint8_t c) {
    const int p = int(a) + int(b) - int(c);
    const int pa = std::abs(p - int(a)), pb = std::abs(p - int(b)), pc = std::abs(p - int(c));
    if (pa <= pb && pa <= pc) return a;
    if (pb <= pc) return b;
    return c;
}

void filter_row(RowFilter filter, const std::uint8_t* row, const std::uint8_t* above,
                std::size_t size, int bpp, std::uint8_t* out) {
    const std::size_t step = std::size_t(bpp);
    const std::size_t head = step < size ? step : size;
    switch (filter) {
        case RowFilter::none:
            std::memcpy(out, row, size);
            return;
        case RowFilter::sub:
            for (std::size_t i = 0; i < head; ++i) out[i] = row[i];
            for (std::size_t i = step; i < size; ++i) out[i] = std::uint8_t(row[i] - row[i - step]);
            return;
        case RowFilter::up:
            for (std::size_t i = 0; i < size; ++i) out[i] = std::uint8_t(row[i] - above[i]);
            return;
        case RowFilter::average:
            for (std::size_t i = 0; i < head; ++i) out[i] = std::uint8_t(row[i] - (above[i] >> 1));
            for (std::size_t i = step; i < size; ++i)
                out[i] = std::uint8_t(row[i] - average_of(row[i - step], above[i]));
            return;
        case RowFilter::paeth: {
            for (std::size_t i = 0; i < head; ++i) out[i] = std::uint8_t(row[i] - above[i]);
            std::size_t i = head;
#ifdef __SSE2__
            for (; i + 16 <= size; i += 16)
                _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i),
                                 _mm_sub_epi8(load(row + i), paeth16(load(row + i - step), load(above + i),
                                                                     load(above + i - step))));
#endif
            for (; i < size; ++i)
                out[i] = std::uint8_t(row[i] - paeth_predictor(row[i - step], above[i], above[i - step]));
            return;
        }
    }
}

void filter_costs(const std::uint8_t* row, const std::uint8_t* above, std::size_t size, int bpp,
                  std::uint64_t cost[5]) {
    if (above)
        costs_of(row, above, size, std::size_t(bpp), cost);
    else
        first_row_costs_of(row, size, std::size_t(bpp), cost);
}

void filter_line(FilterChoice choice, const std::uint8_t* row, const std::uint8_t* above,
                 std::size_t size, int bpp, std::uint8_t* line) {
    RowFilter best = above ? RowFilter::up : RowFilter::sub;
    if (choice == FilterChoice::paeth && above) {
        best = RowFilter::paeth;
    } else if (choice != FilterChoice::up) {
        // libpng's choice: the smallest sum; the first such filter in PNG's order on a tie.
        std::uint64_t cost[5];
        filter_costs(row, above, size, bpp, cost);
        const std::size_t count = above ? 5 : 2;
        best = RowFilter::none;
        for (std::size_t f = 1; f < count; ++f)
            if (cost[f] < cost[std::size_t(best)]) best = RowFilter(f);
    }
    line[0] = std::uint8_t(best);
    filter_row(best, row, above, size, bpp, line + 1);
}

bool unfilter_row(std::uint8_t type, std::uint8_t* row, const std::uint8_t* above,
                  std::size_t size, int bpp) {
    const std::size_t step = std::size_t(bpp);
    const std::size_t head = step < size ? step : size;
    if (type > 4 || (type >= 2 && !above)) return false;
    switch (RowFilter(type)) {
        case RowFilter::none:
            return true;
        case RowFilter::sub:
            for (std::size_t i = step; i < size; ++i) row[i] = std::uint8_t(row[i] + row[i - step]);
            return true;
        case RowFilter::up:
            for (std::size_t i = 0; i < size; ++i) row[i] = std::uint8_t(row[i] + above[i]);
            return true;
        case RowFilter::average:
            for (std::size_t i = 0; i < head; ++i) row[i] = std::uint8_t(row[i] + (above[i] >> 1));
            for (std::size_t i = step; i < size; ++i)
                row[i] = std::uint8_t(row[i] + average_of(row[i - step], above[i]));
            return true;
        case RowFilter::paeth:
            for (std::size_t i = 0; i < head; ++i) row[i] = std::uint8_t(row[i] + above[i]);
            for (std::size_t i = step; i < size; ++i)
                row[i] = std::uint8_t(row[i] + paeth_predictor(row[i - step], above[i], above[i - step]));
            return true;
    }
    return false;
}

}  // namespace preview
