// The accelerometer's spread per axis, over doubles.
#pragma once

#include <cmath>
#include <cstddef>

#include "core/compat.hpp"
#include "hr/square_core.hpp"

namespace pulsaro::core {

// How the interpreter's sum() adds one axis: exact floats take its float
// algorithm (compensated from 3.12 on); NumPy scalars are added one by one;
// exact ints add up exactly (whole_numbers holds them as doubles, each of
// magnitude below 2**40).
enum class AxisSum { builtin_floats, scalar_by_scalar, whole_numbers };

inline constexpr double kWholeNumberLimit = 1099511627776.0;  // 2**40

inline double axis_total(const double* v, std::size_t n, AxisSum rule) {
    if (rule == AxisSum::builtin_floats) return compat::builtin_sum_of_floats(v, n);
    double total = 0.0;
    for (std::size_t i = 0; i < n; ++i) total += v[i];
    return total;
}

// sum(axis) / n. For ints the quotient of the exact sum is the correctly
// rounded one the interpreter gives, as long as the sum is a double exactly.
inline bool axis_mean(const double* v, std::size_t n, AxisSum rule, double& mean) {
    if (rule == AxisSum::whole_numbers) {
        // Each value is below 2**40 in magnitude, so a running total kept
        // within +-(2**63 - 2**40) takes the next one without overflowing.
        // A total that would leave that range is given up: the exact sum
        // may still come back in range, and only the interpreter's own
        // integers can tell.
        constexpr long long headroom = (1LL << 62) + ((1LL << 62) - (1LL << 40));
        long long total = 0;
        for (std::size_t i = 0; i < n; ++i) {
            if (total > headroom || total < -headroom) return false;
            total += static_cast<long long>(v[i]);
        }
        if (total > (1LL << 53) || total < -(1LL << 53)) return false;
        mean = static_cast<double>(total) / static_cast<double>(n);
        return true;
    }
    mean = axis_total(v, n, rule) / static_cast<double>(n);
    return true;
}

// Population variance of one axis as sum((v - mean) ** 2) / n, each square
// by the C library's pow() as the interpreter's ** computes it (an int minus
// a float is a float, so int axes add their squares as floats; see
// square_core.hpp for when the product stands in for pow). Returns
// false when a value would make the interpreter raise or warn (an
// overflowing square; for NumPy scalars any non-finite value), so the caller
// can let the object protocol report it. scratch holds n doubles.
inline bool axis_variance(const double* v, std::size_t n, AxisSum rule, double* scratch,
                          double& variance) {
    const bool strict = rule == AxisSum::scalar_by_scalar;
    double mean = 0.0;
    if (!axis_mean(v, n, rule, mean)) return false;
    if (strict && !std::isfinite(mean)) return false;
    for (std::size_t i = 0; i < n; ++i) {
        const double deviation = v[i] - mean;
        const double square = square_as_pow(deviation);
        if (std::isinf(square) && std::isfinite(deviation)) return false;
        if (strict && !std::isfinite(square)) return false;
        scratch[i] = square;
    }
    const AxisSum squares = rule == AxisSum::whole_numbers ? AxisSum::builtin_floats : rule;
    variance = axis_total(scratch, n, squares) / static_cast<double>(n);
    return !(strict && !std::isfinite(variance));
}

}  // namespace pulsaro::core
