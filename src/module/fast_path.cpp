// Capturing, at start-up, the NumPy and math functions and the builtins that
// native branches stand in for (fast_path.hpp).
#include "module/fast_path.hpp"

#include <cstring>

#include "module/constants.hpp"
#include "module/process_state.hpp"
#include "module/refs.hpp"

namespace pulsaro::fast_path {

Originals originals;

namespace {

Ref attribute_or_null(PyObject* owner, PyObject* name) {
    if (!owner) return Ref();
    Ref found = Ref::steal(PyObject_GetAttr(owner, name));
    if (!found) PyErr_Clear();
    return found;
}

void keep(Callee which, Ref found) {
    Py_XSETREF(originals.callee[static_cast<int>(which)], found.release());
}

// The builtins module's own function of that name: a built-in function
// whose method definition is the builtins module's entry for it.
bool interpreter_builtin(PyObject* kept, const char* name) {
    if (!kept || !PyCFunction_CheckExact(kept)) return false;
    PyModuleDef* def = PyModule_GetDef(process_state.builtins);
    if (!def) {
        PyErr_Clear();
        return false;
    }
    for (PyMethodDef* entry = def->m_methods; entry && entry->ml_name; ++entry) {
        if (std::strcmp(entry->ml_name, name) == 0) {
            return reinterpret_cast<PyCFunctionObject*>(kept)->m_ml == entry;
        }
    }
    return false;
}

}  // namespace

void capture_originals(PyObject* numpy, PyObject* math) {
    keep(Callee::np_array, attribute_or_null(numpy, consts.array));
    keep(Callee::np_vander, attribute_or_null(numpy, consts.vander));
    keep(Callee::np_dot, attribute_or_null(numpy, consts.dot));
    keep(Callee::np_mean, attribute_or_null(numpy, consts.mean));
    Ref linalg = attribute_or_null(numpy, consts.linalg);
    keep(Callee::np_solve, attribute_or_null(linalg.get(), consts.solve));
    keep(Callee::math_sqrt, attribute_or_null(math, consts.sqrt));

    originals.own_builtin[static_cast<int>(Builtin::range)] =
        process_state.kept_range == reinterpret_cast<PyObject*>(&PyRange_Type);
    originals.own_builtin[static_cast<int>(Builtin::sum)] =
        interpreter_builtin(process_state.kept_sum, "sum");
    originals.own_builtin[static_cast<int>(Builtin::round)] =
        interpreter_builtin(process_state.kept_round, "round");
}

}  // namespace pulsaro::fast_path
