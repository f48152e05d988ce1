"""Fuzzes the module's public methods from interpreter code (atheris).

Each input is decoded into one call of a constructor or method with hostile
arguments: numbers of every kind, NumPy scalars and arrays of several
layouts, nested and ragged rows, and objects whose protocol methods raise,
lie, return wrong types or change the list being read, the analyzer or the
module namespace in the middle of the call. A call must end in a result or
an ordinary exception; a SystemError (an exception left set, or a NULL
without one) is a fault, and so is any sanitizer report of the build.

The state loaders are fuzzed here too: the tracker core's state bytes
overwritten and cut, the tracker's pickled fields replaced, the analyzer's
attributes replaced by hostile values; a loader must make an estimator or
raise ValueError.

The toolkit's binary readers are fuzzed here too, on inputs that are
nearly right: ``.npy`` headers with every field drawn from good and bad
values, pickles of recording-like structures at every protocol with bytes
overwritten and opcodes slipped in (memo stores far out, counted strings
claiming more than follows), and wristband sensor files parsed in blocks of
a drawn size, which must give exactly what one block gives. A reader must
return or raise RecordingError; anything else is a fault.

Run against the sanitizer build with the runtime preloaded (see the README):
    python fuzz/api_fuzz.py -max_total_time=600 -atheris_runs=1000000
"""

import contextlib
import io
import math
import os
import pickle
import random
import struct
import sys
import warnings
import zipfile

import atheris
import numpy as np

import pulsaro
from pulsaro_tools import estimator_state
from pulsaro_tools._tracker_core import TrackerCore
from pulsaro_tools.errors import RecordingError
from pulsaro_tools.tracker import HeartRateTracker
from pulsaro_tools.readers import e4, npz, safe_pickle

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
                with np.errstate(invalid="ignore", over="ignore"):    # the cast's own warning, not the code's under test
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
                with np.errstate(invalid="ignore", over="ignore"):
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


class ReaderFault(BaseException):
    """A reader ended in something other than a result or a RecordingError
    (a BaseException, so that the harness's catch-all lets it through)."""


DESCRS = ["<f8", "<f4", ">i2", "|u1", "|b1", "<c16", "<U3", "|S5", "|S0", "<U0", "|V0", "|V8", "|O",
          "<M8[s]", "(2,)<f8", "f8,i4", "a5", "<f16", "U999999999999"]
DIMS = [0, 1, 2, 3, 640, -1, True, False, 2 ** 31, 2 ** 62, 2 ** 63, 10 ** 30, 1.0, None, "3"]


def npy_member(d):
    """An .npy member: a header of drawn fields (or a mangled one), then some bytes."""
    f = d.fdp
    good = f.ConsumeIntInRange(0, 2)      # one field in three drawn from the bad ones
    fields = {"descr": repr(d.pick(DESCRS[:8] if good else DESCRS)) if f.ConsumeIntInRange(0, 9) else
              repr([("a", "<f8")]),
              "fortran_order": d.pick(["False", "True"] if good else ["False", "True", "0", "1", "None", "'no'"]),
              "shape": "(%s)" % "".join("%r, " % d.pick(DIMS[:5] if good else DIMS)
                                        for _ in range(d.pick([0, 1, 2, 3, 33] if not good else [0, 1, 2])))
              if f.ConsumeIntInRange(0, 9) else d.pick(["[640]", "640", "(((1,),),)", "()", "(1," * 150])}
    keys = list(fields)
    if f.ConsumeIntInRange(0, 7) == 0:
        keys.pop(f.ConsumeIntInRange(0, 2))
    if f.ConsumeIntInRange(0, 7) == 0:
        fields["extra"] = "1"
        keys.append("extra")
    text = ("{%s}" % "".join("'%s': %s, " % (key, fields[key]) for key in keys)).encode("latin-1")
    text += b" " * d.pick([0, 5, 64, -(len(text) + 11) % 64]) + b"\n"
    version = d.pick([b"\x01\x00"] * 4 + [b"\x02\x00", b"\x03\x00", b"\x04\x00"])
    length = len(text) + d.pick([0] * 12 + [-1, 1, 70000])
    length_bytes = struct.pack("<H" if version == b"\x01\x00" else "<I", max(0, min(length, 65535)))
    data = bytearray(b"\x93NUMPY" + version + length_bytes + text + f.ConsumeBytes(f.ConsumeIntInRange(0, 300)))
    for _ in range(d.pick([0, 0, 0, 0, 0, 1, 3])):
        if data:
            data[f.ConsumeIntInRange(0, len(data) - 1)] = f.ConsumeIntInRange(0, 255)
    return bytes(data)


def call_npz(d):
    member = npy_member(d)
    header_checked = None
    try:
        header_checked = npz.npy_header(io.BytesIO(member))
    except ValueError:
        pass
    if header_checked is not None:
        shape, fortran, dtype = header_checked
        assert type(shape) is tuple and len(shape) <= npz.MAX_DIMS, shape
        assert all(type(size) is int and size >= 0 for size in shape), shape
        assert type(fortran) is bool and dtype.kind in npz.KINDS and dtype.itemsize > 0, (fortran, dtype)
        assert dtype.fields is None and dtype.subdtype is None, dtype
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w") as archive:
        archive.writestr("ppg.npy", member)
    with zipfile.ZipFile(io.BytesIO(out.getvalue())) as archive:
        array = npz._read_npy("fuzz.npz", archive, archive.getinfo("ppg.npy"))
    assert header_checked is not None and array.shape == header_checked[0], (array.shape, header_checked)


