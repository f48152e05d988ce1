// In-place radix-2 complex FFT of one fixed power-of-two size, on split real
// and imaginary arrays, with its twiddle factors and bit-reversal
// permutation computed once.
#pragma once

#include <cstddef>
#include <vector>

namespace tracker {

class Fft {
public:
    explicit Fft(std::size_t size);

    // (re + i im)[k] <- sum_n (re + i im)[n] exp(-2 pi i k n / size)
    void forward(double* re, double* im) const;

private:
    std::size_t size_;
    std::vector<std::size_t> reversed_;   // bit-reversed index of each index
    // exp(-2 pi i k / size) for k < size / 2, laid out stage by stage so that
    // each stage reads its factors contiguously
    std::vector<double> cos_, sin_;
};

}  // namespace tracker
