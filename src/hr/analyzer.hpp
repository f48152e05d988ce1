// HeartRateAnalyzer: construction, the standard deviation helper and the
// update cycle with its heart-rate estimation.
#pragma once

#include <Python.h>

namespace pulsaro {

PyObject* analyzer_init_body(PyObject* const* args);
PyObject* calculate_stddev_body(PyObject* const* args);
PyObject* update_hr_body(PyObject* const* args);

}  // namespace pulsaro
