"""Fuzzes the module's public methods from interpreter code (atheris).

Each input is decoded into one call of a constructor or method with hostile
arguments: numbers of every kind, NumPy scalars and arrays of several
layouts, nested and ragged rows, and objects whose protocol methods raise,
lie, return wrong types or change the list being read, the analyzer or the
module namespace in the middle of the call. A call must end in a result or
an ordinary exception; a SystemError (an exception left set, or a NULL
without one) is a fault, and so is any sanitizer report of the build.

Run against the sanitizer build with the runtime preloaded (see the README):
    python fuzz/api_fuzz.py -max_total_time=600 -atheris_runs=1000000
"""

import math
import os
import random
import sys
import warnings

import atheris
import numpy as np

import pulsaro

# The hostile values are the junk-call tests' own.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "tests"))
import junk  # noqa: E402

MODULE_NAMES = dict(vars(pulsaro))


# "clear" and "grow" change the list that holds the value, and are only put
# where the module itself reads that list: NumPy reads a list's items
# without holding them (upstream behaviour), so a list changed under NumPy's
# conversion is a use-after-free inside NumPy, which the uninstrumented NumPy
# cannot report and which then crashes elsewhere. Handing such lists to
# NumPy finds NumPy's fault, not ours.
HOSTILE_MODES = list(junk.MODES)
LIST_MODES = list(junk.LIST_MODES)
DTYPES = [np.float64, np.float32, np.float16, np.int64, np.uint64, np.int8, np.complex128,
          np.bool_, object]


class Decoder:
    def __init__(self, data):
        self.fdp = atheris.FuzzedDataProvider(data)
        self.numpy_reads_batch = False  # whether the batch goes to NumPy as it is

    def pick(self, options):
        return options[self.fdp.ConsumeIntInRange(0, len(options) - 1)]

    def number(self):
        f = self.fdp
        kind = f.ConsumeIntInRange(0, 13)
        if kind == 0:
            return f.ConsumeIntInRange(-5, 300)
        if kind == 1:
            return f.ConsumeRegularFloat()
        if kind == 2:
            return self.pick([math.nan, math.inf, -math.inf, 0.0, -0.0, 5e-324, 1.7976931348623157e308])
        if kind == 3:
            return self.pick([2**63, -2**63 - 1, 2**64 + 1, 2**40 - 1, 10**30, -(2**53) - 1])
        if kind == 4:
            return f.ConsumeBool()
        if kind == 5:
            dtype = self.pick(DTYPES)
            try:
                return np.array(f.ConsumeRegularFloat()).astype(dtype)[()]
            except (OverflowError, ValueError):
                return np.float16(f.ConsumeRegularFloat())
        if kind == 6:
            return self.hostile(self.pick(HOSTILE_MODES), f.ConsumeRegularFloat())
        if kind == 7:
            return f.ConsumeInt(9)
        if kind == 8:
            return self.pick([None, "7", b"7", [], (), 1j])
        return f.ConsumeFloat()

    def hostile(self, mode, value, home=None):
        """A misbehaving float, or an impostor that only answers like a number."""
        kind = junk.Misbehaving if self.fdp.ConsumeBool() else junk.Impostor
        return kind(mode, value, home)

    def small(self):
        """A size-like argument: small numbers of any kind, or a hostile one."""
        value = self.number()
        if isinstance(value, (int, float)) and not math.isnan(value) and abs(value) > 300:
            return 300
        if isinstance(value, np.generic) and value.dtype.kind in "iuf":
            return np.int8(7)
        return value

    def samples(self, depth=0):
        """A batch: list, tuple, array of some layout, generator or junk."""
        f = self.fdp
        n = self.pick([0, 1, 2, 3, 50, 100, 101, f.ConsumeIntInRange(0, 260)])
        kind = f.ConsumeIntInRange(0, 9)
        if kind <= 3:
            values = [float(i % 7) if kind == 0 else self.number() for i in range(n)]
            if kind == 3 and depth == 0 and not self.numpy_reads_batch:
                # a mid-call mutator of this very list
                values.append(self.hostile(self.pick(LIST_MODES), 1.0, values))
            return values if f.ConsumeBool() else tuple(values)
        if kind <= 6:
            dtype = self.pick(DTYPES)
            base = np.array([f.ConsumeRegularFloat() for _ in range(n)])
            try:
                array = base.astype(dtype)
            except (OverflowError, ValueError):
                array = base
            layout = f.ConsumeIntInRange(0, 5)
            if layout == 1:
                array = np.repeat(array, 2)[::2]  # non-contiguous
            elif layout == 2:
                array.flags.writeable = False
            elif layout == 3 and array.dtype.kind in "fiuc":
                array = array.astype(array.dtype.newbyteorder())
            elif layout == 4:
                array = array.reshape(-1, 1) if n else np.array(f.ConsumeRegularFloat())  # 2-D or 0-D
            return array
        if kind == 7:
            return (self.number() for _ in range(n))
        if kind == 8 and depth < 2:
            return [self.samples(depth + 1) for _ in range(min(n, 4))]
        return self.number()

    def acc_rows(self):
        f = self.fdp
        n = self.pick([0, 1, 3, 50, f.ConsumeIntInRange(0, 120)])
        kind = f.ConsumeIntInRange(0, 6)
        if kind == 0:
            return [[self.number(), self.number(), self.number()] for _ in range(n)]
        if kind == 1:
            return [[f.ConsumeIntInRange(-9, 9)] * 3 for _ in range(n)]
        if kind == 2:  # ragged and nested
            return [[self.number()] * f.ConsumeIntInRange(0, 4) if f.ConsumeBool()
                    else [[1.0, 2.0, 3.0]] * 3 for _ in range(n)]
        if kind == 3:
            array = np.array([[f.ConsumeRegularFloat() for _ in range(3)] for _ in range(n)])
            return array[:, ::-1] if f.ConsumeBool() else array.astype(self.pick(DTYPES))
        if kind == 4:
            rows = [[1.0, 2.0, 3.0] for _ in range(n)]
            rows.append(self.hostile(self.pick(HOSTILE_MODES + LIST_MODES), 1.0, rows))
            return rows
        return self.samples()


