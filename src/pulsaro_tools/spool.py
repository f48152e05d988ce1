"""Arrays too long to hold in memory, kept in a temporary file on disk.

A month of samples at 64 Hz is gigabytes of float64; a reader that meets
such a file parses it in bounded chunks of rows and appends each chunk to a
:class:`Spool`, which gives back a read-only memory map of the whole.  The
file is unlinked as soon as it is mapped, so nothing is left on disk however
the process ends.  Whoever reads the map reads it in slices and hands each
slice back with :func:`release` once done, so the pages read do not pile up
in the process's resident memory.
"""

import mmap
import tempfile
import weakref
from typing import Optional, Tuple

import numpy as np


# each map's start address, for release() to find a slice's place in it
_ORIGINS: "weakref.WeakKeyDictionary[mmap.mmap, int]" = weakref.WeakKeyDictionary()


class Spool:
    """An append-only float64 table of ``width`` columns in a temporary file.

    Parameters
    ----------
    width : int
        Columns per row (1 for a single channel).
    folder : str, optional
        Where the temporary file goes; None: the system's temporary folder.

    Examples
    --------
    >>> spool = Spool(3)
    >>> spool.append(np.arange(6.0).reshape(2, 3))
    >>> spool.append(np.ones((1, 3)))
    >>> table = spool.finish()
    >>> table.shape, table[2].tolist()
    ((3, 3), [1.0, 1.0, 1.0])
    """

    def __init__(self, width: int, folder: Optional[str] = None) -> None:
        self.width = int(width)
        self.rows = 0
        self._file = tempfile.TemporaryFile(dir=folder, prefix="pulsaro-spool-")

    def append(self, block: np.ndarray) -> None:
        """Add rows (shape (k, width), or (k,) when width is 1) at the end."""
        block = np.ascontiguousarray(block, dtype=np.float64).reshape(-1, self.width)
        self._file.write(block.tobytes())
        self.rows += len(block)

    def finish(self) -> np.ndarray:
        """The rows written, as a read-only array of shape (rows, width).

        The array maps the file; the file itself is closed here and goes with
        the last reference to the array.  An empty spool gives an empty array.
        """
        self._file.flush()
        try:
            if self.rows == 0:
                return np.zeros((0, self.width))
            mapped = mmap.mmap(self._file.fileno(), self.rows * self.width * 8, access=mmap.ACCESS_READ)
            table: np.ndarray = np.frombuffer(mapped, dtype=np.float64).reshape(self.rows, self.width)
            _ORIGINS[mapped] = table.__array_interface__["data"][0]
            return table
        finally:
            self._file.close()


def _mapping(array: np.ndarray) -> Optional[Tuple[mmap.mmap, int]]:
    """The memory map under ``array`` and the array's byte offset in it, if any."""
    base: object = array
    while isinstance(base, np.ndarray) and base.base is not None:
        base = base.base
    if isinstance(base, memoryview):
        base = base.obj
    if not isinstance(base, mmap.mmap) or base not in _ORIGINS:
        return None
    return base, array.__array_interface__["data"][0] - _ORIGINS[base]


def release(array: np.ndarray, start: int, stop: int) -> None:
    """Let the system drop rows ``start:stop`` of a spooled array from memory.

    For an array that is no memory map (an ordinary array) this does nothing.
    The rows stay readable: a later read brings them back from the file.

    Examples
    --------
    >>> spool = Spool(1)
    >>> spool.append(np.arange(100000.0))
    >>> table = spool.finish()
    >>> release(table, 0, 50000)
    >>> float(table[49999, 0])
    49999.0
    >>> release(np.zeros(10), 0, 5)   # an ordinary array: nothing to do
    """
    found = _mapping(array)
    if found is None or stop <= start or not hasattr(mmap, "MADV_DONTNEED"):
        return
    mapped, offset = found
    row = array.strides[0] if array.ndim else array.itemsize
    lo = offset + start * row
    hi = offset + stop * row
    page = mmap.PAGESIZE
    lo = -(-lo // page) * page           # whole pages inside the rows only
    hi = hi // page * page
    if hi > lo:
        mapped.madvise(mmap.MADV_DONTNEED, lo, hi - lo)
