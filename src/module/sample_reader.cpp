// The window readers of sample_reader.hpp, each one rule of numbers.hpp
// applied to every item.
#include "module/sample_reader.hpp"

#include <cstring>

#include "module/numbers.hpp"
#include "module/process_state.hpp"

namespace pulsaro::samples {

using numbers::is_real;

bool read_exact_doubles(PyObject* const* items, std::size_t n, double* out) {
    // Windows are normally all of one real type, which the first loop checks
    // four items at a time.
    std::size_t i = 0;
    if (n > 0 && is_real(items[0])) {
        PyTypeObject* const uniform = Py_TYPE(items[0]);
        for (; i + 4 <= n; i += 4) {
            PyObject* a = items[i];
            PyObject* b = items[i + 1];
            PyObject* c = items[i + 2];
            PyObject* d = items[i + 3];
            const bool same = (Py_TYPE(a) == uniform) & (Py_TYPE(b) == uniform) &
                              (Py_TYPE(c) == uniform) & (Py_TYPE(d) == uniform);
            if (!same) break;
            out[i] = PyFloat_AS_DOUBLE(a);
            out[i + 1] = PyFloat_AS_DOUBLE(b);
            out[i + 2] = PyFloat_AS_DOUBLE(c);
            out[i + 3] = PyFloat_AS_DOUBLE(d);
        }
    }
    for (; i < n; ++i) {
        if (!numbers::read_double(items[i], &out[i])) return false;
    }
    return true;
}

bool read_reals(PyObject* const* items, std::size_t n, double* out, bool* numpy_scalars) {
    bool numpy = false;
    for (std::size_t i = 0; i < n; ++i) {
        // numbers::is_real, telling the two real types apart on the way
        PyObject* item = items[i];
        PyTypeObject* type = Py_TYPE(item);
        if (type == process_state.float64_type) {
            numpy = true;
        } else if (type != &PyFloat_Type) {
            return false;
        }
        out[i] = PyFloat_AS_DOUBLE(item);
    }
    *numpy_scalars = numpy;
    return true;
}

bool read_int64s(PyObject* const* items, std::size_t n, std::int64_t* out) {
    for (std::size_t i = 0; i < n; ++i) {
        if (!numbers::read_int64(items[i], &out[i])) return false;
    }
    return true;
}

bool is_double_vector(PyObject* obj) {
    if (Py_TYPE(obj) != process_state.ndarray_type) return false;
    auto* array = reinterpret_cast<PyArrayObject*>(obj);
    return PyArray_NDIM(array) == 1 && PyArray_TYPE(array) == NPY_DOUBLE &&
           PyArray_ISNOTSWAPPED(array);
}

const double* vector_doubles(PyArrayObject* vector, double* copy) {
    const char* bytes = PyArray_BYTES(vector);
    if (vector_is_contiguous(vector)) return reinterpret_cast<const double*>(bytes);
    const npy_intp n = PyArray_DIM(vector, 0);
    const npy_intp stride = PyArray_STRIDE(vector, 0);
    for (npy_intp i = 0; i < n; ++i) std::memcpy(&copy[i], bytes + i * stride, sizeof(double));
    return copy;
}

Ref index_list(Frame& f, const std::size_t* indices, std::size_t count, int list_line,
               int item_line) {
    f.at(list_line);
    Ref result = Ref::steal(PyList_New(static_cast<Py_ssize_t>(count)));
    if (!result) return Ref();
    f.at(item_line);
    for (std::size_t j = 0; j < count; ++j) {
        PyObject* index = PyLong_FromSize_t(indices[j]);
        if (!index) return Ref();
        PyList_SET_ITEM(result.get(), static_cast<Py_ssize_t>(j), index);
    }
    return result;
}

}  // namespace pulsaro::samples
