// Numeric cores of the two peak detectors, over plain arrays of samples.
//
// These run when every sample is a number whose comparisons and differences
// are exactly those of doubles (or of 64-bit integers), so they give the same
// indices the interpreter's own operators would. No interpreter types here.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pulsaro::peaks {

// Entries an index buffer needs for a signal of n samples: strict local
// maxima lie in 1 .. n - 2 and are never adjacent (at most (n - 1) / 2 of
// them, and the detector's reports likewise), plus one slot that the
// branch-free scan may write past the last candidate.
constexpr std::size_t index_capacity(std::size_t n) { return n / 2 + 1; }

// The peak finder on n samples x.
//
// Candidates are the strict local maxima with x[i] > height, taken tallest
// first (equal heights in ascending index order); each is accepted unless an
// accepted peak lies less than `distance` samples away. The selection ends
// once the count of accepted peaks equals max_num; a max_num below 1 never
// ends it, as the count is only compared right after an acceptance.
//
// indices must hold index_capacity(n) entries and blocked n bytes. The
// accepted indices are left ascending in indices[0 .. return value).
std::size_t find_peaks(const double* x, std::size_t n, double height, double distance,
                       std::int64_t max_num, std::size_t* indices, unsigned char* blocked);

// The second-difference detector on n real samples: reports i (1 .. n - 3)
// where the second difference centred on sample i is > 0 and the one on
// sample i + 1 is < 0. Each difference is one rounded double subtraction.
// all_finite tells whether every second difference came out finite (which
// also means every sample and first difference was). out must hold
// index_capacity(n) entries; returns how many were written, ascending.
std::size_t detect_peaks(const double* x, std::size_t n, std::size_t* out, bool* all_finite);

// The same on 64-bit integer samples with exact differences. Returns false,
// writing nothing meaningful, when a difference does not fit in 64 bits.
bool detect_peaks(const std::int64_t* x, std::size_t n, std::size_t* out, std::size_t* count);

}  // namespace pulsaro::peaks
