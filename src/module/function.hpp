// The module's own function type: the method objects of the three classes.
#pragma once

#include <Python.h>

#include "module/constants.hpp"
#include "module/refs.hpp"
#include "module/traceback.hpp"

namespace pulsaro {

// A method body receives its frame (the method's traceback entry, at the
// line of the running step) and its parameters already bound, in parameter
// order (self first for instance methods); all are borrowed for the call.
using Body = PyObject* (*)(Frame& f, PyObject* const* args);

enum class CallForm {
    keywords,      // positional or keyword arguments, defaults from the tuple
    one_argument,  // exactly one positional argument, no keywords
};

inline constexpr int kMaxParams = 5;

struct MethodSpec {
    const char* name;        // "update_hr"
    const char* qualname;    // "HeartRateAnalyzer.update_hr"
    const char* entry_name;  // "pulsaro.HeartRateAnalyzer.update_hr": the traceback entry
    int first_line;          // line of the code object and of binding errors
    CallForm form;
    int n_params;
    int n_required;
    PyObject* Constants::*params[kMaxParams];
    const char* doc;  // nullptr: no docstring
    Body body;
};

struct Function {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    const MethodSpec* spec;
    PyObject* name;
    PyObject* qualname;
    PyObject* doc;
    PyObject* module;
    PyObject* defaults;  // a tuple, or None
    PyObject* globals;
    PyObject* code;
};

extern PyTypeObject FunctionType;

int ready_function_type();

// The method behind a function object of the module's own type, else
// nullptr: lets a caller recognise one of the module's methods wherever it
// was found.
inline const MethodSpec* spec_of(PyObject* callable) {
    if (Py_TYPE(callable) != &FunctionType) return nullptr;
    return reinterpret_cast<Function*>(callable)->spec;
}

// A new function object for spec; defaults is a tuple or nullptr.
Ref make_function(const MethodSpec& spec, PyObject* defaults, PyObject* code);

// The method's code object: name, source file, first line and parameters.
Ref make_code(const MethodSpec& spec);

}  // namespace pulsaro
