"""Loading pickles that may come from anywhere.

Unpickling can call any function the pickle names, so a downloaded subject
file could run code, or ask for gigabytes, just by being opened.
:func:`load_arrays` lets a pickle build only what a recording holds: arrays
of plain numbers (or text) whose values travel in the pickle itself, dicts,
lists, tuples, strings and numbers.  The names NumPy's own pickles use are
answered with stand-ins, not with NumPy's functions:

- ``numpy.ndarray`` is only a marker for ``_reconstruct``; calling it (the
  way to ask for an array of any shape without sending its values) is refused;
- ``_reconstruct`` makes an empty placeholder whose state, when the pickle
  sets it, must hold exactly the bytes its shape and number type claim;
- ``numpy.dtype`` makes number and text types only, never Python objects;
- ``_codecs.encode`` only turns text into latin-1 bytes, ``bytes`` only
  makes an empty one.

Anything else is refused before it is imported, let alone called.  After
loading, the structure is walked (at most :data:`MAX_DEPTH` levels and
:data:`MAX_ITEMS` items) to put the arrays in place of their placeholders.
"""

import importlib
import io
import math
import pickle
from typing import Any, BinaryIO, Dict

import numpy as np

from ..errors import RecordingError

MAX_DEPTH = 16            # levels of nested containers a recording needs, with room to spare
MAX_ITEMS = 1_000_000     # containers and scalars visited (arrays count as one)
MAX_NDIM = 8

_RECONSTRUCT = {("numpy.core.multiarray", "_reconstruct"), ("numpy._core.multiarray", "_reconstruct")}
_SCALAR = {("numpy.core.multiarray", "scalar"), ("numpy._core.multiarray", "scalar")}
_FROMBUFFER = {("numpy.core.numeric", "_frombuffer"), ("numpy._core.numeric", "_frombuffer")}
_LATIN1 = {"latin1", "latin-1", "latin_1", "iso-8859-1", "iso8859-1", "l1"}


class _Refused(Exception):
    """Raised inside the unpickler; becomes a RecordingError naming the file."""


class _NdarrayMarker:
    """What the pickle gets for ``numpy.ndarray``: good for naming the type
    to ``_reconstruct``, refused when called."""

    def __call__(self, *args: Any, **kwargs: Any) -> Any:
        raise _Refused("pickle calls numpy.ndarray to allocate an array without its values; "
                       "refusing to load it")


_NDARRAY = _NdarrayMarker()


class _PendingArray:
    """An array whose shape, type and bytes arrive with ``__setstate__``."""

    def __init__(self) -> None:
        self.array: Any = None

    def __setstate__(self, state: Any) -> None:
        if not isinstance(state, tuple) or len(state) not in (4, 5):
            raise _Refused("pickle gives an array a state of an unknown form")
        if len(state) == 5:
            state = state[1:]
        shape, dtype, fortran, raw = state
        self.array = _checked_array(shape, dtype, bool(fortran), raw)


def _checked_array(shape: Any, dtype: Any, fortran: bool, raw: Any) -> np.ndarray:
    """An array from its values' bytes, which must match its claimed size."""
    if not isinstance(dtype, np.dtype) or dtype.hasobject or dtype.kind not in "biufcUS":
        raise _Refused("pickle holds an array of %s, not of numbers or text" % (dtype,))
    if (not isinstance(shape, tuple) or len(shape) > MAX_NDIM
            or not all(isinstance(d, int) and d >= 0 for d in shape)):
        raise _Refused("pickle holds an array of shape %r" % (shape,))
    if isinstance(raw, str):
        raw = raw.encode("latin-1")     # a Python 2 byte string, read one byte per character
    if not isinstance(raw, (bytes, bytearray)):
        raise _Refused("pickle holds an array whose values are a %s, not bytes" % type(raw).__name__)
    wanted = math.prod(shape) * dtype.itemsize
    if wanted != len(raw):
        raise _Refused("pickle holds an array claiming %d values (shape %s) in %d bytes"
                       % (math.prod(shape), shape, len(raw)))
    array = np.frombuffer(bytes(raw), dtype=dtype).reshape(shape, order="F" if fortran else "C")
    return array.copy(order="K")


def _reconstruct(subtype: Any, shape: Any, dtype: Any) -> _PendingArray:
    if subtype is not _NDARRAY:
        raise _Refused("pickle rebuilds an array of another type; refusing to load it")
    return _PendingArray()


def _dtype(name: Any, align: Any = False, copy: Any = True) -> np.dtype:
    if not isinstance(name, str):
        raise _Refused("pickle names a number type by a %s" % type(name).__name__)
    try:
        dtype = np.dtype(name)
    except TypeError as exc:
        raise _Refused("pickle names an unknown number type %r (%s)" % (name, exc)) from None
    if dtype.hasobject or dtype.kind not in "biufcUS":
        raise _Refused("pickle holds values of type %s, not numbers or text" % dtype)
    return dtype


def _scalar(dtype: Any, raw: Any = None) -> Any:
    return _checked_array((), dtype, False, raw)[()]


def _frombuffer(buffer: Any, dtype: Any, shape: Any, order: Any) -> np.ndarray:
    raw = bytes(memoryview(buffer)) if not isinstance(buffer, (bytes, bytearray, str)) else buffer
    return _checked_array(tuple(shape), dtype, order == "F", raw)


def _encode(text: Any, encoding: Any = "utf-8") -> bytes:
    if not isinstance(text, str) or str(encoding).lower() not in _LATIN1:
        raise _Refused("pickle encodes text as %r; only latin-1 bytes are read" % (encoding,))
    try:
        return text.encode("latin-1")
    except UnicodeEncodeError as exc:
        raise _Refused("pickle's byte string is not latin-1 (%s)" % exc) from None


