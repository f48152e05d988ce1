// Reading the doubles of a list that holds nothing but floats.
#pragma once

#include <Python.h>

#include <vector>

#include "module/process_state.hpp"

namespace pulsaro {

// True, with values filled, when obj is a non-empty exact list whose items
// are all exact floats or NumPy doubles (which share the float layout).
inline bool float_list_values(PyObject* obj, std::vector<double>& values) {
    if (!PyList_CheckExact(obj)) return false;
    const Py_ssize_t n = PyList_GET_SIZE(obj);
    if (n == 0) return false;
    values.resize(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = PyList_GET_ITEM(obj, i);
        if (!PyFloat_CheckExact(item) && Py_TYPE(item) != process.float64_type) return false;
        values[static_cast<size_t>(i)] = PyFloat_AS_DOUBLE(item);
    }
    return true;
}

}  // namespace pulsaro
