// The accelerometer's spread per axis, over doubles.
#pragma once

#include <cmath>
#include <cstddef>

#include "module/compat.hpp"

namespace pulsaro::core {

// How the interpreter's sum() adds one axis: exact floats take its float
// algorithm (compensated from 3.12 on); NumPy scalars are added one by one.
enum class AxisSum { builtin_floats, scalar_by_scalar };

inline double axis_total(const double* v, std::size_t n, AxisSum rule) {
    if (rule == AxisSum::builtin_floats) return compat::builtin_sum_of_floats(v, n);
    double total = 0.0;
    for (std::size_t i = 0; i < n; ++i) total += v[i];
    return total;
}

// Population variance of one axis as sum((v - mean) ** 2) / n, each square
// by the C library's pow() as the interpreter's ** computes it. Returns false
// when a value would make the interpreter raise or warn (an overflowing
// square; for NumPy scalars any non-finite value), so the caller can let the
// object protocol report it. scratch holds n doubles.
inline bool axis_variance(const double* v, std::size_t n, AxisSum rule, double* scratch,
                          double& variance) {
    const bool strict = rule == AxisSum::scalar_by_scalar;
    const double mean = axis_total(v, n, rule) / static_cast<double>(n);
    if (strict && !std::isfinite(mean)) return false;
    for (std::size_t i = 0; i < n; ++i) {
        const double deviation = v[i] - mean;
        const double square = std::pow(deviation, 2.0);
        if (std::isinf(square) && std::isfinite(deviation)) return false;
        if (strict && !std::isfinite(square)) return false;
        scratch[i] = square;
    }
    variance = axis_total(scratch, n, rule) / static_cast<double>(n);
    return !(strict && !std::isfinite(variance));
}

}  // namespace pulsaro::core
