// Compares core::square_as_pow with the C library's pow(d, 2.0) bit for bit:
// random doubles over the whole exponent range, random doubles of few
// significant bits (squares that land on or near rounding midpoints), and
// odd whole numbers whose squares are exact midpoints. Prints the number of
// mismatches and how many squares pow itself rounds otherwise than d * d
// (the cases the fallback exists for); exits 1 on a mismatch.
//     square_check <random count> <seed>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

#include "hr/square_core.hpp"

namespace {

std::uint64_t mismatches = 0, product_differs = 0, checked = 0;

void check(double d) {
    const double expected = std::pow(d, 2.0);
    const double got = pulsaro::core::square_as_pow(d);
    ++checked;
    if (!std::isnan(expected) && d * d != expected) ++product_differs;
    if (std::memcmp(&got, &expected, sizeof got) != 0 && !(std::isnan(got) && std::isnan(expected))) {
        if (++mismatches <= 10) std::printf("mismatch %a: %a vs pow %a\n", d, got, expected);
    }
}

double from_bits(std::uint64_t bits) {
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
}

}  // namespace

int main(int argc, char** argv) {
    const std::uint64_t count = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 10000000;
    std::mt19937_64 rng(argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1);
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint64_t r = rng();
        check(from_bits(r));                                      // any bit pattern
        check(std::ldexp(static_cast<double>(r >> 11), -53 + static_cast<int>(r % 40) - 20));
        // 20 to 30 significant bits: the square's low bits near a midpoint
        const int bits = 20 + static_cast<int>(r % 11);
        check(std::ldexp(static_cast<double>((r >> (64 - bits)) | 1), -(bits + static_cast<int>(r % 7))));
    }
    // Odd whole numbers in [2^26.5, 2^27): exact squares in [2^53, 2^54)
    // that are odd, so exactly halfway between two doubles; and their
    // neighbours scaled down like accelerometer deviations.
    for (std::uint64_t k = 94906267; k < 94906267 + 2000000; k += 2) {
        check(static_cast<double>(k));
        check(std::ldexp(static_cast<double>(k), -27));
        check(-std::ldexp(static_cast<double>(k + 1), -30));
    }
    const double specials[] = {0.0, -0.0, INFINITY, -INFINITY, NAN, 1.0, -1.0, 0x1p-450, 0x1p450,
                               0x1.fffffffffffffp-451, 0x1.0000000000001p450, 0x1p-1074, 0x1p600,
                               0x1.6a09e667f3bcdp0, 0x1.6a09e667f3bccp0, 3.0e-5, 9.81};
    for (double d : specials) check(d);
    std::printf("checked %" PRIu64 ", pow differs from the product %" PRIu64 ", mismatches %" PRIu64
                "\n", checked, product_differs, mismatches);
    return mismatches == 0 ? 0 : 1;
}
