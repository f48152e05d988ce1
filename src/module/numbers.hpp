// Numbers read by exact type, with no interpreter code involved.
//
// One ladder decides what an object is as a number: an exact float, a NumPy
// double (which shares the float's layout), an exact int (its value when it
// fits in 64 bits, else the side it overflows to), or something else, which
// only the object protocol may read. Each reader below is one rule over that
// ladder, named after what the number is for; its comment says why its bound
// is what it is. A reader that refuses has changed nothing the interpreter
// can see, so the caller can take the object-protocol path instead.
#pragma once

#include <Python.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "module/process_state.hpp"

namespace pulsaro::numbers {

struct Exact {
    enum Kind { builtin_float, numpy_double, whole, other } kind = other;
    double real = 0.0;    // builtin_float, numpy_double
    long long value = 0;  // whole, when overflow == 0
    int overflow = 0;     // whole: +1 or -1 when beyond 64 bits

    bool is_real() const { return kind == builtin_float || kind == numpy_double; }
    bool whole_within(long long limit) const {
        return kind == whole && overflow == 0 && value <= limit && value >= -limit;
    }
};

// The ladder.
inline Exact exact(PyObject* obj) {
    Exact e;
    PyTypeObject* type = Py_TYPE(obj);
    if (type == &PyFloat_Type || type == process_state.float64_type) {
        e.kind = type == &PyFloat_Type ? Exact::builtin_float : Exact::numpy_double;
        e.real = PyFloat_AS_DOUBLE(obj);
    } else if (type == &PyLong_Type) {
        e.kind = Exact::whole;
        e.value = PyLong_AsLongLongAndOverflow(obj, &e.overflow);
    }
    return e;
}

// An exact float or a NumPy double: its value is the double it holds, and
// its arithmetic is double arithmetic.
inline bool is_real(PyObject* obj) {
    PyTypeObject* type = Py_TYPE(obj);
    return type == &PyFloat_Type || type == process_state.float64_type;
}

// Integers up to 2**53 in magnitude are doubles exactly, so their value,
// comparisons and conversions are those of that double.
inline constexpr long long kExactIntLimit = 1LL << 53;

// A number whose value is a double: a real, or an exact int of at most
// 2**53 in magnitude.
inline bool read_double(PyObject* obj, double* out) {
    const Exact e = exact(obj);
    if (e.is_real()) {
        *out = e.real;
        return true;
    }
    if (!e.whole_within(kExactIntLimit)) return false;
    *out = static_cast<double>(e.value);
    return true;
}

// A peak spacing: only ever compared with whole gaps smaller than the
// window, so any exact int works; beyond 2**53 (or beyond 64 bits) it is
// simply larger or smaller than every gap.
inline bool read_spacing(PyObject* obj, double* out) {
    const Exact e = exact(obj);
    if (e.is_real()) {
        *out = e.real;
        return true;
    }
    if (e.kind != Exact::whole) return false;
    *out = e.overflow > 0 ? HUGE_VAL : e.overflow < 0 ? -HUGE_VAL : static_cast<double>(e.value);
    return true;
}

// A peak cap as the count that ends the selection: an exact int or an exact
// float, 0 for one that no count of accepted peaks can equal (below 1,
// fractional, NaN, 2**62 and beyond: no window holds that many peaks).
inline bool read_cap(PyObject* obj, std::int64_t* out) {
    const Exact e = exact(obj);
    if (e.kind == Exact::whole) {
        *out = e.overflow || e.value < 1 ? 0 : static_cast<std::int64_t>(e.value);
        return true;
    }
    if (e.kind == Exact::builtin_float) {
        const bool counts = e.real >= 1.0 && e.real < 4611686018427387904.0 /* 2**62 */ &&
                            e.real == std::floor(e.real);
        *out = counts ? static_cast<std::int64_t>(e.real) : 0;
        return true;
    }
    return false;
}

// An exact int in [lo, hi] (a window size, a polynomial degree): the bounds
// are the caller's, what its native route can hold.
inline bool read_int_in(PyObject* obj, long long lo, long long hi, long long* out) {
    const Exact e = exact(obj);
    if (e.kind != Exact::whole || e.overflow || e.value < lo || e.value > hi) return false;
    *out = e.value;
    return true;
}

// A peak position: an exact int of at most 2**52 in magnitude, so that the
// difference of two positions is at most 2**53 and a double exactly.
inline constexpr long long kPositionLimit = 1LL << 52;
inline bool read_position(PyObject* obj, long long* out) {
    const Exact e = exact(obj);
    if (!e.whole_within(kPositionLimit)) return false;
    *out = e.value;
    return true;
}

// A sample of an integer signal: an exact int within 64 bits, whose
// differences the peak detector takes exactly (or refuses).
inline bool read_int64(PyObject* obj, std::int64_t* out) {
    const Exact e = exact(obj);
    if (e.kind != Exact::whole || e.overflow) return false;
    *out = static_cast<std::int64_t>(e.value);
    return true;
}

// True, with values filled, when obj is a non-empty exact list whose items
// are all reals.
inline bool float_list_values(PyObject* obj, std::vector<double>& values) {
    if (!PyList_CheckExact(obj)) return false;
    const Py_ssize_t n = PyList_GET_SIZE(obj);
    if (n == 0) return false;
    values.resize(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = PyList_GET_ITEM(obj, i);
        if (!is_real(item)) return false;
        values[static_cast<size_t>(i)] = PyFloat_AS_DOUBLE(item);
    }
    return true;
}

}  // namespace pulsaro::numbers