def _bytes(*args: Any) -> bytes:
    """``bytes()``: how protocols 0 and 1 write an empty byte string."""
    if args:
        raise _Refused("pickle calls bytes with arguments; refusing to load it")
    return b""


class ArrayUnpickler(pickle.Unpickler):
    """An unpickler that answers only the names NumPy arrays are made of.

    Any other global the pickle names is refused before it is looked up, so
    loading never runs code the file asks for.  The arrays come back as
    placeholders; :func:`load_arrays` replaces them and bounds the result.

    Parameters
    ----------
    file : binary file object
        The pickle's stream.
    source : str
        The file, as named in errors.

    Raises
    ------
    RecordingError
        From ``load()``, for a global that is not part of an array or plain
        container, naming ``source``.

    Examples
    --------
    >>> import io, os, pickle
    >>> ArrayUnpickler(io.BytesIO(pickle.dumps(os.getcwd)), "s1.pkl").load()  # doctest: +ELLIPSIS
    Traceback (most recent call last):
        ...
    pulsaro_tools.errors.RecordingError: s1.pkl: pickle holds ....getcwd, which is not an array or plain container; refusing to load it
    >>> import numpy as np
    >>> load_arrays(pickle.dumps({"bvp": np.arange(3.0)}), "s1.pkl")
    {'bvp': array([0., 1., 2.])}
    """

    def __init__(self, file: BinaryIO, source: str) -> None:
        # latin-1 turns Python 2 byte strings (array buffers among them) into
        # str one byte per character, which the array stand-in reads back.
        super().__init__(file, encoding="latin1")
        self.source = source

    def find_class(self, module: str, name: str) -> Any:
        key = (module, name)
        if key == ("numpy", "ndarray"):
            return _NDARRAY
        if key == ("numpy", "dtype"):
            return _dtype
        if key in _RECONSTRUCT:
            return _reconstruct
        if key in _SCALAR:
            return _scalar
        if key in _FROMBUFFER:
            return _frombuffer
        if key == ("_codecs", "encode"):
            return _encode
        if key in (("__builtin__", "bytes"), ("builtins", "bytes")):
            return _bytes
        if module == "numpy.dtypes" and name.endswith("DType") and name != "ObjectDType":
            return _resolve(module, name)
        raise RecordingError(self.source, "pickle holds %s.%s, which is not an array or plain "
                             "container; refusing to load it" % (module, name))


def _resolve(module: str, name: str) -> Any:
    """The named object (a NumPy 2 dtype class)."""
    return getattr(importlib.import_module(module), name)


def _settle(source: str, root: Any) -> Any:
    """``root`` with every placeholder replaced by its array; only plain
    values allowed, within the depth and item bounds."""
    plain = (str, bytes, int, float, complex, bool, type(None), np.ndarray, np.generic)
    seen: Dict[int, Any] = {}          # shared sub-structures are settled once
    count = [0]

    def walk(value: Any, depth: int) -> Any:
        count[0] += 1
        if count[0] > MAX_ITEMS:
            raise RecordingError(source, "pickle holds more than %d items; refusing to load it" % MAX_ITEMS)
        if isinstance(value, _PendingArray):
            if value.array is None:
                raise RecordingError(source, "pickle holds an array without values")
            return value.array
        if isinstance(value, plain):
            return value
        if depth >= MAX_DEPTH:
            raise RecordingError(source, "pickle nests containers more than %d deep; refusing to load it"
                                 % MAX_DEPTH)
        if id(value) in seen:
            return seen[id(value)]
        if isinstance(value, dict):
            out: Any = {}
            seen[id(value)] = out
            for key, item in value.items():
                out[walk(key, depth + 1)] = walk(item, depth + 1)
        elif isinstance(value, list):
            out = []
            seen[id(value)] = out
            out.extend(walk(item, depth + 1) for item in value)
        elif isinstance(value, tuple):
            out = tuple(walk(item, depth + 1) for item in value)
            seen[id(value)] = out
        else:
            raise RecordingError(source, "pickle holds a %s; refusing to load it" % type(value).__name__)
        return out

    return walk(root, 0)


def load_arrays(data: bytes, source: str) -> Any:
    """Unpickle ``data`` allowing only arrays and plain containers.

    Parameters
    ----------
    data : bytes
        The pickle.
    source : str
        The file, as named in errors.

    Returns
    -------
    object
        The unpickled structure: dicts, lists, tuples, strings, numbers and
        ``numpy.ndarray`` of numbers or text.

    Raises
    ------
    RecordingError
        For a refused name or call, an array whose bytes do not match its
        claimed shape, too deep or too large a structure, or a damaged
        pickle, naming ``source``.

    Examples
    --------
    >>> load_arrays(pickle.dumps({"BVP": np.arange(3.0)}), "S1.pkl")["BVP"]
    array([0., 1., 2.])
    """
    try:
        loaded = ArrayUnpickler(io.BytesIO(data), source).load()
    except RecordingError:
        raise
    except _Refused as exc:
        raise RecordingError(source, str(exc)) from None
    except (pickle.UnpicklingError, EOFError, ValueError, TypeError, AttributeError, IndexError, KeyError,
            ImportError, UnicodeDecodeError, OverflowError, MemoryError, RecursionError,
            LookupError) as exc:
        raise RecordingError(source, "not a readable pickle (%s)" % (_short(exc),)) from None
    return _settle(source, loaded)


def _short(exc: BaseException) -> str:
    text = str(exc) or type(exc).__name__
    return text if len(text) < 160 else text[:157] + "..."

