// PeakDetector: the strict local-maximum peak finder and the
// second-difference peak detector.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>

#include "module/traceback.hpp"

namespace pulsaro {

// The source lines that the methods' traceback entries report, one per step.
namespace lines {
namespace find_peaks {
inline constexpr int first = 10;  // code object, binding errors, storing the function
inline constexpr int candidates = 19;
inline constexpr int length = 21;
inline constexpr int scan = 22;
inline constexpr int append_candidate = 23;
inline constexpr int height = 25;
inline constexpr int rank = 27;  // also the sort key's own entry
inline constexpr int peaks = 28;
inline constexpr int spacing = 32;
inline constexpr int append_peak = 36;
inline constexpr int cap = 37;
inline constexpr int result = 39;
}  // namespace find_peaks

namespace detect_peaks {
inline constexpr int first = 42;
inline constexpr int length = 48;
inline constexpr int empty = 49;
inline constexpr int first_differences = 50;
inline constexpr int second_differences = 51;
inline constexpr int peaks = 52;
inline constexpr int range = 53;
inline constexpr int signs = 54;
inline constexpr int append = 55;
}  // namespace detect_peaks
}  // namespace lines

PyObject* find_peaks_body(Frame& f, PyObject* const* args);
PyObject* detect_peaks_body(Frame& f, PyObject* const* args);

// The peak finder's core on n doubles, as find_peaks runs it: the peak
// positions into indices (room for peaks::index_capacity(n)) and their
// count. False, with MemoryError set, when its scratch memory was refused.
bool find_peak_positions(const double* x, std::size_t n, double height, double distance,
                         std::int64_t cap, std::size_t* indices, std::size_t* count);

}  // namespace pulsaro
