// The call-time lookup of a global name: the module namespace, then the
// builtins.
#include "module/name_lookup.hpp"

#include "module/process_state.hpp"

namespace pulsaro {

Ref lookup_global(PyObject* name) {
    PyObject* found = PyDict_GetItemWithError(process_state.module_dict, name);
    if (!found && !PyErr_Occurred()) {
        found = PyDict_GetItemWithError(PyModule_GetDict(process_state.builtins), name);
        if (!found && !PyErr_Occurred()) {
            PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
        }
    }
    return Ref::take(found);
}

}  // namespace pulsaro
