// Fuzzes the window statistics against NumPy itself: the sum, the mean and
// the population variance that stats_core.hpp reproduces (the order of
// NumPy's pairwise sum over every length included) must be NumPy's own
// results bit for bit, as an embedded interpreter computes them; and a
// window accepted as free of floating-point conditions must have finite
// statistics. fuzz/build.sh links the harness against the interpreter that
// PYTHON names and compiles in where its NumPy lives.
#include <Python.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "harness.hpp"
#include "hr/stats_core.hpp"

#ifndef FUZZ_NUMPY_PATH
#error "build with -DFUZZ_NUMPY_PATH=\"<the folder that holds numpy>\" (fuzz/build.sh does)"
#endif

// The interpreter's own allocations at exit are no concern of ours.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }

namespace {

namespace core = pulsaro::core;

// NumPy's results for one window, computed the way the module's methods
// compute them: np.sum(a), np.mean(a), np.mean((a - np.mean(a)) ** 2).
const char* const kOracle = R"(
import sys
sys.path.insert(0, FUZZ_NUMPY_PATH)
import warnings
import numpy as np
warnings.simplefilter("ignore")
np.seterr(all="ignore")

def stats(raw):
    a = np.frombuffer(raw, dtype=np.float64).copy()
    mean = np.mean(a)
    return float(np.sum(a)), float(mean), float(np.mean((a - mean) ** 2))
)";

PyObject* stats = nullptr;

struct Oracle {
    double sum, mean, variance;
};

Oracle numpy_stats(const std::vector<double>& w) {
    PyObject* raw = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(w.data()),
                                              static_cast<Py_ssize_t>(w.size() * sizeof(double)));
    PyObject* result = raw ? PyObject_CallOneArg(stats, raw) : nullptr;
    Py_XDECREF(raw);
    Oracle o{};
    if (!result || !PyArg_ParseTuple(result, "ddd", &o.sum, &o.mean, &o.variance)) {
        PyErr_Print();
        std::abort();
    }
    Py_DECREF(result);
    return o;
}

bool same(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0 || (a != a && b != b); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Py_Initialize();
    PyObject* main = PyImport_AddModule("__main__");
    PyObject* globals = main ? PyModule_GetDict(main) : nullptr;
    PyObject* path = PyUnicode_FromString(FUZZ_NUMPY_PATH);
    if (!globals || !path || PyDict_SetItemString(globals, "FUZZ_NUMPY_PATH", path) < 0) std::abort();
    Py_DECREF(path);
    PyObject* done = PyRun_String(kOracle, Py_file_input, globals, globals);
    if (!done) {
        PyErr_Print();
        std::abort();
    }
    Py_DECREF(done);
    stats = PyDict_GetItemString(globals, "stats");
    if (!stats) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const std::size_t n = in.ConsumeIntegralInRange<std::size_t>(1, 1200);
    const std::vector<double> w = fuzz::samples(in, n);
    std::vector<double> scratch(n);
    const Oracle numpy = numpy_stats(w);

    FUZZ_CHECK(same(core::numpy_sum(w.data(), n), numpy.sum));
    FUZZ_CHECK(same(core::numpy_mean(w.data(), n), numpy.mean));
    FUZZ_CHECK(same(core::numpy_variance(w.data(), n, numpy.mean, scratch.data()), numpy.variance));

    core::WindowLevel level{};
    if (core::window_level(w.data(), n, scratch.data(), level)) {
        FUZZ_CHECK(core::all_finite(w.data(), n));
        FUZZ_CHECK(same(level.mean, numpy.mean) && same(level.variance, numpy.variance));
        FUZZ_CHECK(std::isfinite(level.mean) && level.variance >= 0.0 &&
                   std::isfinite(level.deviation) && !std::isnan(level.height));
    }
    double mean = 0.0;
    if (core::finite_numpy_mean(w.data(), n, mean)) {
        FUZZ_CHECK(same(mean, numpy.mean) && std::isfinite(mean));
    }
    return 0;
}
