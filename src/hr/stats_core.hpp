// Window and accelerometer statistics over doubles, with no interpreter types.
//
// The sums reproduce the exact order of additions of the operations they
// stand for, so the results match them bit for bit.
#pragma once

#include <cmath>
#include <cstddef>

#include "core/values.hpp"

namespace pulsaro::core {

// NumPy's sum of a contiguous double array (its reductions add in pairwise
// blocks of eight accumulators, split in halves above 128 items).
inline double numpy_sum(const double* a, std::size_t n) {
    if (n < 8) {
        double total = 0.0;
        for (std::size_t i = 0; i < n; ++i) total += a[i];
        return total;
    }
    if (n <= 128) {
        double r[8];
        for (int j = 0; j < 8; ++j) r[j] = a[j];
        std::size_t i = 8;
        for (; i < n - (n % 8); i += 8) {
            for (int j = 0; j < 8; ++j) r[j] += a[i + j];
        }
        double total = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (; i < n; ++i) total += a[i];
        return total;
    }
    std::size_t half = n / 2;
    half -= half % 8;
    return numpy_sum(a, half) + numpy_sum(a + half, n - half);
}

// NumPy's mean: its sum divided by the count.
inline double numpy_mean(const double* a, std::size_t n) {
    return numpy_sum(a, n) / static_cast<double>(n);
}

// Population variance as NumPy computes mean((a - m) ** 2): each deviation
// squared by one multiplication, then NumPy's mean. scratch holds n doubles.
inline double numpy_variance(const double* a, std::size_t n, double mean, double* scratch) {
    for (std::size_t i = 0; i < n; ++i) {
        const double d = a[i] - mean;
        scratch[i] = d * d;
    }
    return numpy_mean(scratch, n);
}

// Whether every value is finite. NumPy reports overflow and invalid
// operations (inf - inf) through its floating-point error handling, so the
// native statistics are used only where no such condition can arise.
inline bool all_finite(const double* a, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        if (!std::isfinite(a[i])) return false;
    }
    return true;
}

// A window's pass statistics: mean, population deviation, peak height.
struct WindowLevel {
    double mean;
    double variance;
    double deviation;
    double height;
};

// False when NumPy would meet a floating-point condition on the way (a
// non-finite sample, an overflowing sum or square).
inline bool window_level(const double* w, std::size_t n, double* scratch, WindowLevel& level) {
    if (!all_finite(w, n)) return false;
    level.mean = numpy_mean(w, n);
    if (!std::isfinite(level.mean)) return false;
    level.variance = numpy_variance(w, n, level.mean, scratch);
    if (!std::isfinite(level.variance)) return false;
    level.deviation = std::sqrt(level.variance);
    level.height = level.mean + value::deviation_weight * level.deviation;
    return true;
}

// NumPy's mean where it meets no floating-point condition.
inline bool finite_numpy_mean(const double* a, std::size_t n, double& mean) {
    if (!all_finite(a, n)) return false;
    mean = numpy_mean(a, n);
    return std::isfinite(mean);
}

}  // namespace pulsaro::core
