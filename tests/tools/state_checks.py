"""Comparing estimator answers and states exactly: same types, same bits."""

import struct

import numpy as np


def same(a, b) -> bool:
    """Whether a and b are equal down to their types and the bits of every
    float (NaN equal to the same NaN, 0.0 not to -0.0), recursively through
    lists, tuples and dicts (keys in the same order)."""
    if type(a) is not type(b):
        return False
    if isinstance(a, (list, tuple)):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict):
        return list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    if isinstance(a, (float, np.floating)):
        return struct.pack("<d", float(a)) == struct.pack("<d", float(b))
    return bool(a == b)
