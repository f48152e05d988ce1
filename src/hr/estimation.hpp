// The heart-rate estimation of a calibrated, worn full cycle.
#pragma once

#include <Python.h>

#include "module/refs.hpp"
#include "module/traceback.hpp"

namespace pulsaro {

// Finds the beats of the base window (re-analysing the buffer with a higher
// order when the noise level asks for it; window then holds the new one) and
// folds the window's rate into the history and result_hr.
int estimate_heart_rate(Frame& f, PyObject* self, Ref& window, PyObject* noise_level);

}  // namespace pulsaro
