// One array of the polynomial fit, held as doubles and made into a NumPy
// array only when a step hands it to interpreter code (fit_array.hpp).
#include "signal/fit_array.hpp"

#include <cstring>

#include "module/sample_reader.hpp"

namespace pulsaro {

void FitArray::hold(std::size_t rows, std::size_t cols) {
    nd = cols ? 2 : 1;
    dims[0] = static_cast<npy_intp>(rows);
    dims[1] = static_cast<npy_intp>(cols);
    // all zero; a cleared vector value-initialises its new doubles in one go
    data.clear();
    data.resize(cols ? rows * cols : rows);
    native = true;
    obj.reset();
}

Borrowed FitArray::object() {
    if (obj) return Borrowed(obj.get());
    Ref array = Ref::steal(PyArray_SimpleNew(nd, dims, NPY_DOUBLE));
    if (!array) return Borrowed();
    if (!data.empty()) {
        std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array.get())), data.data(),
                    data.size() * sizeof(double));
    }
    obj = std::move(array);
    return Borrowed(obj.get());
}

void FitArray::adopt(Ref result, bool from_original_numpy) {
    obj = std::move(result);
    native = false;
    data.clear();
    if (!from_original_numpy || !samples::is_double_vector(obj.get())) {
        return;
    }
    auto* vector = reinterpret_cast<PyArrayObject*>(obj.get());
    const npy_intp count = PyArray_DIM(vector, 0);
    data.resize(static_cast<std::size_t>(count));
    const double* values = samples::vector_doubles(vector, data.data());
    if (count > 0 && values != data.data()) std::memcpy(data.data(), values, data.size() * sizeof(double));
    dims[0] = count;
    nd = 1;
    native = true;
}

}  // namespace pulsaro
