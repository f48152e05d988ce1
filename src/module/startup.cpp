// The module's definition and its two start-up steps.
#include <Python.h>

#include <cstdio>
#include <cstring>

#include <utility>
#include <vector>

#include "module/class_table.hpp"
#include "module/constants.hpp"
#include "module/fast_path.hpp"
#include "module/function.hpp"
#include "module/genexpr.hpp"
#include "module/numpy_api.hpp"
#include "module/process_state.hpp"
#include "module/refs.hpp"
#include "module/startup_lines.hpp"
#include "module/traceback.hpp"

#ifndef PULSARO_BUILT_FOR_VERSION
#define PULSARO_STR2(x) #x
#define PULSARO_STR(x) PULSARO_STR2(x)
#define PULSARO_BUILT_FOR_VERSION PULSARO_STR(PY_MAJOR_VERSION) "." PULSARO_STR(PY_MINOR_VERSION)
#endif

namespace pulsaro {

namespace {

// ---- create step ---------------------------------------------------------

int copy_spec_attribute(PyObject* spec, PyObject* module_dict, const char* from, const char* to,
                        bool skip_none) {
    Ref value = Ref::steal(PyObject_GetAttrString(spec, from));
    if (!value) {
        if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_Clear();
            return 0;
        }
        return -1;
    }
    if (skip_none && value.get() == Py_None) return 0;
    return PyDict_SetItemString(module_dict, to, value.get());
}

PyObject* create_module(PyObject* spec, PyModuleDef* /*def*/) {
    const std::int64_t current = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (process_state.interpreter_id == -1) {
        process_state.interpreter_id = current;
        if (current == -1) return nullptr;
    } else if (process_state.interpreter_id != current) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one "
                        "interpreter per process.");
        return nullptr;
    }
    if (process_state.module) return new_reference(process_state.module);

    Ref name = Ref::steal(PyObject_GetAttrString(spec, "name"));
    if (!name) return nullptr;
    Ref module = Ref::steal(PyModule_NewObject(name.get()));
    if (!module) return nullptr;
    PyObject* module_dict = PyModule_GetDict(module.get());
    if (copy_spec_attribute(spec, module_dict, "loader", "__loader__", false) < 0 ||
        copy_spec_attribute(spec, module_dict, "origin", "__file__", false) < 0 ||
        copy_spec_attribute(spec, module_dict, "parent", "__package__", false) < 0 ||
        copy_spec_attribute(spec, module_dict, "submodule_search_locations", "__path__", true) < 0) {
        return nullptr;
    }
    return module.release();
}

// ---- exec step -----------------------------------------------------------

// "3.9" from "3.9.18 (main, ...)": the running interpreter's major.minor.
void running_major_minor(char* out, std::size_t size) {
    const char* version = Py_GetVersion();
    std::size_t n = 0;
    int dots = 0;
    while (version[n] && n + 1 < size) {
        if (version[n] == '.' && ++dots == 2) break;
        if (version[n] != '.' && (version[n] < '0' || version[n] > '9')) break;
        ++n;
    }
    std::memcpy(out, version, n);
    out[n] = '\0';
}

int check_version() {
    char running[32];
    running_major_minor(running, sizeof running);
    if (std::strcmp(PULSARO_BUILT_FOR_VERSION, running) == 0) return 0;
    char message[200];  // cut to 199 characters
    std::snprintf(message, sizeof message,
                  "compiletime version %s of module '%.100s' does not match runtime version %s",
                  PULSARO_BUILT_FOR_VERSION, "pulsaro", running);
    return PyErr_WarnEx(nullptr, message, 1);
}

int keep_builtin(PyObject*& slot, PyObject* name) {
    PyObject* found = PyObject_GetAttr(process_state.builtins, name);
    if (!found) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
        PyErr_Clear();
        PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
        return -1;
    }
    Py_XSETREF(slot, found);
    return 0;
}

// Step 8: one code object per method, in class-table order; each function
// made from one keeps its own reference.
int make_code_objects(std::vector<Ref>& codes) {
    for (std::size_t c = 0; c < kClassCount; ++c) {
        for (std::size_t m = 0; m < kClasses[c].n_methods; ++m) {
            Ref code = make_code(*kClasses[c].methods[m].spec);
            if (!code) return -1;
            codes.push_back(std::move(code));
        }
    }
    return 0;
}

Ref import_absolute(PyObject* name) {
    Ref locals = Ref::steal(PyDict_New());
    Ref fromlist = Ref::steal(PyList_New(0));
    if (!locals || !fromlist) return Ref();
    return Ref::steal(PyImport_ImportModuleLevelObject(name, process_state.module_dict,
                                                       locals.get(), fromlist.get(), 0));
}

