#include "signal/detrend.hpp"

namespace pulsaro {

namespace {
PyObject* not_yet(const char* name) {
    PyErr_SetString(PyExc_NotImplementedError, name);
    return nullptr;
}
}  // namespace

PyObject* detrend_init_body(PyObject* const*) { return not_yet("__init__"); }
PyObject* detrend_process_body(PyObject* const*) { return not_yet("process"); }

}  // namespace pulsaro