def structure(d, depth=0):
    """A recording-like value: dicts, lists, tuples, text, numbers, arrays."""
    f = d.fdp
    kind = f.ConsumeIntInRange(0, 9 if depth < 3 else 4)
    if kind == 0:
        return f.ConsumeUnicodeNoSurrogates(f.ConsumeIntInRange(0, 8))
    if kind == 1:
        return d.pick([0, -1, 2 ** 40, 2 ** 70, 1.5, math.nan, None, True, b"\xff\x00"])
    if kind <= 4:
        dtype = d.pick([np.float64, np.float32, np.int16, np.uint8, np.bool_, np.complex64, "U2", "S3"])
        shape = d.pick([(0,), (3,), (2, 3), (4, 1), (), (0, 3)])
        array = np.arange(int(np.prod(shape)) or 1)[:int(np.prod(shape))].reshape(shape).astype(dtype)
        return np.asfortranarray(array) if f.ConsumeBool() else array
    if kind <= 6:
        return {d.pick(["k%d" % i, i, (i, "k"), 1.5, None]): structure(d, depth + 1)
                for i in range(f.ConsumeIntInRange(0, 3))}
    items = [structure(d, depth + 1) for _ in range(f.ConsumeIntInRange(0, 3))]
    return tuple(items) if kind == 7 else items


# What may be slipped into a pickle: memo stores far out, counted
# arguments claiming more than follows, frames, and opcodes that need a stack.
INSERTS = [b"r" + struct.pack("<I", 1 << 27), b"r\xff\xff\xff\xff", b"q\xff", b"p1073741824\n", b"\x94",
           b"\x8e" + struct.pack("<Q", 1 << 30), b"\x96" + struct.pack("<Q", 1 << 40), b"\x8d" + struct.pack("<Q", 5),
           b"X" + struct.pack("<I", 3 << 29), b"B\xff\xff\xff\x7f", b"T\xff\xff\xff\xff",
           b"\x8b" + struct.pack("<i", 1 << 30),
           b"\x95" + struct.pack("<Q", 1 << 40), b"C\xff", b"I" + b"9" * 5000 + b"\n", b"b", b"R", b"0", b"2", b"(",
           b"h\x00", b"g0\n", b"s", b"u", b"e", b"a", b"\x85", b"\x86", b"\x87", b"cnumpy\ndtype\n",
           b"cnumpy.core.multiarray\n_reconstruct\n", b"cos\nsystem\n", b"}", b"]", b")", b"N", b"\x88"]


def hostile_pickle(d):
    f = d.fdp
    data = bytearray(pickle.dumps(structure(d), protocol=f.ConsumeIntInRange(0, pickle.HIGHEST_PROTOCOL)))
    for _ in range(f.ConsumeIntInRange(0, 4)):
        action = f.ConsumeIntInRange(0, 3)
        at = f.ConsumeIntInRange(0, len(data))
        if action == 0:
            data[at:at] = d.pick(INSERTS)
        elif action == 1 and at < len(data):
            data[at] = f.ConsumeIntInRange(0, 255)
        elif action == 2:
            del data[at:at + f.ConsumeIntInRange(1, 8)]
        else:
            data[at:at] = f.ConsumeBytes(f.ConsumeIntInRange(1, 8))
    return bytes(data)


SENSOR_CELLS = ["1.0", "-2", "64", "1e3", "nan", "inf", "", " ", "x", "1,2", "0,0,64", "1e400", "\u00e9", "1" * 5000]


def sensor_text(d):
    """A sensor file: two header rows, sample rows, drawn line ends, maybe a BOM or a stray byte."""
    f = d.fdp
    width = d.pick([1, 3])
    ends = [d.pick(["\n", "\r\n", "\r"]) for _ in range(3)]
    rows = [d.pick(["1495437325.0"] * 6 + ["nan", "", "start", "1e300"]) + ("," * (width - 1)),
            d.pick(["64.0"] * 4 + ["32,32,32", "0", "-1", "1e9"])]
    noisy = f.ConsumeIntInRange(0, 2) == 0      # two files in three have good samples only
    for i in range(f.ConsumeIntInRange(0, 120)):
        rows.append(",".join(d.pick(SENSOR_CELLS) if noisy and f.ConsumeIntInRange(0, 19) == 0 else "%d" % (i % 97)
                             for _ in range(width)))
    text = "".join(row + ends[i % 3] for i, row in enumerate(rows))
    data = text.encode("utf-8")
    if f.ConsumeIntInRange(0, 5) == 0:
        data = b"\xef\xbb\xbf" + data
    if noisy and f.ConsumeIntInRange(0, 3) == 0 and data:
        at = f.ConsumeIntInRange(0, len(data) - 1)
        data = data[:at] + d.pick([b"\xff", b"\xc3", b"\x00", b"\n\n"]) + data[at:]
    return data, width


