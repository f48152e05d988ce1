"""Hostile arguments for the junk-call and thread tests and for the
public-method fuzzer (fuzz/api_fuzz.py): the misbehaving values, and a table
of factories, each making a fresh value, so that values which change things
mid-call start from the same state in every case."""

import math
from fractions import Fraction

import numpy as np

import pulsaro

# The analyzer a call is running on, for values that change its attributes
# mid-call; set by the caller before each call.
current = {"analyzer": None}


class _Misbehaviour:
    """What a hostile value does whenever the module touches it, as `mode`
    says: "raise", "wrong" (wrong result types), "clear" or "grow" (the list
    `home` that holds it), "state" (the running analyzer's attributes),
    "namespace" (the module's np, math and PeakDetector), "delete" (np and
    PeakDetector gone), "lie" (an impostor's length and items)."""

    def _act(self, name):
        if self.mode == "raise":
            raise ArithmeticError("misbehaving " + name)
        if self.mode == "clear" and self.home is not None:
            self.home.clear()
        elif self.mode == "grow" and self.home is not None:
            self.home.extend([2.0] * 7)
        elif self.mode == "state" and current["analyzer"] is not None:
            analyzer = current["analyzer"]
            analyzer.ppg_array = "not a list"
            analyzer.peak_bpm_values = None
            analyzer.result_hr = "fast"
        elif self.mode == "namespace":
            namespace = vars(pulsaro)
            namespace["np"] = math
            namespace.pop("PeakDetector", None)
            namespace["math"] = None
        elif self.mode == "delete":
            namespace = vars(pulsaro)
            namespace.pop("np", None)
            namespace.pop("PeakDetector", None)

    def _value(self):
        raise NotImplementedError

    def _binary(self, *other):
        self._act("arithmetic")
        return "wrong" if self.mode == "wrong" else float(self)

    __add__ = __radd__ = __sub__ = __rsub__ = __mul__ = __rmul__ = _binary
    __truediv__ = __rtruediv__ = __pow__ = __rpow__ = __neg__ = __abs__ = _binary

    def _compare(self, other):
        self._act("comparison")
        return NotImplemented if self.mode == "wrong" else True

    __lt__ = __le__ = __gt__ = __ge__ = __eq__ = __ne__ = _compare

    def __float__(self):
        self._act("__float__")
        return "wrong" if self.mode == "wrong" else self._value()

    def __index__(self):
        self._act("__index__")
        return 2.5 if self.mode == "wrong" else 2

    def __round__(self, *digits):
        self._act("__round__")
        return "wrong" if self.mode == "wrong" else 1.0

    def __bool__(self):
        self._act("__bool__")
        return True


class Misbehaving(_Misbehaviour, float):
    """A float whose protocol methods misbehave as `mode` says."""

    def __new__(cls, mode, value=1.0, home=None):
        self = super().__new__(cls, value)
        self.mode = mode
        self.home = home
        return self

    def _value(self):
        return float.__float__(self)

    __hash__ = float.__hash__


class Impostor(_Misbehaviour):
    """Not a number at all, but an object that answers to float(), int(),
    len(), indexing and iteration, misbehaving as `mode` says."""

    def __init__(self, mode, value=1.0, home=None):
        self.mode = mode
        self.value = value
        self.home = home

    def _value(self):
        return float(self.value)

    def __int__(self):
        return self.__index__()

    def __len__(self):
        self._act("__len__")
        return -1 if self.mode == "lie" else 3

    def __getitem__(self, index):
        self._act("__getitem__")
        if self.mode == "lie":
            raise IndexError(index)
        return self.value

    def __iter__(self):
        self._act("__iter__")
        return 5 if self.mode == "wrong" else iter([self.value] * 3)

    __hash__ = object.__hash__


# The modes a value anywhere may take, and those that change the list
# holding the value.
MODES = ("raise", "wrong", "lie", "state", "namespace", "delete")
LIST_MODES = ("clear", "grow")