def call_one(d):
    f = d.fdp
    target = f.ConsumeIntInRange(0, 4)
    if target == 0:
        args = [d.samples()] + [d.number() for _ in range(f.ConsumeIntInRange(0, 3))]
        if f.ConsumeBool():
            return pulsaro.PeakDetector.find_peaks(*args)
        keywords = dict(zip(["height", "distance", "max_num"], args[1:]))
        return pulsaro.PeakDetector.find_peaks(args[0], **keywords)
    if target == 1:
        return pulsaro.PeakDetector.detect_peaks(d.samples())
    if target == 2:
        # sizes stay small: a window of 2**40 samples is a real request for
        # that much memory, not a fault
        processor = pulsaro.PolynomialDetrendProcessor(
            d.samples(), d.pick([100, 1, 0, -3, 2.0, d.small()]), d.pick([0, 1, -1, d.small()]),
            d.pick([2, 5, 7, 25, 0, 30, -1, 2.0, d.small()]))
        return processor.process()
    args = [d.number() for _ in range(f.ConsumeIntInRange(0, 4))] if f.ConsumeBool() else []
    analyzer = pulsaro.HeartRateAnalyzer(*args)
    junk.current["analyzer"] = analyzer  # what "state" values change
    if target == 3:
        d.numpy_reads_batch = True  # np.mean(values), np.array(values)
        return analyzer.calculate_stddev(d.samples())
    for _ in range(f.ConsumeIntInRange(1, 6)):
        if f.ConsumeIntInRange(0, 7) == 0:
            setattr(analyzer, d.pick(["ppg_array", "peak_bpm_values", "result_hr", "check_hr_count",
                                      "is_moving_noise", "cal_hr_time", "threshold1"]), d.number())
        analyzer.update_hr(d.samples(), d.acc_rows())
    return None


def restore_namespace():
    namespace = vars(pulsaro)
    for name in list(namespace):
        if name not in MODULE_NAMES:
            del namespace[name]
    namespace.update(MODULE_NAMES)


def numpy_object_dot_fault(exc):
    """np.dot of object arrays goes on after an item's operation failed and
    returns with that exception set (upstream behaviour), which the
    interpreter reports as a SystemError naming the exception's class."""
    text = str(exc)
    return text.startswith("<class '") and text.endswith("returned a result with an exception set")


def test_one_input(data):
    # Under gcc's preloaded ASan the fuzzer sees no coverage and keeps
    # mutating a few short inputs; each input is therefore stretched by a
    # pseudo-random tail seeded from it, so every execution is a different
    # call and the same input still replays the same call.
    d = Decoder(data + random.Random(data).randbytes(2048))
    try:
        with warnings.catch_warnings():
            # NumPy's floating-point warnings raised as errors take the
            # module's error paths from inside its NumPy calls
            warnings.simplefilter("error" if d.fdp.ConsumeBool() else "ignore")
            call_one(d)
    except SystemError as exc:
        if not numpy_object_dot_fault(exc):
            raise
    except (Exception, RecursionError):
        pass
    finally:
        junk.current["analyzer"] = None
        restore_namespace()


def main():
    # Coverage of the decoder's own branches steers the fuzzer through the
    # kinds of argument; the module itself is not instrumented for it.
    for function in (Decoder.number, Decoder.samples, Decoder.acc_rows, Decoder.small, call_one,
                     junk._Misbehaviour._act):
        atheris.instrument_func(function)
    sys.stdout = open(os.devnull, "w")  # the not-worn console line, once per cycle
    sys.setrecursionlimit(400)
    atheris.Setup(sys.argv, test_one_input)
    atheris.Fuzz()


if __name__ == "__main__":
    main()
