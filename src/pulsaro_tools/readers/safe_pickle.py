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
- ``numpy.dtype`` makes number and text types only, never Python objects,
  and of the state a pickle sets on one takes only the byte order (NumPy's
  own ``__setstate__`` would take fields and flags from the file);
- ``_codecs.encode`` only turns text into latin-1 bytes, ``bytes`` only
  makes an empty one.

Anything else is refused before it is imported, let alone called, and what
the pickle names cannot be changed by it (a state set on one is refused).

Before anything is built, one pass over the opcodes (:func:`check_opcodes`)
holds the pickle to what its bytes can pay for: an opcode that says how many
bytes follow (a byte or text string, a frame, a long integer) may claim no
more than the bytes left, and a memo slot may be no further out than the
opcodes before it (nor past :data:`MAX_MEMO`), since the unpickler sizes its
memo by the largest slot named.  After loading, the structure is walked (at
most :data:`MAX_DEPTH` levels and :data:`MAX_ITEMS` items) to put the arrays
in place of their placeholders.
"""

import importlib
import io
import math
import pickle
import pickletools
import struct
import sys
from typing import Any, BinaryIO, Callable, Dict

import numpy as np

from ..errors import RecordingError

MAX_DEPTH = 16            # levels of nested containers a recording needs, with room to spare
MAX_ITEMS = 1_000_000     # containers and scalars visited (arrays count as one)
MAX_NDIM = 8
MAX_MEMO = MAX_ITEMS      # memo slots; the unpickler allocates twice the largest one named
MAX_DIGITS = 4300         # digits of an integer written out in decimal (Python's own default bound)

# How an opcode's argument says the length of what follows it.
_COUNTED = {pickletools.TAKEN_FROM_ARGUMENT1: "<B", pickletools.TAKEN_FROM_ARGUMENT4: "<i",
            pickletools.TAKEN_FROM_ARGUMENT4U: "<I", pickletools.TAKEN_FROM_ARGUMENT8U: "<Q"}
_OPCODES = {op.code.encode("latin-1")[0]: op for op in pickletools.opcodes}
_PUT = {"PUT", "BINPUT", "LONG_BINPUT"}

_RECONSTRUCT = {("numpy.core.multiarray", "_reconstruct"), ("numpy._core.multiarray", "_reconstruct")}
_SCALAR = {("numpy.core.multiarray", "scalar"), ("numpy._core.multiarray", "scalar")}
_FROMBUFFER = {("numpy.core.numeric", "_frombuffer"), ("numpy._core.numeric", "_frombuffer")}
_LATIN1 = {"latin1", "latin-1", "latin_1", "iso-8859-1", "iso8859-1", "l1"}


class _Refused(Exception):
    """Raised inside the unpickler; becomes a RecordingError naming the file."""


class _Fixed:
    """A stand-in the pickle can name but not change: no attribute set and
    no state (a pickle may BUILD on any object it has; on a plain function
    that would set, say, its defaults for every later load)."""

    __slots__ = ()

    def __setattr__(self, name: str, value: Any) -> None:
        raise _Refused("pickle changes %s of a name it uses; refusing to load it" % name)

    def __setstate__(self, state: Any) -> None:
        raise _Refused("pickle gives a name it uses a state; refusing to load it")


class _NdarrayMarker(_Fixed):
    """What the pickle gets for ``numpy.ndarray``: good for naming the type
    to ``_reconstruct``, refused when called."""

    __slots__ = ()

    def __call__(self, *args: Any, **kwargs: Any) -> Any:
        raise _Refused("pickle calls numpy.ndarray to allocate an array without its values; "
                       "refusing to load it")


class _StandIn(_Fixed):
    """A callable the pickle gets for a name it may call."""

    __slots__ = ("_make",)
    _make: Callable[..., Any]

    def __init__(self, make: Callable[..., Any]) -> None:
        object.__setattr__(self, "_make", make)

    def __call__(self, *args: Any, **kwargs: Any) -> Any:
        return self._make(*args, **kwargs)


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


class _PendingDtype:
    """A number type as the pickle names it.  A pickle sets a dtype's state
    after making it; NumPy's own ``__setstate__`` takes fields, sizes and
    flags from anywhere (and fails without an exception on some), so the
    state is read here instead: only the plain form NumPy writes for a
    plain type, of which the byte order is applied."""

    __slots__ = ("dtype",)

    def __init__(self, dtype: np.dtype) -> None:
        self.dtype = dtype

    def __setstate__(self, state: Any) -> None:
        dtype = self.dtype
        if not (isinstance(state, tuple) and len(state) == 8 and state[0] == 3 and state[1] in ("<", ">", "|", "=")
                and all(part is None for part in state[2:5]) and all(type(n) is int for n in state[5:])
                and state[5] in (-1, dtype.itemsize) and state[6] in (-1, dtype.alignment)
                and state[7] == dtype.flags):
            raise _Refused("pickle gives the number type %s a state of another form (%.80r)" % (dtype, state))
        if state[1] in ("<", ">") and dtype.byteorder != "|":
            self.dtype = dtype.newbyteorder(state[1])


def _checked_array(shape: Any, dtype: Any, fortran: bool, raw: Any) -> np.ndarray:
    """An array from its values' bytes, which must match its claimed size."""
    if not isinstance(dtype, _PendingDtype):
        raise _Refused("pickle holds an array of %.80r, not of numbers or text" % (dtype,))
    dtype = dtype.dtype
    if (not isinstance(shape, tuple) or len(shape) > MAX_NDIM
            or not all(type(d) is int and 0 <= d <= sys.maxsize for d in shape)):
        raise _Refused("pickle holds an array of shape %.100r" % (shape,))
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


