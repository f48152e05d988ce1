// PolynomialDetrendProcessor: baseline removal by a least-squares polynomial.
#pragma once

#include <Python.h>

namespace pulsaro {

PyObject* detrend_init_body(PyObject* const* args);
PyObject* detrend_process_body(PyObject* const* args);

}  // namespace pulsaro
