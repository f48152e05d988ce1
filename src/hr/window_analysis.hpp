// One analysis of the PPG buffer: its detrended window, and the window pass
// that turns a window into accepted beat intervals.
#pragma once

#include <Python.h>

#include <vector>

#include "hr/analyzer.hpp"
#include "module/refs.hpp"
#include "module/traceback.hpp"

namespace pulsaro {

// PolynomialDetrendProcessor(self.ppg_array, 100, 10, order).process(),
// the processor built at processor_line and processed at process_line.
Ref detrend_buffer(Frame& f, PyObject* self, PyObject* order, int processor_line,
                   int process_line);

// Beat intervals of one window, in seconds, in window order: as doubles when
// the peaks came as a plain list of ints, else as an interpreter list.
struct BeatIntervals {
    bool native = true;
    std::vector<double> seconds;
    Ref list;

    bool empty() const { return native ? seconds.empty() : PyList_GET_SIZE(list.get()) == 0; }
};

// The window pass: peak height from the window's mean and population
// deviation, the peaks, and the intervals strictly between lower_bound and
// 1.5 s, each step reporting its line of `at`.
int window_pass(Frame& f, PyObject* window, PyObject* lower_bound, const lines::WindowPass& at,
                BeatIntervals& intervals);

}  // namespace pulsaro
