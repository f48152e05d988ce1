// PeakDetector: the strict local-maximum peak finder and the
// second-difference peak detector.
#pragma once

#include <Python.h>

namespace pulsaro {

PyObject* find_peaks_body(PyObject* const* args);
PyObject* detect_peaks_body(PyObject* const* args);

}  // namespace pulsaro
