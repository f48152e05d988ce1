// The few places where interpreter versions differ, kept in one header.
//
// Only the version number is taken from the interpreter's headers, not its
// API, so the pure cores that use this header stay free of Python.h.
#pragma once

#include <patchlevel.h>  // PY_VERSION_HEX

#include <cmath>
#include <cstddef>

namespace pulsaro::compat {

// The builtin sum() of exact floats, started from the integer 0 as the
// module always starts it: 0 + first item, then the rest. From 3.12 on the
// interpreter adds exact floats with Neumaier's compensated summation and
// folds the compensation in at the end; before that it adds plainly.
inline double builtin_sum_of_floats(const double* values, std::size_t count) {
    if (count == 0) return 0.0;
    double total = 0.0 + values[0];
#if PY_VERSION_HEX >= 0x030C0000
    double compensation = 0.0;
    for (std::size_t i = 1; i < count; ++i) {
        const double x = values[i];
        const double t = total + x;
        if (std::fabs(total) >= std::fabs(x)) {
            compensation += (total - t) + x;
        } else {
            compensation += (x - t) + total;
        }
        total = t;
    }
    if (compensation != 0.0 && std::isfinite(compensation)) total += compensation;
#else
    for (std::size_t i = 1; i < count; ++i) total += values[i];
#endif
    return total;
}

}  // namespace pulsaro::compat