def parse_sensor(data, width, block):
    def opener():
        return contextlib.nullcontext(io.BytesIO(data))
    saved, e4.BLOCK = e4.BLOCK, block
    try:
        return e4._sensor_file("fuzz.zip", "BVP.csv", opener, width)
    except RecordingError as exc:
        return str(exc)
    finally:
        e4.BLOCK = saved


def call_sensor(d):
    data, width = sensor_text(d)
    small = parse_sensor(data, width, d.pick([1, 2, 3, 7, 64]))
    whole = parse_sensor(data, width, 1 << 20)
    if isinstance(whole, str) or isinstance(small, str):
        # a row split across blocks may only change which row is named first
        assert isinstance(whole, str) and isinstance(small, str), (small, whole)
        return
    assert small[:2] == whole[:2] and np.array_equal(small[2], whole[2], equal_nan=True), (small, whole)
    assert whole[2].ndim == 2 and whole[2].shape[1] == width and len(whole[2]), whole[2].shape


def call_reader(d, target):
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            if target == 5:
                call_npz(d)
            elif target == 6:
                safe_pickle.load_arrays(hostile_pickle(d), "fuzz.pkl")
            else:
                call_sensor(d)
    except RecordingError:
        pass
    except BaseException as exc:  # noqa: B902 - any other ending is the fault looked for
        raise ReaderFault("reader target %d: %r" % (target, exc)) from exc


# A tracker's state after a few seconds of one to three channels, made once:
# the state loaders are fed it with bytes and fields overwritten.
_STATE_SEED = {}


def tracker_state(channels):
    if channels not in _STATE_SEED:
        tracker = HeartRateTracker()
        t = np.arange(10 * 50) / 50.0
        ppg = np.column_stack([np.sin(2 * np.pi * 1.2 * t + c) for c in range(channels)])
        acc = np.tile([0.0, 0.0, 9.81], (len(t), 1))
        for second in range(10):
            tracker.update(ppg[second * 50:(second + 1) * 50], acc[second * 50:(second + 1) * 50])
        _STATE_SEED[channels] = tracker.__getstate__()
    return dict(_STATE_SEED[channels], units=dict(_STATE_SEED[channels]["units"]))


def call_state(d):
    """The state loaders: the tracker core's bytes (overwritten, cut, as
    another kind of buffer), the tracker's fields and the analyzer's
    attributes. A loader must make an estimator or raise ValueError; the
    estimator it made must then take a batch (or raise as any would)."""
    try:
        made = load_state(d)
    except ValueError:
        return None
    except BaseException as exc:  # noqa: B902 - any other ending is the fault looked for
        raise StateFault("state loader: %r" % exc) from exc
    return made()


class StateFault(BaseException):
    """A state loader ended in something other than an estimator or a
    ValueError."""


def load_state(d):
    """An estimator loaded from a spoilt state, as a call that feeds it."""
    f = d.fdp
    kind = f.ConsumeIntInRange(0, 2)
    if kind == 2:
        state = estimator_state.analyzer_state(pulsaro.HeartRateAnalyzer())
        for _ in range(f.ConsumeIntInRange(1, 3)):
            name = d.pick(list(state) + ["extra"])
            state[name] = d.samples() if name in ("ppg_array", "peak_bpm_values") else d.number()
        analyzer = estimator_state.analyzer_from_state(state)
        return lambda: analyzer.update_hr(d.samples(), d.acc_rows())
    state = tracker_state(f.ConsumeIntInRange(1, 3))
    core = bytearray(state["core"])
    for _ in range(f.ConsumeIntInRange(0, 4)):
        at = f.ConsumeIntInRange(0, len(core) - 1)
        core[at:at + 8] = f.ConsumeBytes(f.ConsumeIntInRange(1, 8))
    if f.ConsumeBool():
        del core[f.ConsumeIntInRange(0, len(core)):]
    if kind == 0:
        made = TrackerCore.from_state(d.pick([bytes(core), core, memoryview(core), np.frombuffer(bytes(core),
                                                                                               np.uint8)]))
        return made.state
    field = d.pick(list(state))
    state[field] = d.pick([bytes(core), d.number(), d.samples(), None, dict(state["units"])])
    tracker = HeartRateTracker()
    tracker.__setstate__(state)
    return lambda: tracker.update(np.zeros((50, tracker._channels or 1)), np.tile([0.0, 0.0, 9.81], (50, 1)))


def call_one(d):
    f = d.fdp
    target = f.ConsumeIntInRange(0, 8)
    if target == 8:
        return call_state(d)
    if target >= 5:
        return call_reader(d, target)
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
                     junk._Misbehaviour._act, npy_member, structure, hostile_pickle, sensor_text, call_reader,
                     call_state):
        atheris.instrument_func(function)
    sys.stdout = open(os.devnull, "w")  # the not-worn console line, once per cycle
    sys.setrecursionlimit(400)
    atheris.Setup(sys.argv, test_one_input)
    atheris.Fuzz()


if __name__ == "__main__":
    main()
