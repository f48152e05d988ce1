// One array of the polynomial fit (x_values, y_values, X, XtX, Xty,
// coefficients): the doubles the module holds, the interpreter object a step
// handed back, or both; the array counterpart of the step kit's Number.
#pragma once

#include <Python.h>

#include <cstddef>
#include <vector>

#include "module/numpy_api.hpp"
#include "module/refs.hpp"

namespace pulsaro {

struct FitArray {
    std::vector<double> data;
    bool native = false;  // data holds the array's values
    int nd = 1;
    npy_intp dims[2] = {0, 0};
    Ref obj;

    // Holds rows (x cols) doubles, all zero, computed by the module.
    void hold(std::size_t rows, std::size_t cols = 0);
    std::size_t size() const { return data.size(); }

    // The interpreter object, made from the doubles the first time a step
    // hands it on; empty with an exception set on failure.
    Borrowed object();

    // An object some call returned. Its doubles are kept too when the
    // original NumPy function made it and it is a plain double vector.
    void adopt(Ref result, bool from_original_numpy);
};

}  // namespace pulsaro
