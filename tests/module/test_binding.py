"""Argument binding of the two call forms and its errors."""


import pytest

from helpers import module_entries as pulsaro_entries, same


def via_vectorcall(f, *args, **kwargs):
    return f(*args, **kwargs)


def call_with_dict(f, args, kwargs):
    """The call through the function type's __call__ slot, which receives a
    tuple and a dictionary (whatever its keys) instead of a vector."""
    if hasattr(f, "__self__"):  # a bound method: call its function directly
        args = (f.__self__,) + args
        f = f.__func__
    return type(f).__call__(f, *args, **kwargs)


def via_tp_call(f, *args, **kwargs):
    return call_with_dict(f, args, kwargs)


ROUTES = {"vectorcall": via_vectorcall, "tp_call": via_tp_call}


def processor(cls):
    """A processor with its four attributes set by hand, so that binding can
    be checked without depending on the constructor's body."""
    w = object.__new__(cls)
    w.ppg_array, w.window_size, w.window_interval, w.order = [0.0] * 100, 100, 10, 2
    return w


def make_ns(pulsaro):
    H = pulsaro.HeartRateAnalyzer
    D = pulsaro.PolynomialDetrendProcessor
    return {
        "PD": pulsaro.PeakDetector,
        "D": D,
        "H": H,
        "a": H(),
        "w": processor(D),
        "d": [1.0, 3.0, 2.0],
        "p": [1.0] * 10,
        "q": [[0.0, 0.0, 0.0]] * 10,
    }


@pytest.fixture
def ns(pulsaro):
    return make_ns(pulsaro)


FP = "pulsaro.PeakDetector.find_peaks"
DI = "pulsaro.PolynomialDetrendProcessor.__init__"
HI = "pulsaro.HeartRateAnalyzer.__init__"
CS = "pulsaro.HeartRateAnalyzer.calculate_stddev"
UH = "pulsaro.HeartRateAnalyzer.update_hr"