def _dtype(name: Any, align: Any = False, copy: Any = True) -> _PendingDtype:
    if not isinstance(name, str):
        raise _Refused("pickle names a number type by a %s" % type(name).__name__)
    try:
        dtype = np.dtype(name)
    except TypeError as exc:
        raise _Refused("pickle names an unknown number type %r (%s)" % (name, exc)) from None
    return _plain_dtype(dtype)


def _dtype_class(cls: Any) -> Callable[..., _PendingDtype]:
    """A NumPy 2 dtype class, whose instances are number types."""
    return lambda *args: _plain_dtype(cls(*args))


def _plain_dtype(dtype: Any) -> _PendingDtype:
    if not isinstance(dtype, np.dtype) or not _plain(dtype):
        raise _Refused("pickle holds values of type %s, not numbers or text" % (dtype,))
    return _PendingDtype(dtype)


def _plain(dtype: np.dtype) -> bool:
    """Booleans, numbers or fixed-width text of at least one byte, without
    fields or sub-arrays (which a dtype's state could give it)."""
    return (not dtype.hasobject and dtype.kind in "biufcUS" and dtype.fields is None
            and dtype.subdtype is None and dtype.itemsize > 0)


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


_DTYPE, _RECONSTRUCT_STANDIN, _SCALAR_STANDIN, _FROMBUFFER_STANDIN, _ENCODE, _BYTES = (
    _StandIn(make) for make in (_dtype, _reconstruct, _scalar, _frombuffer, _encode, _bytes))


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
            return _DTYPE
        if key in _RECONSTRUCT:
            return _RECONSTRUCT_STANDIN
        if key in _SCALAR:
            return _SCALAR_STANDIN
        if key in _FROMBUFFER:
            return _FROMBUFFER_STANDIN
        if key == ("_codecs", "encode"):
            return _ENCODE
        if key in (("__builtin__", "bytes"), ("builtins", "bytes")):
            return _BYTES
        if module == "numpy.dtypes" and name.endswith("DType") and name != "ObjectDType":
            return _StandIn(_dtype_class(_resolve(module, name)))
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
        if isinstance(value, _PendingDtype):
            raise RecordingError(source, "pickle holds a number type (%s) on its own; refusing to load it"
                                 % value.dtype)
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
                settled = walk(key, depth + 1)
                if not _hashable(settled):
                    raise RecordingError(source, "pickle holds a dict key that cannot be a key (%s); "
                                         "refusing to load it" % _kind(settled))
                out[settled] = walk(item, depth + 1)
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


def _kind(value: Any) -> str:
    if isinstance(value, np.ndarray):
        return "an array"
    if isinstance(value, tuple):
        return "a tuple holding %s" % next(_kind(item) for item in value if not _hashable(item))
    return "a %s" % type(value).__name__


def _hashable(value: Any) -> bool:
    try:
        hash(value)
    except TypeError:
        return False
    return True


