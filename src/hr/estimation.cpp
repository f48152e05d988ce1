// The heart-rate estimation of a calibrated, worn full cycle: the first
// window pass, the re-analysis the noise level calls for, and the rate folded
// into the history.
#include "hr/estimation.hpp"

#include <vector>

#include "core/values.hpp"
#include "hr/analyzer.hpp"
#include "hr/stats_core.hpp"
#include "hr/window_analysis.hpp"
#include "module/constants.hpp"
#include "module/numbers.hpp"
#include "module/numpy_api.hpp"
#include "module/protocol.hpp"
#include "module/step_kit.hpp"

namespace pulsaro {

namespace {

namespace line = lines::update_hr;

// at is null whenever order is null, so order has to be tested before at is followed.
struct Reanalysis {
    PyObject* order = nullptr;  // nullptr: the first pass stands
    const lines::Reanalysis* at = nullptr;
};

// Which re-analysis the noise level calls for, tested in a fixed order; a
// level that compares false with everything (NaN) keeps the first pass.
int choose_reanalysis(Frame& f, PyObject* self, PyObject* noise, Reanalysis& choice) {
    // With the default thresholds 5, 10 and 15, a noise level of 3 keeps the first pass, 7 selects
    // order 5 and 12 selects order 7. A level of 16 selects order 25 if result_hr is at least 140,
    // otherwise order 7.
    f.at(line::moderate_test);
    Ref threshold1 = get_attr(self, consts.threshold1);
    if (!threshold1) return -1;
    int moderate = compare_is_true(threshold1.get(), noise, Py_LE);
    // Testing for exactly 1 lets an error (-1) pass through to the check below, and threshold2 is
    // read only when the lower bound holds.
    if (moderate == 1) {
        Ref threshold2 = get_attr(self, consts.threshold2);
        if (!threshold2) return -1;
        moderate = compare_is_true(noise, threshold2.get(), Py_LT);
    }
    if (moderate < 0) return -1;
    if (moderate) {
        choice = {consts.moderate_noise_order, &line::order_5};
        return 0;
    }

    f.at(line::strong_test);
    Ref threshold2 = get_attr(self, consts.threshold2);
    if (!threshold2) return -1;
    const int strong = compare_is_true(noise, threshold2.get(), Py_GE);
    // Returns 0 for a level below threshold2, leaving choice untouched so that the first pass
    // stands, and -1 for a failed comparison.
    if (strong <= 0) return strong;

    f.at(line::very_strong_test);
    Ref threshold3 = get_attr(self, consts.threshold3);
    if (!threshold3) return -1;
    int fast_and_strong = compare_is_true(noise, threshold3.get(), Py_GE);
    if (fast_and_strong == 1) {
        // This is the rate left by earlier cycles, since record_rate stores the current one only
        // after this choice is made.
        Ref result_hr = get_attr(self, consts.result_hr);
        if (!result_hr) return -1;
        fast_and_strong = compare_is_true(result_hr.get(), consts.fast_rate_bpm, Py_GE);
    }
    if (fast_and_strong < 0) return -1;
    choice = fast_and_strong ? Reanalysis{consts.fast_strong_noise_order, &line::order_25}
                             : Reanalysis{consts.strong_noise_order, &line::order_7};
    return 0;
}

// mean(<list>), by the np.mean found before the list was read: natively,
// giving the same NumPy double, while it is NumPy's own and the list holds
// only floats.
Ref mean_of(const CallSite& mean, PyObject* list) {
    std::vector<double> values;
    double result = 0.0;
    // The list is read only once the callable is known to be NumPy's own. If one of the three
    // tests fails, result is ignored and the call below gets the list itself.
    if (mean.is(Callee::np_mean) && numbers::float_list_values(list, values) &&
        core::finite_numpy_mean(values.data(), values.size(), result)) {
        return new_float64(result);
    }
    return mean.call(list);
}

// Gives the intervals as a Python list: the existing one if the pass was not native, otherwise a
// new one built from the doubles. If a float cannot be made, the partly filled list is released
// with its Ref.
Ref interval_list(const BeatIntervals& intervals) {
    if (!intervals.native) return Ref::take(intervals.list.get());
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(intervals.seconds.size())));
    if (!list) return Ref();
    for (size_t i = 0; i < intervals.seconds.size(); ++i) {
        PyObject* value = PyFloat_FromDouble(intervals.seconds[i]);
        if (!value) return Ref();
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), value);
    }
    return list;
}

// Only an exact list takes the direct route; a subclass or another object gets its own append
// method called, so an override still takes effect.
int append_to_history(PyObject* self, PyObject* bpm) {
    Ref history = get_attr(self, consts.peak_bpm_values);
    if (!history) return -1;
    if (PyList_CheckExact(history.get())) return PyList_Append(history.get(), bpm);
    return call_method(history.get(), consts.append, bpm) ? 0 : -1;
}