class BadSequence:
    """A batch whose __len__, __getitem__ or __iter__ raises or lies."""

    def __init__(self, mode, items):
        self.mode = mode
        self.items = list(items)

    def __len__(self):
        if self.mode == "len raises":
            raise RuntimeError("no length")
        if self.mode == "len lies":
            return len(self.items) + 40
        if self.mode == "len wrong type":
            return "many"
        return len(self.items)

    def __getitem__(self, index):
        if self.mode == "getitem raises":
            raise LookupError(index)
        return self.items[index]

    def __iter__(self):
        if self.mode == "iter raises":
            raise RuntimeError("no iteration")
        if self.mode == "iter wrong type":
            return 7
        return iter(self.items)


def holding(mode, count=100):
    """A list of count floats whose middle item misbehaves on its own list."""
    values = [float(i % 9) for i in range(count)]
    values[count // 2] = Misbehaving(mode, 4.0, values)
    return values


def numpy_scalars():
    return {
        "float16": lambda: np.float16(1.5), "float32": lambda: np.float32(-2.25),
        "float64 nan": lambda: np.float64("nan"), "uint64 max": lambda: np.uint64(2**64 - 1),
        "int8": lambda: np.int8(-128), "complex128": lambda: np.complex128(1 + 2j),
        "object scalar": lambda: np.array(3.0, dtype=object)[()], "bool_": lambda: np.bool_(True),
    }


def arrays():
    base = np.linspace(-5.0, 95.0, 100)
    read_only = base.copy()
    read_only.flags.writeable = False
    return {
        "0-D array": lambda: np.array(7.0), "2-D array": lambda: base.reshape(10, 10).copy(),
        "non-contiguous": lambda: np.repeat(base, 2)[::2], "read-only": lambda: read_only,
        "byte-swapped": lambda: base.astype(">f8"), "object array": lambda: base.astype(object),
        "float16 array": lambda: base.astype(np.float16), "uint64 array": lambda: base.astype(np.uint64),
        "complex array": lambda: base.astype(complex), "empty array": lambda: np.array([]),
    }


# Values for every argument position: numbers, containers and misbehaving objects.
JUNK = {
    "int 2**63": lambda: 2**63, "int -2**63-1": lambda: -2**63 - 1, "int 2**200": lambda: 2**200,
    "nan": lambda: math.nan, "inf": lambda: math.inf, "-inf": lambda: -math.inf,
    "True": lambda: True, "False": lambda: False, "zero": lambda: 0, "negative": lambda: -7,
    "fraction": lambda: Fraction(1, 3), "complex": lambda: 1j,
    **numpy_scalars(),
    "empty list": lambda: [], "one element": lambda: [5.0], "two elements": lambda: [5.0, 1.0],
    "ragged rows": lambda: [[1.0, 2.0, 3.0], [1.0], [], [1.0, 2.0, 3.0, 4.0]],
    "nested rows": lambda: [[[1.0, 2.0, 3.0]] * 3] * 60,
    "int rows past 2**63": lambda: [[2**63, -2**64, 2**70]] * 60,
    "nan rows": lambda: [[math.nan, math.inf, -math.inf]] * 60,
    "100 ints past 2**63": lambda: [2**63 + i for i in range(100)],
    "100 mixed numbers": lambda: [i if i % 3 else float(i) / 3 for i in range(100)],
    "100 nan and inf": lambda: [math.nan if i % 2 else math.inf for i in range(100)],
    **arrays(),
    "string": lambda: "0123456789" * 10, "bytes": lambda: b"\x00" * 100, "None": lambda: None,
    "dict": lambda: {i: float(i) for i in range(100)}, "set": lambda: set(range(100)),
    "generator": lambda: (float(i) for i in range(100)),
    "object": lambda: object(),
    **{f"sequence: {mode}": (lambda mode=mode: BadSequence(mode, [float(i % 7) for i in range(100)]))
       for mode in ("len raises", "len lies", "len wrong type", "getitem raises", "iter raises",
                    "iter wrong type")},
    **{f"number: {mode}": (lambda mode=mode: Misbehaving(mode, 3.0))
       for mode in ("raise", "wrong", "state", "namespace")},
    **{f"list holding: {mode}": (lambda mode=mode: holding(mode))
       for mode in ("raise", "wrong", "clear", "grow", "state", "namespace")},
}