def check_opcodes(data: bytes, source: str) -> None:
    """One pass over the pickle's opcodes, up to its STOP, before any is run.

    Every argument that states its own length must fit in the bytes that
    follow it (a frame's too), every memo slot stored must lie within the
    number of opcodes before it and :data:`MAX_MEMO`, and a decimal integer
    may have at most :data:`MAX_DIGITS` digits.  Nothing is copied: lengths
    are read and stepped over.

    Parameters
    ----------
    data : bytes
        The pickle.
    source : str
        The file, as named in errors.

    Raises
    ------
    RecordingError
        For an unknown opcode, an argument cut short or claiming more bytes
        than are left, a memo slot out of bounds, or no STOP.

    Examples
    --------
    >>> check_opcodes(pickle.dumps([1.0, "two"], protocol=4), "S1.pkl")
    >>> check_opcodes(b"\\x80\\x02]r\\x00\\x00\\x00\\x08.", "S1.pkl")
    Traceback (most recent call last):
    ...
    pulsaro_tools.errors.RecordingError: S1.pkl: pickle stores memo slot 134217728 after only 2 opcodes; refusing to load it
    >>> check_opcodes(b"\\x80\\x04\\x8e" + (1 << 30).to_bytes(8, "little") + b".", "S1.pkl")
    Traceback (most recent call last):
    ...
    pulsaro_tools.errors.RecordingError: S1.pkl: pickle's BINBYTES8 at byte 2 claims 1073741824 bytes, more than the 1 left; refusing to load it
    """
    view = memoryview(data)
    at, count, size = 0, 0, len(data)
    while at < size:
        op = _OPCODES.get(view[at])
        if op is None:
            raise RecordingError(source, "not a readable pickle (unknown opcode 0x%02x at byte %d)" % (view[at], at))
        start, at = at, at + 1
        arg = op.arg
        if arg is not None and arg.n in _COUNTED:
            form = _COUNTED[arg.n]
            width = struct.calcsize(form)
            if at + width > size:
                break
            (claimed,) = struct.unpack_from(form, view, at)
            at += width
            if claimed < 0:
                raise RecordingError(source, "not a readable pickle (its %s at byte %d claims %d bytes)"
                                     % (op.name, start, claimed))
            if claimed > size - at:
                raise RecordingError(source, "pickle's %s at byte %d claims %d bytes, more than the %d left; "
                                     "refusing to load it" % (op.name, start, claimed, size - at))
            at += claimed
        elif arg is not None and arg.n == pickletools.UP_TO_NEWLINE:
            lines = 2 if arg.name == "stringnl_noescape_pair" else 1
            end = at
            for _ in range(lines):
                end = data.find(b"\n", end) + 1
                if end == 0:
                    raise RecordingError(source, "not a readable pickle (its %s at byte %d is cut short)"
                                         % (op.name, start))
            line = bytes(view[at:end - 1]) if arg.name.startswith("decimalnl") else b""
            if len(line) > MAX_DIGITS:
                raise RecordingError(source, "pickle's %s at byte %d has %d digits, more than %d; refusing to "
                                     "load it" % (op.name, start, len(line), MAX_DIGITS))
            if op.name == "PUT":
                _check_slot(source, line, count, decimal=True)
            at = end
        elif arg is not None:
            if at + arg.n > size:
                break
            if op.name in _PUT:
                _check_slot(source, bytes(view[at:at + arg.n]), count, decimal=False)
            elif op.name == "FRAME":
                (claimed,) = struct.unpack_from("<Q", view, at)
                if claimed > size - at - arg.n:
                    raise RecordingError(source, "pickle's FRAME at byte %d claims %d bytes, more than the %d "
                                         "left; refusing to load it" % (start, claimed, size - at - arg.n))
            at += arg.n
        if op.name == "STOP":
            return
        count += 1
    raise RecordingError(source, "not a readable pickle (it ends at byte %d without its STOP)" % size)


def _check_slot(source: str, raw: bytes, before: int, decimal: bool) -> None:
    """A memo slot (PUT's decimal line, or BINPUT's or LONG_BINPUT's
    little-endian bytes) within the opcodes before it and MAX_MEMO."""
    try:
        slot = int(raw) if decimal else int.from_bytes(raw, "little")
    except ValueError:
        raise RecordingError(source, "not a readable pickle (memo slot %r)" % raw[:40]) from None
    if not 0 <= slot <= min(before, MAX_MEMO):
        raise RecordingError(source, "pickle stores memo slot %d after only %d opcodes; refusing to load it"
                             % (slot, before))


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
    check_opcodes(data, source)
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