// Keeps at most 16 window rates: the oldest goes before a new one is added.
int trim_history(Frame& f, PyObject* self) {
    f.at(line::history_length);
    Ref history = get_attr(self, consts.peak_bpm_values);
    if (!history) return -1;
    const Py_ssize_t held = PyObject_Length(history.get());
    if (held < 0) return -1;
    // With 15 rates held nothing goes and the next append makes 16; with 16 held one goes first,
    // so the append makes 16 again. One call drops a single entry, however long the history is.
    if (held <= value::longest_history) return 0;
    f.at(line::history_drop);
    history = get_attr(self, consts.peak_bpm_values);
    if (!history) return -1;
    if (PyList_CheckExact(history.get())) {
        // Assigning null to the slice from 0 to 1 deletes the first, oldest entry.
        return PyList_SetSlice(history.get(), 0, 1, nullptr);
    }
    return call_method(history.get(), consts.pop, consts.int_0) ? 0 : -1;
}

// Needs at least one interval, which the caller checks. The mean interval becomes a rate, as 0.8 s
// gives 60 / 0.8 = 75 bpm, and the rate goes into the history before result_hr is set. A failure
// part way keeps the earlier changes, such as the cleared counters.
int record_rate(Frame& f, PyObject* self, const BeatIntervals& intervals) {
    f.at(line::hr_error_count);
    if (PyObject_SetAttr(self, consts.hr_error_count, consts.int_0) < 0) return -1;
    f.at(line::peak_error_count);
    if (PyObject_SetAttr(self, consts.peak_error_count, consts.int_0) < 0) return -1;

    f.at(line::avg_peak_interval);
    CallSite interval_mean = CallSite::find(consts.np, consts.mean);
    if (!interval_mean) return -1;
    Ref avg_peak_interval;
    // When both the intervals and np.mean are native, the mean is taken from the doubles and no
    // Python list is built.
    if (intervals.native && interval_mean.is(Callee::np_mean)) {
        avg_peak_interval =
            new_float64(core::numpy_mean(intervals.seconds.data(), intervals.seconds.size()));
    } else {
        Ref list = interval_list(intervals);
        if (!list) return -1;
        avg_peak_interval = mean_of(interval_mean, list.get());
    }
    if (!avg_peak_interval) return -1;

    f.at(line::bpm);
    Ref bpm = Ref::steal(PyNumber_TrueDivide(consts.seconds_per_minute, avg_peak_interval.get()));
    if (!bpm) return -1;

    f.at(line::history_empty);
    Ref history = get_attr(self, consts.peak_bpm_values);
    if (!history) return -1;
    const int has_history = PyObject_IsTrue(history.get());
    if (has_history < 0) return -1;
    // An empty history makes this rate the result as it is, with no averaging.
    if (!has_history) {
        f.at(line::first_rate);
        if (append_to_history(self, bpm.get()) < 0) return -1;
        f.at(line::first_result_hr);
        return PyObject_SetAttr(self, consts.result_hr, bpm.get());
    }
    f.at(line::append_rate);
    if (append_to_history(self, bpm.get()) < 0) return -1;
    f.at(line::history_mean);
    CallSite history_mean = CallSite::find(consts.np, consts.mean);
    if (!history_mean) return -1;
    // Read after the append so that the mean includes the new rate: a history of 70 that gains 80
    // gives a result_hr of 75.
    history = get_attr(self, consts.peak_bpm_values);
    if (!history) return -1;
    Ref mean = mean_of(history_mean, history.get());
    if (!mean) return -1;
    return PyObject_SetAttr(self, consts.result_hr, mean.get());
}

}  // namespace

// Returns 0 on success, also when no beat interval was found, and -1 on failure. The first pass
// runs at every noise level, even when a re-analysis then replaces its intervals.
int estimate_heart_rate(Frame& f, PyObject* self, Ref& window, PyObject* noise_level) {
    BeatIntervals intervals;
    if (window_pass(f, window.get(), consts.first_pass_shortest_interval, line::first_pass, intervals) < 0) return -1;

    Reanalysis reanalysis;
    if (choose_reanalysis(f, self, noise_level, reanalysis) < 0) return -1;
    if (reanalysis.order) {
        Ref refitted = detrend_buffer(f, self, reanalysis.order, reanalysis.at->processor,
                                      reanalysis.at->process);
        if (!refitted) return -1;
        // The caller's window is replaced only once the refit has succeeded, but it stays replaced
        // if the pass over it fails.
        window = std::move(refitted);
        // Starts from an empty record so that beats of the first pass cannot mix with those of the
        // refitted window.
        intervals = BeatIntervals();
        // The lower limit is stricter here: peaks 12 samples apart are 0.24 s, which passes the
        // first limit of 0.2 s but not this one of 0.25 s.
        if (window_pass(f, window.get(), consts.reanalysis_shortest_interval, reanalysis.at->pass,
                        intervals) < 0) {
            return -1;
        }
    }

    // Trimming comes before the test for intervals, so a full history of 16 shrinks to 15 even in
    // a cycle that adds no rate.
    if (trim_history(f, self) < 0) return -1;
    f.at(line::any_interval);
    // Without intervals the error counters and result_hr keep their previous values.
    if (intervals.empty()) return 0;
    return record_rate(f, self, intervals);
}

}  // namespace pulsaro
