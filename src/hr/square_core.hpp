// The interpreter's float `d ** 2`, which is the C library's pow(d, 2.0),
// without calling pow when the product d * d is provably the same double.
//
// d * d is the correctly rounded square. pow(d, 2.0) is not guaranteed to be
// correctly rounded, but glibc's pow (the implementation in use since glibc
// 2.28) keeps its error within about 0.52 ULP of the result by its own error
// analysis (0.54 ULP at the far end of its range). Let p = d * d and
// e = d*d - p its exact rounding error (Dekker's product with Veltkamp's
// split; no fused multiply-add is assumed). When |e| <= 3/8 ULP(p) every
// double other than p lies at least 5/8 ULP from the exact square, so any
// pow within 0.625 ULP must return p itself. Otherwise (the square within
// 1/8 ULP of a rounding midpoint, p a power of two where the spacing
// changes, operands outside the range where the split is exact, other C
// libraries) pow is called as the interpreter calls it; about a quarter of
// arbitrary operands end there. tests/module/native/square_check.cpp compares
// this with pow over millions of doubles, midpoint squares included.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

namespace pulsaro::core {

#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 28))
inline constexpr bool kSquareByProduct = true;
#else
inline constexpr bool kSquareByProduct = false;
#endif

// The exact error of the rounded square: d*d == p + square_error(d, p)
// exactly, for 2^-450 <= |d| <= 2^450.
inline double square_error(double d, double p) {
    constexpr double kSplitter = 134217729.0;  // 2^27 + 1
    const double c = kSplitter * d;
    const double high = c - (c - d);
    const double low = d - high;
    const double cross = high * low;
    return (((high * high - p) + cross) + cross) + low * low;
}

// p when it provably equals pow(d, 2.0) (see above), else pow's own result.
inline double square_as_pow(double d) {
    const double magnitude = std::fabs(d);
    if (kSquareByProduct && magnitude >= 0x1p-450 && magnitude <= 0x1p450) {
        const double p = d * d;
        std::uint64_t bits;
        std::memcpy(&bits, &p, sizeof bits);
        constexpr std::uint64_t kFraction = (std::uint64_t{1} << 52) - 1;
        if ((bits & kFraction) != 0) {
            // ULP(p) / 8 = 2^(exponent - 55), a normal double in this range.
            const std::uint64_t eighth_bits = (bits & ~kFraction) - (std::uint64_t{55} << 52);
            double eighth_ulp;
            std::memcpy(&eighth_ulp, &eighth_bits, sizeof eighth_ulp);
            if (std::fabs(square_error(d, p)) <= 3.0 * eighth_ulp) return p;
        }
    }
    return std::pow(d, 2.0);
}

}  // namespace pulsaro::core
