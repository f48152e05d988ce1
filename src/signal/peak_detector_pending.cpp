/*
 * Makes both peak methods raise NotImplementedError, with the method's name as message, whatever
 * their arguments.
 */
#include "signal/peak_detector.hpp"

namespace pulsaro {

namespace {
PyObject* not_yet(const char* name) {
    PyErr_SetString(PyExc_NotImplementedError, name);
    // Null tells the caller an exception is set.
    return nullptr;
}
}  // namespace

PyObject* find_peaks_body(PyObject* const*) { return not_yet("find_peaks"); }
PyObject* detect_peaks_body(PyObject* const*) { return not_yet("detect_peaks"); }

}  // namespace pulsaro