# call (`call` is the route under test), message, the method's entry
KEYWORD_FORM_ERRORS = [
    ("call(PD.find_peaks)",
     "find_peaks() takes at least 1 positional argument (0 given)", (FP, 10)),
    ("call(PD.find_peaks, d, 1, 2, 3, 4)",
     "find_peaks() takes at most 4 positional arguments (5 given)", (FP, 10)),
    ("call(PD.find_peaks, d, data=d)",
     "find_peaks() got multiple values for keyword argument 'data'", (FP, 10)),
    ("call(PD.find_peaks, d, order=2)",
     "find_peaks() got an unexpected keyword argument 'order'", (FP, 10)),
    ("call(PD.find_peaks, height=3)",
     "find_peaks() takes at least 1 positional argument (0 given)", (FP, 10)),
    # missing before unexpected; positional count before everything
    ("call(PD.find_peaks, height=3, order=2)",
     "find_peaks() takes at least 1 positional argument (0 given)", (FP, 10)),
    ("call(PD.find_peaks, d, 1, 2, 3, 4, order=2)",
     "find_peaks() takes at most 4 positional arguments (5 given)", (FP, 10)),
    ("call(PD.find_peaks, d, 1, height=2)",
     "find_peaks() got multiple values for keyword argument 'height'", (FP, 10)),
    # the first offender in the order the keywords were given
    ("call(PD.find_peaks, d, order=2, data=d)",
     "find_peaks() got an unexpected keyword argument 'order'", (FP, 10)),
    ("call(PD.find_peaks, d, data=d, order=2)",
     "find_peaks() got multiple values for keyword argument 'data'", (FP, 10)),
    ("call(PD().find_peaks)",
     "find_peaks() takes at least 1 positional argument (0 given)", (FP, 10)),
    ("call(D.__init__, w, d, 100, 10)",
     "__init__() takes exactly 5 positional arguments (4 given)", (DI, 63)),
    ("call(w.__init__, d, 100, 10, 2, 9)",
     "__init__() takes exactly 5 positional arguments (6 given)", (DI, 63)),
    ("call(w.__init__, d, 100, window_interval=10)",
     "__init__() takes exactly 5 positional arguments (4 given)", (DI, 63)),
    ("call(w.__init__, d, 100, 10, 2, window_size=1)",
     "__init__() got multiple values for keyword argument 'window_size'", (DI, 63)),
    ("call(H.__init__)", "__init__() takes at least 1 positional argument (0 given)", (HI, 98)),
    ("call(a.__init__, 1, 2, 3, 4, 5)",
     "__init__() takes at most 5 positional arguments (6 given)", (HI, 98)),
    ("call(a.__init__, cal=1)", "__init__() got an unexpected keyword argument 'cal'", (HI, 98)),
    ("call(a.__init__, 1, cal_hr_time=2)",
     "__init__() got multiple values for keyword argument 'cal_hr_time'", (HI, 98)),
    ("call(a.__init__, self=a)",
     "__init__() got multiple values for keyword argument 'self'", (HI, 98)),
    ("call(a.calculate_stddev)",
     "calculate_stddev() takes exactly 2 positional arguments (1 given)", (CS, 118)),
    ("call(a.calculate_stddev, d, d)",
     "calculate_stddev() takes exactly 2 positional arguments (3 given)", (CS, 118)),
    ("call(a.calculate_stddev, vals=d)",
     "calculate_stddev() takes exactly 2 positional arguments (1 given)", (CS, 118)),
    ("call(a.calculate_stddev, d, values=d)",
     "calculate_stddev() got multiple values for keyword argument 'values'", (CS, 118)),
    ("call(H.calculate_stddev, values=d)",
     "calculate_stddev() takes exactly 2 positional arguments (0 given)", (CS, 118)),
    ("call(a.update_hr, p)",
     "update_hr() takes exactly 3 positional arguments (2 given)", (UH, 123)),
    ("call(a.update_hr, p, acc=q)",
     "update_hr() takes exactly 3 positional arguments (2 given)", (UH, 123)),
    ("call(a.update_hr, interpolated_acc=q)",
     "update_hr() takes exactly 3 positional arguments (1 given)", (UH, 123)),
    ("call(H.update_hr, interpolated_ppg=p, interpolated_acc=q)",
     "update_hr() takes exactly 3 positional arguments (0 given)", (UH, 123)),
    ("call(a.update_hr, p, q, q)",
     "update_hr() takes exactly 3 positional arguments (4 given)", (UH, 123)),
    ("call(a.update_hr, p, interpolated_ppg=p, interpolated_acc=q)",
     "update_hr() got multiple values for keyword argument 'interpolated_ppg'", (UH, 123)),
    ("call(a.update_hr, p, q, extra=1)",
     "update_hr() got an unexpected keyword argument 'extra'", (UH, 123)),
]

ONE_ARGUMENT_FORM_ERRORS = [
    ("call(PD.detect_peaks, data=d)", "detect_peaks() takes no keyword arguments"),
    ("call(PD.detect_peaks)", "detect_peaks() takes exactly one argument (0 given)"),
    ("call(PD.detect_peaks, d, d)", "detect_peaks() takes exactly one argument (2 given)"),
    # keywords are refused before the count is looked at
    ("call(PD.detect_peaks, d, data=d)", "detect_peaks() takes no keyword arguments"),
    ("call(PD().detect_peaks, data=d)", "detect_peaks() takes no keyword arguments"),
    ("call(PD().detect_peaks)", "detect_peaks() takes exactly one argument (0 given)"),
    ("call(w.process, 1)", "process() takes exactly one argument (2 given)"),
    ("call(D.process)", "process() takes exactly one argument (0 given)"),
    ("call(w.process, x=1)", "process() takes no keyword arguments"),
    ("call(D.process, self=w)", "process() takes no keyword arguments"),
]


def run_failing(source, ns, route):
    with pytest.raises(TypeError) as info:
        eval(source, {**ns, "call": ROUTES[route]})
    assert type(info.value) is TypeError
    return info.value


