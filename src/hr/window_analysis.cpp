// One analysis of the PPG buffer: the detrend of the buffer and the window
// pass (peak height, peaks, beat intervals), on the step kit: natively while
// the functions found are the originals and the window's floats are the ones
// read, else through whatever the namespace offers.
#include "hr/window_analysis.hpp"

#include <cmath>

#include "core/values.hpp"
#include "hr/stats_core.hpp"
#include "module/constants.hpp"
#include "module/function.hpp"
#include "module/name_lookup.hpp"
#include "module/numbers.hpp"
#include "module/numpy_api.hpp"
#include "module/protocol.hpp"
#include "module/sample_reader.hpp"
#include "module/step_kit.hpp"
#include "signal/peak_detector.hpp"
#include "signal/peaks_core.hpp"

namespace pulsaro {

namespace {

// The window's mean, variance and peak height as NumPy computes them; false
// when NumPy would meet a floating-point condition on the way.
bool native_level(const WindowSnapshot& window, core::WindowLevel& level) {
    samples::Buffer<double> scratch(window.size());
    return scratch.data() &&
           core::window_level(window.values(), window.size(), scratch.data(), level);
}

// variance = np.mean((np.array(detrend_value) - mean_val) ** 2)
Number variance_of(const CallSite& mean, const CallSite& array, PyObject* window,
                   Number& mean_val) {
    Borrowed mean_obj = mean_val.object();
    if (!mean_obj) return Number();
    Ref samples = array.call(window);
    if (!samples) return Number();
    Ref deviations = Ref::steal(PyNumber_Subtract(samples.get(), mean_obj.get()));
    if (!deviations) return Number();
    Ref squares = Ref::steal(PyNumber_Power(deviations.get(), consts.int_2, Py_None));
    if (!squares) return Number();
    return Number::from(mean.call(squares.get()));
}

// mean_val + 0.5 * standard_deviation, the window's peak height. Each of
// np.mean, np.array and math.sqrt is fetched where the method fetches it;
// the statistics stay doubles while each is the original and the window's
// samples are the floats read before the pass.
Ref peak_height(Frame& f, const WindowSnapshot& window, const lines::WindowPass& at) {
    // mean_val = np.mean(detrend_value)
    f.at(at.mean);
    CallSite mean = CallSite::find(consts.np, consts.mean);
    if (!mean) return Ref();
    core::WindowLevel level{};
    bool native = window.holds_floats() && mean.is(Callee::np_mean) &&
                  (mean.ran_no_code() || window.unchanged()) && native_level(window, level);
    Number mean_val = native ? Number::native(level.mean) : Number::from(mean.call(window.list()));
    if (!mean_val) return Ref();

    // the outer np.mean is fetched before its argument is built
    f.at(at.variance);
    CallSite outer_mean = CallSite::find(consts.np, consts.mean);
    if (!outer_mean) return Ref();
    CallSite array = CallSite::find(consts.np, consts.array);
    if (!array) return Ref();
    native = native && outer_mean.is(Callee::np_mean) && array.is(Callee::np_array) &&
             ((outer_mean.ran_no_code() && array.ran_no_code()) || window.unchanged());
    Number variance = native ? Number::native(level.variance)
                             : variance_of(outer_mean, array, window.list(), mean_val);
    if (!variance) return Ref();

    // standard_deviation = math.sqrt(variance)
    f.at(at.deviation);
    CallSite sqrt = CallSite::find(consts.math, consts.sqrt);
    if (!sqrt) return Ref();
    if (native && sqrt.is(Callee::math_sqrt)) {
        f.at(at.height);
        return new_float64(level.height);
    }
    Borrowed mean_obj = mean_val.object();  // made here, as the step that needs it
    Borrowed variance_obj = variance.object();
    if (!mean_obj || !variance_obj) return Ref();
    Ref deviation = sqrt.call(variance_obj.get());
    if (!deviation) return Ref();

    // threshold_height = mean_val + 0.5 * standard_deviation
    f.at(at.height);
    Ref half = Ref::steal(PyNumber_Multiply(consts.deviation_weight, deviation.get()));
    if (!half) return Ref();
    return Ref::steal(PyNumber_Add(mean_obj.get(), half.get()));
}

// Intervals between neighbouring peak positions, exactly as the
// interpreter's int and float arithmetic gives them.
template <class Position>
void intervals_between(const Position* positions, std::size_t n, double lower_bound,
                       std::vector<double>& seconds) {
    seconds.clear();
    for (std::size_t i = 1; i < n; ++i) {
        const long long index_diff = static_cast<long long>(positions[i]) -
                                     static_cast<long long>(positions[i - 1]);
        const double time_diff = static_cast<double>(index_diff) * value::sampling_interval_s;
        if (time_diff <= lower_bound || time_diff >= value::longest_interval_s) continue;
        seconds.push_back(time_diff);
    }
}

// Intervals from a plain list of int peak positions.
bool native_intervals(PyObject* peaks, double lower_bound, std::vector<double>& seconds) {
    if (!PyList_CheckExact(peaks)) return false;
    const Py_ssize_t n = PyList_GET_SIZE(peaks);
    std::vector<long long> positions(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (!numbers::read_position(PyList_GET_ITEM(peaks, i), &positions[static_cast<size_t>(i)])) {
            return false;
        }
    }
    intervals_between(positions.data(), positions.size(), lower_bound, seconds);
    return true;
}

// The peaks of a window of doubles by the module's own peak finder, called
// as the window pass calls it (height, distance 12, at most 8 peaks), with
// no interpreter objects in between. False when memory ran out.
bool own_peak_finder(const MethodSpec& find_peaks, const double* values, std::size_t n,
                     double height, double lower_bound, std::vector<double>& seconds) {
    samples::Indices indices(peaks::index_capacity(n));
    std::size_t count = 0;
    if (!indices.data()) PyErr_NoMemory();
    if (!indices.data() ||
        (n >= 3 && !find_peak_positions(values, n, height,
                                        static_cast<double>(value::min_peak_distance),
                                        value::max_peaks, indices.data(), &count))) {
        // where the peak finder itself would have run out
        add_traceback(find_peaks.entry_name, lines::find_peaks::candidates);
        return false;
    }
    intervals_between(indices.data(), count, lower_bound, seconds);
    return true;
}

int generic_intervals(Frame& f, PyObject* peaks, PyObject* lower_bound, const lines::WindowPass& at,
                      Ref& list) {
    f.at(at.interval_list);
    list = Ref::steal(PyList_New(0));
    if (!list) return -1;
    f.at(at.interval_loop);
    const Py_ssize_t n = PyObject_Length(peaks);
    if (n < 0) return -1;
    for (Py_ssize_t i = 1; i < n; ++i) {
        f.at(at.index_diff);
        Ref later_index = Ref::steal(PyLong_FromSsize_t(i));
        Ref earlier_index = Ref::steal(PyLong_FromSsize_t(i - 1));
        if (!later_index || !earlier_index) return -1;
        Ref later = Ref::steal(PyObject_GetItem(peaks, later_index.get()));
        if (!later) return -1;
        Ref earlier = Ref::steal(PyObject_GetItem(peaks, earlier_index.get()));
        if (!earlier) return -1;
        Ref index_diff = Ref::steal(PyNumber_Subtract(later.get(), earlier.get()));
        if (!index_diff) return -1;
        f.at(at.time_diff);
        Ref time_diff =
            Ref::steal(PyNumber_Multiply(index_diff.get(), consts.sampling_interval));
        if (!time_diff) return -1;
        f.at(at.interval_bounds);
        int skip = compare_is_true(time_diff.get(), lower_bound, Py_LE);
        if (skip == 0) skip = compare_is_true(time_diff.get(), consts.longest_interval, Py_GE);
        if (skip < 0) return -1;
        if (skip) continue;
        f.at(at.append_interval);
        if (PyList_Append(list.get(), time_diff.get()) < 0) return -1;
    }
    return 0;
}

}  // namespace

Ref detrend_buffer(Frame& f, PyObject* self, PyObject* order, int processor_line,
                   int process_line) {
    f.at(processor_line);
    Ref cls = lookup_global(consts.PolynomialDetrendProcessor);
    if (!cls) return Ref();
    Ref buffer = get_attr(self, consts.ppg_array);
    if (!buffer) return Ref();
    PyObject* args[] = {buffer.get(), consts.window_length, consts.processor_interval, order};
    Ref processor = Ref::steal(PyObject_Vectorcall(cls.get(), args, 4, nullptr));
    if (!processor) return Ref();
    f.at(process_line);
    return call_method(processor.get(), consts.process);
}

int window_pass(Frame& f, PyObject* window, PyObject* lower_bound, const lines::WindowPass& at,
                BeatIntervals& intervals) {
    // The window's samples are read once, for the statistics and the peaks.
    const WindowSnapshot snapshot(window);
    Ref height = peak_height(f, snapshot, at);
    if (!height) return -1;

    f.at(at.peaks);
    CallSite find_peaks = CallSite::find(consts.PeakDetector, consts.find_peaks);
    if (!find_peaks) return -1;
    const MethodSpec* own = spec_of(find_peaks.fn());
    double threshold = 0.0;
    if (snapshot.holds_floats() && own && own->body == find_peaks_body &&
        numbers::read_double(height.get(), &threshold) && snapshot.unchanged()) {
        intervals.native = true;
        return own_peak_finder(*own, snapshot.values(), snapshot.size(), threshold,
                               PyFloat_AS_DOUBLE(lower_bound), intervals.seconds)
                   ? 0
                   : -1;
    }
    PyObject* args[] = {window, height.get(), consts.min_peak_distance, consts.max_peaks};
    Ref peaks = Ref::steal(
        PyObject_Vectorcall(find_peaks.fn(), args, 1, consts.peak_search_kwnames));
    if (!peaks) return -1;

    intervals.native =
        native_intervals(peaks.get(), PyFloat_AS_DOUBLE(lower_bound), intervals.seconds);
    if (intervals.native) return 0;
    return generic_intervals(f, peaks.get(), lower_bound, at, intervals.list);
}

}  // namespace pulsaro
