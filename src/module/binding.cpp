// Binding a call's positional and keyword arguments to a method's
// parameters, with the interpreter's own TypeError messages.
#include "module/binding.hpp"

namespace pulsaro {

namespace {

PyObject* param_name(const MethodSpec& spec, int i) { return consts.*(spec.params[i]); }

int count_error(const MethodSpec& spec, const char* quantifier, Py_ssize_t expected,
                Py_ssize_t given) {
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                 spec.name, quantifier, expected, expected == 1 ? "" : "s", given);
    return -1;
}

// 1 when key names the parameter, 0 when not, -1 on error.
int names_parameter(PyObject* key, PyObject* name) {
    if (key == name) return 1;
    if (!PyUnicode_Check(key)) return 0;
    return PyUnicode_Compare(key, name) == 0 ? 1 : (PyErr_Occurred() ? -1 : 0);
}

// Index of the keyword naming the parameter, -1 when absent, -2 on error.
Py_ssize_t find_keyword(PyObject* kwnames, PyObject* name) {
    const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    // Keyword names written in a call are interned: identity settles them.
    for (Py_ssize_t j = 0; j < nkw; ++j) {
        if (PyTuple_GET_ITEM(kwnames, j) == name) return j;
    }
    for (Py_ssize_t j = 0; j < nkw; ++j) {
        const int hit = names_parameter(PyTuple_GET_ITEM(kwnames, j), name);
        if (hit < 0) return -2;
        if (hit) return j;
    }
    return -1;
}

// Position of the parameter that key names, -1 for none, -2 on error.
int parameter_position(const MethodSpec& spec, PyObject* key) {
    for (int i = 0; i < spec.n_params; ++i) {
        const int hit = names_parameter(key, param_name(spec, i));
        if (hit < 0) return -2;
        if (hit) return i;
    }
    return -1;
}

}  // namespace

int bind_keywords(const MethodSpec& spec, PyObject* defaults, PyObject* const* args,
                  Py_ssize_t nargs, PyObject* kwnames, PyObject** out) {
    const Py_ssize_t P = spec.n_params;
    const Py_ssize_t R = spec.n_required;
    const bool has_defaults = P > R;
    if (nargs > P) return count_error(spec, has_defaults ? "at most" : "exactly", P, nargs);
    for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];

    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    if (nkw == 0) {
        if (nargs < R) return count_error(spec, has_defaults ? "at least" : "exactly", R, nargs);
        for (Py_ssize_t i = nargs; i < P; ++i) out[i] = PyTuple_GET_ITEM(defaults, i - R);
        return 0;
    }

    PyObject* const* kwvalues = args + nargs;
    Py_ssize_t taken = 0;
    for (Py_ssize_t i = nargs; i < R; ++i) {
        const Py_ssize_t j = find_keyword(kwnames, param_name(spec, static_cast<int>(i)));
        if (j == -2) return -1;
        if (j < 0) return count_error(spec, has_defaults ? "at least" : "exactly", R, i);
        out[i] = kwvalues[j];
        ++taken;
    }
    for (Py_ssize_t i = nargs > R ? nargs : R; i < P; ++i) {
        const Py_ssize_t j = find_keyword(kwnames, param_name(spec, static_cast<int>(i)));
        if (j == -2) return -1;
        if (j >= 0) {
            out[i] = kwvalues[j];
            ++taken;
        } else {
            out[i] = PyTuple_GET_ITEM(defaults, i - R);
        }
    }
    if (taken == nkw) return 0;

    // Some keyword took no parameter: report the first offender in call order.
    for (Py_ssize_t j = 0; j < nkw; ++j) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, j);
        if (!PyUnicode_Check(key)) {
            PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", spec.name);
            return -1;
        }
        const int pos = parameter_position(spec, key);
        if (pos == -2) return -1;
        if (pos >= nargs) continue;
        if (pos >= 0) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'",
                         spec.name, key);
        } else {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'",
                         spec.name, key);
        }
        return -1;
    }
    return 0;
}

int bind_one_argument(const MethodSpec& spec, Py_ssize_t nargs, Py_ssize_t nkw) {
    if (nkw > 0) {
        PyErr_Format(PyExc_TypeError, "%.200s() takes no keyword arguments", spec.name);
        return -1;
    }
    if (nargs != 1) {
        PyErr_Format(PyExc_TypeError, "%.200s() takes exactly one argument (%zd given)",
                     spec.name, nargs);
        return -1;
    }
    return 0;
}

}  // namespace pulsaro
