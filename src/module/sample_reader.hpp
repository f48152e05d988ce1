// Reading a window's samples as C values without running interpreter code,
// shared by the peak finders and the detrend.
//
// Each reader either reads every sample or refuses, having changed nothing
// the interpreter can see, so the caller can fall back to the object
// protocol. Working memory comes from Buffer, on the stack for the window
// sizes the analyzer uses; running out of it is the interpreter's
// MemoryError, reported at the line of the step that needed it.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>

#include "core/scratch.hpp"
#include "module/numpy_api.hpp"
#include "module/refs.hpp"
#include "module/traceback.hpp"

namespace pulsaro::samples {

// Windows up to this many samples are worked on in stack memory.
inline constexpr std::size_t kLocalSamples = 512;

template <class T, std::size_t Local = kLocalSamples>
class Buffer : public core::Scratch<T, Local> {
public:
    using core::Scratch<T, Local>::Scratch;

    // Whether the memory was granted; false, with MemoryError set and f at
    // line, when it was refused.
    bool granted_or_raise(Frame& f, int line) const {
        if (this->data()) return true;
        f.at(line);
        PyErr_NoMemory();
        return false;
    }
};

// An index buffer for a window of n samples.
using Indices = Buffer<std::size_t, kLocalSamples / 2 + 1>;

// The n items of a list or tuple.
inline PyObject* const* items_of(PyObject* sequence) { return PySequence_Fast_ITEMS(sequence); }
inline std::size_t length_of(PyObject* sequence) {
    return static_cast<std::size_t>(PySequence_Fast_GET_SIZE(sequence));
}
inline bool is_list_or_tuple(PyObject* obj) {
    return PyList_CheckExact(obj) || PyTuple_CheckExact(obj);
}

// Items that are doubles in disguise (numbers::read_double: exact floats,
// NumPy doubles, exact ints of at most 2**53 in magnitude), as doubles.
bool read_exact_doubles(PyObject* const* items, std::size_t n, double* out);

// Items that are exact floats or NumPy doubles only; *numpy_scalars tells
// whether any was a NumPy double (whose arithmetic reports floating-point
// conditions through NumPy's error state).
bool read_reals(PyObject* const* items, std::size_t n, double* out, bool* numpy_scalars);

// Items that are exact ints within 64 bits (numbers::read_int64).
bool read_int64s(PyObject* const* items, std::size_t n, std::int64_t* out);

// Whether obj is a one-dimensional NumPy array of native-order doubles.
bool is_double_vector(PyObject* obj);

// The doubles of such a vector: its own memory when contiguous and aligned,
// otherwise copied into copy (which holds its length).
const double* vector_doubles(PyArrayObject* vector, double* copy);
inline bool vector_is_contiguous(PyArrayObject* vector) {
    return PyArray_ISALIGNED(vector) && PyArray_STRIDE(vector, 0) == sizeof(double);
}

// A new list of interpreter ints; an entry made meanwhile reports list_line
// while the list is made and item_line while its items are.
Ref index_list(Frame& f, const std::size_t* indices, std::size_t count, int list_line,
               int item_line);

}  // namespace pulsaro::samples
