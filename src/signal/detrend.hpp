// PolynomialDetrendProcessor: baseline removal by a least-squares polynomial.
#pragma once

#include <Python.h>

#include "module/traceback.hpp"

namespace pulsaro {

// The source lines that the methods' traceback entries report, one per step.
namespace lines {
namespace detrend_init {
inline constexpr int first = 63;
inline constexpr int ppg_array = 70;
inline constexpr int window_size = 71;
inline constexpr int window_interval = 72;
inline constexpr int order = 73;
}  // namespace detrend_init

namespace detrend_process {
inline constexpr int first = 75;
inline constexpr int abscissae = 80;
inline constexpr int samples = 81;
inline constexpr int design = 82;
inline constexpr int normal_matrix = 83;
inline constexpr int normal_rhs = 84;
inline constexpr int solve = 85;
inline constexpr int result = 86;
inline constexpr int loop = 87;
inline constexpr int trend = 88;  // also the trend sum's own entry
inline constexpr int residual = 89;
inline constexpr int append = 90;
}  // namespace detrend_process
}  // namespace lines

PyObject* detrend_init_body(Frame& f, PyObject* const* args);
PyObject* detrend_process_body(Frame& f, PyObject* const* args);

}  // namespace pulsaro
