// The seven methods of the module's three classes.
#pragma once

#include "module/function.hpp"

namespace pulsaro::methods {

extern const MethodSpec find_peaks;
extern const MethodSpec detect_peaks;
extern const MethodSpec detrend_init;
extern const MethodSpec detrend_process;
extern const MethodSpec analyzer_init;
extern const MethodSpec calculate_stddev;
extern const MethodSpec update_hr;

}  // namespace pulsaro::methods