@pytest.mark.parametrize("route", ROUTES)
@pytest.mark.parametrize("source, message, entry", KEYWORD_FORM_ERRORS,
                         ids=[c[0] for c in KEYWORD_FORM_ERRORS])
def test_keyword_form_errors(ns, route, source, message, entry):
    exc = run_failing(source, ns, route)
    assert str(exc) == message
    assert pulsaro_entries(exc) == [entry]


@pytest.mark.parametrize("route", ROUTES)
@pytest.mark.parametrize("source, message", ONE_ARGUMENT_FORM_ERRORS,
                         ids=[c[0] for c in ONE_ARGUMENT_FORM_ERRORS])
def test_one_argument_form_errors(ns, route, source, message):
    exc = run_failing(source, ns, route)
    assert str(exc) == message
    assert pulsaro_entries(exc) == []


# Construction runs __init__ with the new instance as the first argument.
CONSTRUCTION_ERRORS = [
    ("D(d, 100, 10)", "__init__() takes exactly 5 positional arguments (4 given)", (DI, 63)),
    ("D(d, 100, window_interval=10)",
     "__init__() takes exactly 5 positional arguments (4 given)", (DI, 63)),
    ("D(d, 100, 10, 2, colour=1)",
     "__init__() got an unexpected keyword argument 'colour'", (DI, 63)),
    ("H(1, 2, 3, 4, 5)", "__init__() takes at most 5 positional arguments (6 given)", (HI, 98)),
    ("H(1, cal_hr_time=1)", "__init__() got multiple values for keyword argument 'cal_hr_time'",
     (HI, 98)),
    ("H(self=1)", "__init__() got multiple values for keyword argument 'self'", (HI, 98)),
    ("H(threshold4=1)", "__init__() got an unexpected keyword argument 'threshold4'", (HI, 98)),
]


@pytest.mark.parametrize("source, message, entry", CONSTRUCTION_ERRORS,
                         ids=[c[0] for c in CONSTRUCTION_ERRORS])
def test_construction_errors(ns, source, message, entry):
    exc = run_failing(source, ns, "vectorcall")
    assert str(exc) == message
    assert pulsaro_entries(exc) == [entry]


# Each call binds, and does what the plain positional call beside it does.
BINDS = [
    ("call(PD.find_peaks, d)", "PD.find_peaks(d, 50, 1, 10)"),
    ("call(PD.find_peaks, d, max_num=3, height=1)", "PD.find_peaks(d, 1, 1, 3)"),
    ("call(PD.find_peaks, data=d, distance=2)", "PD.find_peaks(d, 50, 2, 10)"),
    ("call(PD().find_peaks, d, 1, 2, 3)", "PD.find_peaks(d, 1, 2, 3)"),
    ("call(PD.detect_peaks, d)", "PD.detect_peaks(d)"),
    ("call(PD().detect_peaks, d)", "PD.detect_peaks(d)"),
    ("call(H.update_hr, a, p, q)", "a.update_hr(p, q)"),
    ("call(a.update_hr, p, q)", "a.update_hr(p, q)"),
    ("call(a.update_hr, p, interpolated_acc=q)", "a.update_hr(p, q)"),
    ("call(H.update_hr, a, interpolated_acc=q, interpolated_ppg=p)", "a.update_hr(p, q)"),
    ("call(H.update_hr, self=a, interpolated_ppg=p, interpolated_acc=q)", "a.update_hr(p, q)"),
    ("vars(D([0.0] * 100, 100, order=2, window_interval=10))", "vars(D([0.0] * 100, 100, 10, 2))"),
    ("call(D.__init__, w, ppg_array=[1.0] * 100, window_size=100, window_interval=10, order=2)"
     " or vars(w)", "vars(D([1.0] * 100, 100, 10, 2))"),
    ("call(w.process)", "w.process()"),
]


