// Binding the arguments of a call to a method's parameters.
#pragma once

#include <Python.h>

#include "module/function.hpp"

namespace pulsaro {

// Keyword-capable form. Positional arguments are args[0..nargs); keyword
// values follow them, named by kwnames (a tuple, or nullptr for none). On
// success out[0..n_params) holds borrowed references and 0 is returned; on
// failure the TypeError is set (without a traceback entry) and -1 returned.
int bind_keywords(const MethodSpec& spec, PyObject* defaults, PyObject* const* args,
                  Py_ssize_t nargs, PyObject* kwnames, PyObject** out);

// One-argument form: exactly one positional argument and no keywords.
int bind_one_argument(const MethodSpec& spec, Py_ssize_t nargs, Py_ssize_t nkw);

}  // namespace pulsaro
