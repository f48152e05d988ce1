// The accelerometer batch's per-axis standard deviations.
#pragma once

#include <Python.h>

#include "module/refs.hpp"
#include "module/traceback.hpp"

namespace pulsaro {

// xStdDev, yStdDev and zStdDev of a batch of `size` > 0 samples: per axis the
// mean, the population variance (each its own pass over the batch, lines 160
// to 165) and math.sqrt of it (lines 167 to 169). Returns -1 on error.
int axis_deviations(Frame& f, PyObject* acc, PyObject* size_obj, Py_ssize_t size,
                    Ref deviations[3]);

}  // namespace pulsaro
