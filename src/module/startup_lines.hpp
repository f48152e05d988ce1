// The source lines of start-up ("init pulsaro") and of the class statements
// it runs, which a traceback entry of a failed start-up reports. Each
// method's own lines sit beside its body (signal/peak_detector.hpp,
// signal/detrend.hpp, hr/analyzer.hpp).
#pragma once

namespace pulsaro::lines {

namespace startup {
inline constexpr int body = 1;                    // builtins, constants, code objects, math, __test__
inline constexpr int numpy = 2;                   // import numpy
inline constexpr int peak_detector = 8;           // class PeakDetector
inline constexpr int find_peaks_static = 9;       // @staticmethod
inline constexpr int detect_peaks_static = 41;    // @staticmethod
inline constexpr int detrend_processor = 62;      // class PolynomialDetrendProcessor
inline constexpr int heart_rate_analyzer = 97;    // class HeartRateAnalyzer
}  // namespace startup

}  // namespace pulsaro::lines