@pytest.mark.parametrize("route", ROUTES)
@pytest.mark.parametrize("source, equivalent", BINDS)
def test_calls_that_bind(pulsaro, route, source, equivalent):
    got = eval(source, {**make_ns(pulsaro), "call": ROUTES[route]})
    want = eval(equivalent, make_ns(pulsaro))
    assert same(got, want)


@pytest.mark.parametrize("route", ROUTES)
def test_keyword_binding_fills_parameters_and_defaults(pulsaro, route):
    call = ROUTES[route]
    H = pulsaro.HeartRateAnalyzer
    a = object.__new__(H)
    assert call(H.__init__, self=a, threshold3="t3", cal_hr_time="c") is None
    assert (a.cal_hr_time, a.threshold1, a.threshold2, a.threshold3) == ("c", 5.0, 10.0, "t3")
    call(a.__init__, 1, 2, threshold3=4)
    assert (a.cal_hr_time, a.threshold1, a.threshold2, a.threshold3) == (1, 2, 10.0, 4)
    assert call(H.calculate_stddev, self=a, values=[1.0, 3.0]) == 1.0
    assert call(a.calculate_stddev, values=[1.0, 3.0]) == 1.0


NON_STRING_KEYWORDS = [
    ("call_with_dict(PD.find_peaks, (d,), {1: 2})",
     "find_peaks() keywords must be strings", (FP, 10)),
    ("call_with_dict(PD.find_peaks, (d,), {1: 2, 'order': 3})",
     "find_peaks() keywords must be strings", (FP, 10)),
    ("call_with_dict(PD.find_peaks, (d,), {'order': 3, 1: 2})",
     "find_peaks() got an unexpected keyword argument 'order'", (FP, 10)),
    ("call_with_dict(PD.find_peaks, (d,), {'data': 3, 1: 2})",
     "find_peaks() got multiple values for keyword argument 'data'", (FP, 10)),
    ("call_with_dict(PD.find_peaks, (d,), {'height': 3, 1: 2})",
     "find_peaks() keywords must be strings", (FP, 10)),
    # a missing argument is still reported first
    ("call_with_dict(PD.find_peaks, (), {1: 2})",
     "find_peaks() takes at least 1 positional argument (0 given)", (FP, 10)),
    ("call_with_dict(a.calculate_stddev, (), {'values': d, 2: 3})",
     "calculate_stddev() keywords must be strings", (CS, 118)),
    ("call_with_dict(a.update_hr, (p, q), {1: 2})",
     "update_hr() keywords must be strings", (UH, 123)),
    ("call_with_dict(a.update_hr, (p,), {1: 2})",
     "update_hr() takes exactly 3 positional arguments (2 given)", (UH, 123)),
]


@pytest.mark.parametrize("source, message, entry", NON_STRING_KEYWORDS,
                         ids=[c[0] for c in NON_STRING_KEYWORDS])
def test_non_string_keywords_through_the_call_slot(ns, source, message, entry):
    """Only the type's __call__ slot hands a dictionary with non-string keys
    to the function (the ordinary call syntax is refused by the interpreter
    before the function runs)."""
    with pytest.raises(TypeError) as info:
        eval(source, {**ns, "call_with_dict": call_with_dict})
    assert str(info.value) == message
    assert pulsaro_entries(info.value) == [entry]


def test_entries_have_the_module_namespace_as_globals(pulsaro):
    def pulsaro_frames(exc):
        tb, frames = exc.__traceback__, []
        while tb is not None:
            if tb.tb_frame.f_code.co_filename == "pulsaro.cpp":
                frames.append(tb.tb_frame)
            tb = tb.tb_next
        return frames

    a = pulsaro.HeartRateAnalyzer()
    with pytest.raises(TypeError) as binding_error:
        a.update_hr()
    with pytest.raises(TypeError) as body_error:
        a.calculate_stddev(None)
    for info in (binding_error, body_error):
        (frame,) = pulsaro_frames(info.value)
        assert frame.f_globals is vars(pulsaro)
