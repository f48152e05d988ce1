// Small object-protocol steps shared by the method bodies.
#pragma once

#include <Python.h>

#include "module/refs.hpp"

namespace pulsaro {

inline Ref get_attr(PyObject* obj, PyObject* name) {
    return Ref::steal(PyObject_GetAttr(obj, name));
}

// The truth of `a <op> b`, as an if-statement takes it: 1, 0, or -1 on error.
inline int compare_is_true(PyObject* a, PyObject* b, int op) {
    Ref result = Ref::steal(PyObject_RichCompare(a, b, op));
    if (!result) return -1;
    return PyObject_IsTrue(result.get());
}

inline Ref call_method(PyObject* obj, PyObject* name) {
    return Ref::steal(PyObject_CallMethodNoArgs(obj, name));
}
inline Ref call_method(PyObject* obj, PyObject* name, PyObject* arg) {
    return Ref::steal(PyObject_CallMethodOneArg(obj, name, arg));
}

// Whether reading obj.name runs no interpreter code, so that repeated reads
// with nothing else running in between give the same object: the type
// looks attributes up generically and no class on its MRO defines the name
// (no descriptor, no class attribute).
inline bool plain_instance_attribute(PyObject* obj, PyObject* name) {
    PyTypeObject* type = Py_TYPE(obj);
    if (type->tp_getattro != PyObject_GenericGetAttr || !type->tp_mro) return false;
    PyObject* mro = type->tp_mro;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
        auto* base = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i));
        if (base == &PyBaseObject_Type) continue;  // defines none of the module's names
        if (!(base->tp_flags & Py_TPFLAGS_HEAPTYPE) || !base->tp_dict) return false;
        PyObject* found = PyDict_GetItemWithError(base->tp_dict, name);
        if (found || PyErr_Occurred()) {
            PyErr_Clear();
            return false;
        }
    }
    return true;
}

// obj[slice] by mapping-style subscription; a type that offers none is
// reported as "unsliceable".
inline Ref subscript_slice(PyObject* obj, PyObject* slice) {
    PyMappingMethods* mapping = Py_TYPE(obj)->tp_as_mapping;
    if (!mapping || !mapping->mp_subscript) {
        PyErr_Format(PyExc_TypeError, "'%.200s' object is unsliceable", Py_TYPE(obj)->tp_name);
        return Ref();
    }
    return Ref::steal(mapping->mp_subscript(obj, slice));
}

}  // namespace pulsaro