// Builds one class from its namespace and binds it in the module namespace;
// codes holds its methods' code objects, in table order.
int build_class(const ClassEntry& entry, const Ref* codes, int& line) {
    line = entry.line;
    PyObject* name = consts.*(entry.name);
    Ref ns = Ref::steal(PyDict_New());
    if (!ns || PyDict_SetItem(ns.get(), consts.__module__, consts.pulsaro) < 0 ||
        PyDict_SetItem(ns.get(), consts.__qualname__, name) < 0) {
        return -1;
    }
    for (std::size_t i = 0; i < entry.n_methods; ++i) {
        const MethodEntry& method = entry.methods[i];
        const MethodSpec& spec = *method.spec;
        PyObject* defaults = method.defaults ? consts.*(method.defaults) : nullptr;
        line = spec.first_line;
        Ref method_name = Ref::steal(PyUnicode_InternFromString(spec.name));
        if (!method_name) return -1;
        Ref function = make_function(spec, defaults, codes[i].get());
        if (!function) return -1;
        if (method.static_line != 0) {
            line = method.static_line;
            function =
                Ref::steal(PyObject_CallOneArg(process_state.kept_staticmethod, function.get()));
            if (!function) return -1;
            line = spec.first_line;
        }
        if (PyDict_SetItem(ns.get(), method_name.get(), function.get()) < 0) return -1;
    }
    line = entry.line;
    Ref cls = Ref::steal(PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(&PyType_Type),
                                                      name, consts.empty_tuple, ns.get(), nullptr));
    if (!cls) return -1;
    return PyDict_SetItem(process_state.module_dict, name, cls.get());
}

// Steps 4 to 14; line is the source line an entry reports if a step fails,
// entered whether the step that enters the module as "pulsaro" in
// sys.modules made that entry itself (an import as a package member).
int exec_body(PyObject* module, int& line, bool& entered) {
    line = lines::startup::body;
    PyObject* builtins = PyImport_ImportModule("builtins");
    if (!builtins) return -1;
    Py_XSETREF(process_state.builtins, builtins);
    if (create_names_and_numbers() < 0 ||
        PyDict_SetItem(process_state.module_dict, consts.__builtins__, process_state.builtins) < 0) {
        return -1;
    }

    PyObject* modules = PyImport_GetModuleDict();
    const int present = PyDict_Contains(modules, consts.pulsaro);
    if (present < 0) return -1;
    if (!present) {
        if (PyDict_SetItem(modules, consts.pulsaro, module) < 0) return -1;
        entered = true;
    }

    if (keep_builtin(process_state.kept_staticmethod, consts.staticmethod) < 0 ||
        keep_builtin(process_state.kept_range, consts.range) < 0 ||
        keep_builtin(process_state.kept_sum, consts.sum) < 0 ||
        keep_builtin(process_state.kept_round, consts.round) < 0 ||
        keep_builtin(process_state.kept_print, consts.print) < 0) {
        return -1;
    }
    if (create_composite_constants() < 0 || ready_function_type() < 0 ||
        ready_genexpr_type() < 0) {
        return -1;
    }
    std::vector<Ref> codes;
    if (make_code_objects(codes) < 0) return -1;

    Ref math = import_absolute(consts.math);
    if (!math || PyDict_SetItem(process_state.module_dict, consts.math, math.get()) < 0) return -1;

    line = lines::startup::numpy;
    Ref numpy = import_absolute(consts.numpy);
    if (!numpy || PyDict_SetItem(process_state.module_dict, consts.np, numpy.get()) < 0) return -1;
    if (import_numpy_api() < 0) return -1;
    fast_path::capture_originals(numpy.get(), math.get());
    process_state.float64_type = &PyDoubleArrType_Type;
    process_state.ndarray_type = &PyArray_Type;

    const Ref* class_codes = codes.data();
    for (std::size_t c = 0; c < kClassCount; ++c) {
        if (build_class(kClasses[c], class_codes, line) < 0) return -1;
        class_codes += kClasses[c].n_methods;
    }

    line = lines::startup::body;
    Ref test = Ref::steal(PyDict_New());
    if (!test || PyDict_SetItem(process_state.module_dict, consts.__test__, test.get()) < 0) return -1;
    return 0;
}

// A failed start-up leaves no "pulsaro" entry of its own making behind, or
// a later import would return the class-less module instead of retrying.
// The entry goes only while it still holds this module; the pending
// exception is kept.
void withdraw_entry(PyObject* module) {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    Ref pending_type = Ref::steal(type), pending_value = Ref::steal(value),
        pending_traceback = Ref::steal(traceback);
    PyObject* modules = PyImport_GetModuleDict();
    PyObject* entry = PyDict_GetItemWithError(modules, consts.pulsaro);
    if (entry == module) PyDict_DelItem(modules, consts.pulsaro);
    if (PyErr_Occurred()) PyErr_WriteUnraisable(module);   // a failed lookup or removal
    PyErr_Restore(pending_type.release(), pending_value.release(), pending_traceback.release());
}

int exec_module(PyObject* module) {
    if (process_state.module) {
        if (process_state.module == module) return 0;
        PyErr_SetString(PyExc_RuntimeError,
                        "Module 'pulsaro' has already been imported. Re-initialisation is not "
                        "supported.");
        return -1;
    }
    if (check_version() < 0) return -1;

    process_state.module = new_reference(module);
    process_state.module_dict = PyModule_GetDict(module);
    int line = lines::startup::body;
    bool entered = false;
    int status;
    try {
        status = exec_body(module, line, entered);
    } catch (const std::bad_alloc&) {   // the code-object list could not grow
        PyErr_NoMemory();
        status = -1;
    }
    if (status == 0) return 0;

    if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, "init pulsaro");
    add_traceback("init pulsaro", line);
    if (entered) withdraw_entry(module);
    clear_reference(process_state.module);
    process_state.module_dict = nullptr;
    return -1;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(create_module)},
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "pulsaro",
    nullptr,  // no docstring
    0,        // no per-module state
    nullptr,  // no module-level functions
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace pulsaro

PyMODINIT_FUNC PyInit_pulsaro(void) { return PyModuleDef_Init(&pulsaro::module_def); }
