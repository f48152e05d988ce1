// The peak finder's and the peak detector's numeric cores (peaks_core.hpp).
#include "signal/peaks_core.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#if defined(__SSE2__) || defined(_M_X64) || (defined(_M_IX86_FP) && _M_IX86_FP >= 2)
#include <emmintrin.h>
#define PULSARO_PEAKS_SSE2 1
#else
#define PULSARO_PEAKS_SSE2 0
#endif

namespace pulsaro::peaks {

namespace {

// a - b, or false when the exact difference leaves the 64-bit range.
bool subtract_exact(std::int64_t a, std::int64_t b, std::int64_t* out) {
    constexpr std::int64_t lo = std::numeric_limits<std::int64_t>::min();
    constexpr std::int64_t hi = std::numeric_limits<std::int64_t>::max();
    if ((b > 0 && a < lo + b) || (b < 0 && a > hi + b)) return false;
    *out = a - b;
    return true;
}

// Index gaps are whole numbers, so "gap < distance" is "gap <= reach". A
// distance of 1 or less (or NaN) suppresses nothing (reach 0: only the peak
// itself); one beyond the signal's length suppresses everything after the
// first peak.
std::size_t reach_of(double distance, std::size_t n) {
    if (!(distance > 1.0)) return 0;
    if (distance > static_cast<double>(n)) return n;
    return static_cast<std::size_t>(std::ceil(distance)) - 1;
}

// Candidates up to this many are ranked by repeated selection of the
// tallest one still open, on the stack; more are sorted once.
constexpr std::size_t kSelectionLimit = 64;

// An integer with the order of the double: 0.0 and -0.0 map to the same key
// (adding 0.0 turns -0.0 into 0.0), larger values to larger keys. Only used
// for candidates, which are never NaN.
inline std::int64_t order_key(double value) {
    const double normalised = value + 0.0;
    std::int64_t bits;
    std::memcpy(&bits, &normalised, sizeof bits);
    return bits ^ ((bits >> 63) & std::numeric_limits<std::int64_t>::max());
}

// Selection over a handful of candidates. Taking, again and again, the
// tallest candidate still open (neither taken nor within reach of an
// accepted peak) is the greedy walk down the ranking: every candidate ranked
// above it has been accepted or suppressed already. Among equal heights the
// first one found, the smallest index, is taken. After each acceptance the
// open candidates are compacted, so every pass is shorter than the last;
// the passes are free of data-dependent branches except for the search of
// the maximum's position.
std::size_t select_few(const double* x, std::size_t* indices, std::size_t m, std::size_t reach,
                       std::int64_t max_num) {
    std::int64_t key[kSelectionLimit];
    std::size_t at[kSelectionLimit];
    for (std::size_t j = 0; j < m; ++j) {
        at[j] = indices[j];
        key[j] = order_key(x[at[j]]);
    }
    std::size_t count = 0;
    while (m > 0) {
        // The tallest open candidate, two running maxima at a time, then the
        // first position that holds it.
        std::int64_t even = std::numeric_limits<std::int64_t>::min();
        std::int64_t odd = even;
        std::size_t j = 0;
        for (; j + 1 < m; j += 2) {
            even = key[j] > even ? key[j] : even;
            odd = key[j + 1] > odd ? key[j + 1] : odd;
        }
        if (j < m) even = key[j] > even ? key[j] : even;
        const std::int64_t best = even > odd ? even : odd;
        std::size_t best_j = 0;
        while (key[best_j] != best) ++best_j;

        const std::size_t peak = at[best_j];
        indices[count++] = peak;
        if (max_num >= 1 && static_cast<std::uint64_t>(count) == static_cast<std::uint64_t>(max_num)) {
            break;
        }
        // Keep the candidates out of reach; the peak itself (gap 0) goes.
        std::size_t open = 0;
        for (std::size_t l = 0; l < m; ++l) {
            const std::size_t gap = at[l] > peak ? at[l] - peak : peak - at[l];
            key[open] = key[l];
            at[open] = at[l];
            open += static_cast<std::size_t>(gap > reach);
        }
        m = open;
    }
    // Back to index order (a few peaks: insertion sort).
    for (std::size_t j = 1; j < count; ++j) {
        const std::size_t value = indices[j];
        std::size_t k = j;
        for (; k > 0 && indices[k - 1] > value; --k) indices[k] = indices[k - 1];
        indices[k] = value;
    }
    return count;
}

// Many candidates: one stable descending sort, then the greedy walk with a
// map of the samples that accepted peaks suppress. Peaks are more than reach
// apart, so marking their surroundings stays linear in the signal's length.
std::size_t select_many(const double* x, std::size_t n, std::size_t* indices, std::size_t m,
                        std::size_t reach, std::int64_t max_num, unsigned char* blocked) {
    std::sort(indices, indices + m, [x](std::size_t a, std::size_t b) {
        return x[a] > x[b] || (x[a] == x[b] && a < b);
    });
    std::memset(blocked, 0, n);
    std::size_t count = 0;
    for (std::size_t j = 0; j < m; ++j) {
        const std::size_t idx = indices[j];
        if (blocked[idx]) continue;
        const std::size_t first = idx > reach ? idx - reach : 0;
        const std::size_t last = n - 1 - idx > reach ? idx + reach : n - 1;
        std::memset(blocked + first, 1, last - first + 1);
        // Accepted indices are compacted to the front of the ranked list.
        indices[count++] = idx;
        if (max_num >= 1 && static_cast<std::uint64_t>(count) == static_cast<std::uint64_t>(max_num)) {
            break;
        }
    }
    std::sort(indices, indices + count);
    return count;
}

}  // namespace

std::size_t find_peaks(const double* x, std::size_t n, double height, double distance,
                       std::int64_t max_num, std::size_t* indices, unsigned char* blocked) {
    if (n < 3) return 0;

    // Strict local maxima above the height threshold, ascending, without
    // branching on the data. A NaN sample is never greater than anything,
    // so neither it nor a sample next to one is a candidate: the ranking
    // sees only ordered values (0.0 and -0.0 count as equal heights).
    std::size_t m = 0;
    std::size_t i = 1;
#if PULSARO_PEAKS_SSE2
    // Two samples per step; the packed > is the same ordered comparison.
    const __m128d threshold = _mm_set1_pd(height);
    for (; i + 2 < n; i += 2) {
        const __m128d v = _mm_loadu_pd(x + i);
        const __m128d above = _mm_and_pd(
            _mm_and_pd(_mm_cmpgt_pd(v, _mm_loadu_pd(x + i - 1)), _mm_cmpgt_pd(v, _mm_loadu_pd(x + i + 1))),
            _mm_cmpgt_pd(v, threshold));
        const unsigned bits = static_cast<unsigned>(_mm_movemask_pd(above));
        if (bits) {
            indices[m] = i;
            m += bits & 1u;
            indices[m] = i + 1;
            m += bits >> 1;
        }
    }
#endif
    for (; i + 1 < n; ++i) {
        const double v = x[i];
        indices[m] = i;
        m += static_cast<std::size_t>((v > x[i - 1]) & (v > x[i + 1]) & (v > height));
    }

    const std::size_t reach = reach_of(distance, n);
    if (m <= kSelectionLimit) return select_few(x, indices, m, reach, max_num);
    return select_many(x, n, indices, m, reach, max_num, blocked);
}

std::size_t detect_peaks(const double* x, std::size_t n, std::size_t* out, bool* all_finite) {
    *all_finite = true;
    if (n < 3) return 0;
    std::size_t count = 0;
    bool finite = true;
    double first_prev = x[1] - x[0];
    double second_prev = 0.0;
    // second difference k = first[k + 1] - first[k]; index i is reported
    // when second[i - 1] > 0 and second[i] < 0.
    for (std::size_t k = 0; k + 2 < n; ++k) {
        const double first_next = x[k + 2] - x[k + 1];
        const double second = first_next - first_prev;
        finite = finite & std::isfinite(second);
        // Without branching on the data: the slot past the last report is
        // written over until the next one.
        out[count] = k;
        count += static_cast<std::size_t>((k >= 1) & (second_prev > 0.0) & (second < 0.0));
        second_prev = second;
        first_prev = first_next;
    }
    *all_finite = finite;
    return count;
}

bool detect_peaks(const std::int64_t* x, std::size_t n, std::size_t* out, std::size_t* count) {
    *count = 0;
    if (n < 3) return true;
    std::size_t found = 0;
    std::int64_t first_prev;
    if (!subtract_exact(x[1], x[0], &first_prev)) return false;
    std::int64_t second_prev = 0;
    for (std::size_t k = 0; k + 2 < n; ++k) {
        std::int64_t first_next, second;
        if (!subtract_exact(x[k + 2], x[k + 1], &first_next) ||
            !subtract_exact(first_next, first_prev, &second)) {
            return false;
        }
        out[found] = k;
        found += static_cast<std::size_t>((k >= 1) & (second_prev > 0) & (second < 0));
        second_prev = second;
        first_prev = first_next;
    }
    *count = found;
    return true;
}

}  // namespace pulsaro::peaks
