"""Accelerometer units: names users may give, conversion to m/s^2, and the
check that a recording's resting level fits the units it is said to be in.

The analyzer's movement thresholds are in m/s^2, so every reader's
accelerometer rows pass through :func:`to_mps2` once, on the way in.
"""

import math
import re
from typing import Optional, Tuple

import numpy as np

from .errors import RecordingError
from .recording import ACC_UNITS, counts_per_g
from .spool import release

STANDARD_GRAVITY = 9.80665   # m/s^2 per g

# m/s^2 per unit of each known name.
_FACTOR = {
    "m/s2": 1.0,
    "g": STANDARD_GRAVITY,
    "counts64": STANDARD_GRAVITY / 64.0,
    "mg": STANDARD_GRAVITY / 1000.0,
}

# Spellings accepted for each unit (compared after lower-casing and removing
# spaces), so "--acc-units G" or "--acc-units m/s^2" mean what they say.
_ALIASES = {
    "m/s2": "m/s2", "m/s^2": "m/s2", "m/s²": "m/s2", "ms2": "m/s2", "ms-2": "m/s2",
    "m*s^-2": "m/s2", "m/(s^2)": "m/s2", "m/(s²)": "m/s2", "m/s/s": "m/s2", "mps2": "m/s2", "si": "m/s2",
    "g": "g", "gravity": "g",
    "counts64": "counts64", "counts": "counts64", "1/64g": "counts64", "g/64": "counts64",
    "count64": "counts64", "raw64": "counts64",
    "mg": "mg", "millig": "mg", "milli-g": "mg",
}

# Counts per g: "4096/g", "4096counts/g", "counts/4096g", "1/4096g" (64 per g is counts64).
_PER_G = re.compile(r"^(?:(\d+)(?:counts?)?/g|(?:counts?|1)/(\d+)g)$")

# At most this many rows, in runs spread evenly over a longer recording, give
# its resting level (a typical value: every row is not needed to tell the units).
LEVEL_ROWS = 1 << 20

# The option users set to correct the units, named in every warning.
UNITS_OPTION = "--acc-units"
AUTO = "auto"                # the units read from the resting level

# A resting level counts as "fitting" a unit when it is within this factor of
# one standard gravity in that unit; a stated unit is doubted only when the
# level is more than _DOUBT away from it and within _FIT of another unit.
_FIT = 1.5
_DOUBT = 2.0


def parse_units(name: str, source: str = "--acc-units") -> str:
    """The canonical name (one of ``ACC_UNITS``) for a user's spelling.

    The comparison ignores case and spaces ("G", "1/64 g", "M/S^2");
    ``"auto"`` (read the units from the resting level) comes back as itself.

    Parameters
    ----------
    name : str
        The user's spelling of the units.
    source : str
        The option or file the name came from, named in the error.

    Returns
    -------
    str
        One of ``ACC_UNITS``, or ``"auto"``.

    Raises
    ------
    RecordingError
        For a name that is no known unit, naming ``source``.

    Examples
    --------
    >>> parse_units("M/S^2"), parse_units("1/64 g"), parse_units("Auto"), parse_units("4096 counts/g")
    ('m/s2', 'counts64', 'auto', '4096/g')
    >>> parse_units("furlongs")
    Traceback (most recent call last):
        ...
    pulsaro_tools.errors.RecordingError: --acc-units: unknown accelerometer units 'furlongs' (known: m/s2, g, counts64, mg, N/g)
    """
    key = str(name).strip().replace(" ", "").lower()
    if key == AUTO:
        return AUTO
    canonical = _ALIASES.get(key)
    if canonical is None:
        per_g = _PER_G.match(key)
        count = (per_g.group(1) or per_g.group(2)).lstrip("0") if per_g else ""
        if counts_per_g(count + "/g") is not None:
            return "counts64" if count == "64" else count + "/g"
        raise RecordingError(source, "unknown accelerometer units %r (known: %s, N/g)"
                             % (name, ", ".join(ACC_UNITS)))
    return canonical


def to_mps2(acc: np.ndarray, units: str) -> np.ndarray:
    """``acc`` converted to m/s^2 as a new float64 array.

    Parameters
    ----------
    acc : array_like, shape (n, 3)
        Accelerometer rows in ``units``.
    units : str
        One of ``ACC_UNITS`` (not ``"auto"``).

    Returns
    -------
    ndarray, shape (n, 3)
        float64, in m/s^2 (one g is 9.80665 m/s^2); never ``acc`` itself.

    Raises
    ------
    KeyError
        For units that are none of ``ACC_UNITS``.

    Examples
    --------
    >>> to_mps2([[0, 0, 64]], "counts64").tolist(), to_mps2([[0, 0, 1000]], "mg").tolist()
    ([[0.0, 0.0, 9.80665]], [[0.0, 0.0, 9.80665]])
    """
    scale = _factor(units)
    out = np.asarray(acc, dtype=np.float64)
    if scale == 1.0:
        return out.copy()
    return out * scale


def _factor(units: str) -> float:
    """m/s^2 per unit of one of ``ACC_UNITS`` or of counts per g (``4096/g``)."""
    per_g = counts_per_g(units)
    if per_g is not None:
        return STANDARD_GRAVITY / per_g
    return _FACTOR[units]


def resting_level(acc: np.ndarray) -> float:
    """Median magnitude of the accelerometer rows, in the rows' own units.

    The median, not the mean, so motion stretches and spikes do not move it;
    rows that are exactly zero (a sensor that was off) are left out.

    Parameters
    ----------
    acc : array_like, shape (n, 3)
        Accelerometer rows [x, y, z], in any units.

    Returns
    -------
    float
        The median magnitude; NaN without a non-zero row.

    Examples
    --------
    >>> resting_level([[0, 0, 1.0], [0, 0, 0], [0, 3, 4.0], [0, 0, 1.0]])
    1.0
    >>> resting_level([[0, 0, 0]])
    nan
    """
    acc = np.asarray(acc, dtype=np.float64)
    if acc.size == 0:
        return float("nan")
    magnitude = np.sqrt(np.einsum("ij,ij->i", acc, acc))
    magnitude = magnitude[magnitude > 0.0]
    if magnitude.size == 0:
        return float("nan")
    return float(np.median(magnitude))


def typical_resting_level(acc: np.ndarray) -> float:
    """:func:`resting_level` of every row, or of at most :data:`LEVEL_ROWS`
    rows taken in 64 runs evenly spread over a longer recording, with no
    full-length temporary; a spooled array's pages are handed back as each
    run is read.

    Parameters
    ----------
    acc : ndarray, shape (n, 3)
        Accelerometer rows, in any units (an ordinary array or a memory map).

    Returns
    -------
    float
        The median magnitude of the rows taken; NaN without a non-zero row.

    Examples
    --------
    >>> typical_resting_level(np.tile([0.0, 0.0, 9.8], (10, 1)))
    9.8
    """
    rows = len(acc)
    if rows <= LEVEL_ROWS:
        return resting_level(acc)
    acc = np.asarray(acc)
    run = LEVEL_ROWS // 64
    taken = []
    for start in np.linspace(0, rows - run, 64).astype(np.int64):
        taken.append(np.array(acc[start:start + run], dtype=np.float64))
        release(acc, int(start), int(start) + run)
    return resting_level(np.concatenate(taken))


def likely_units(level: float) -> Optional[str]:
    """The unit in which ``level`` (a resting magnitude) is about one g, if any.

    Parameters
    ----------
    level : float
        A resting magnitude (see :func:`resting_level`), in unknown units.

    Returns
    -------
    str or None
        One of ``ACC_UNITS`` when ``level`` is within a factor of 1.5 of one g
        in it; None when no unit fits (or ``level`` is not a positive number).

    Examples
    --------
    >>> likely_units(9.8), likely_units(1.02), likely_units(64.0), likely_units(990.0)
    ('m/s2', 'g', 'counts64', 'mg')
    >>> likely_units(300.0) is None
    True
    """
    if not math.isfinite(level) or level <= 0.0:
        return None
    best = min(ACC_UNITS, key=lambda u: abs(math.log(level * _FACTOR[u] / STANDARD_GRAVITY)))
    if abs(math.log(level * _FACTOR[best] / STANDARD_GRAVITY)) <= math.log(_FIT):
        return best
    return None


def units_warning(acc: np.ndarray, units: str, source: str) -> Optional[str]:
    """A warning text when the resting level of ``acc`` (in ``units``) looks
    like another unit, naming the option that sets it; None when it fits.

    A wrist at rest measures one g, so the level tells the units apart: about
    9.8 for m/s^2, 1 for g, 64 for 1/64 g counts, 1000 for mg.

    Parameters
    ----------
    acc : array_like, shape (n, 3)
        Accelerometer rows in ``units``.
    units : str
        The units they are said to be in, one of ``ACC_UNITS``.
    source : str
        The recording, named at the start of the text.

    Returns
    -------
    str or None
        The warning (it names ``--acc-units``), or None when the level fits
        ``units`` (within a factor of 2 of one g) or cannot be measured.

    Examples
    --------
    >>> import numpy as np
    >>> units_warning(np.tile([0.0, 0.0, 9.8], (10, 1)), "m/s2", "walk.csv") is None
    True
    >>> units_warning(np.tile([0.0, 0.0, 1.0], (10, 1)), "m/s2", "walk.csv")
    'walk.csv: accelerometer resting level 1 looks like g, not m/s2; set --acc-units g if so'
    """
    level = typical_resting_level(acc)
    if not math.isfinite(level):
        return None
    stated = abs(math.log(level * _factor(units) / STANDARD_GRAVITY))
    if stated <= math.log(_DOUBT):
        return None
    guess = likely_units(level)
    if guess is None or guess == units:
        return ("%s: accelerometer resting level %.3g %s is %.3g m/s^2, far from one g (9.81 m/s^2); "
                "check the units (%s %s)" % (source, level, units, level * _factor(units),
                                             UNITS_OPTION, "|".join(ACC_UNITS)))
    return ("%s: accelerometer resting level %.3g looks like %s, not %s; set %s %s if so"
            % (source, level, guess, units, UNITS_OPTION, guess))


def resolve_units(acc: np.ndarray, given: Optional[str], stated: Optional[str],
                  source: str) -> Tuple[str, Optional[str]]:
    """The units a recording's accelerometer is read in, and a note when the
    resting level chose other units than m/s^2.

    Parameters
    ----------
    acc : ndarray, shape (n, 3)
        The accelerometer rows as the file holds them.
    given : str or None
        The user's ``--acc-units`` (any spelling :func:`parse_units` takes);
        None or ``"auto"``: decide from the data.
    stated : str or None
        The units the file itself states (a unit in a column name, a stored
        ``acc_units``, a device's fixed units); None when it says nothing.
    source : str
        The file, as named in messages.

    Returns
    -------
    units : str
        One of ``ACC_UNITS``.  A given or stated unit is kept as it is (the
        resampler warns when the level contradicts it); otherwise the unit in
        which the resting level (:func:`typical_resting_level`) is one g: about 9.81
        for m/s^2, 1 for g, 64 for counts64, 1000 for mg.  An accelerometer
        that is all zeros has no level and is read as m/s^2.
    note : str or None
        For units chosen from the level other than m/s^2, a line saying so and
        naming the option that states them (so a file read as g says it).

    Raises
    ------
    RecordingError
        For an unknown unit name, or a level that fits no unit, asking for
        ``--acc-units``.

    Examples
    --------
    >>> still = np.tile([0.0, 0.0, 1000.0], (50, 1))
    >>> resolve_units(still, None, None, "walk.csv")[0]
    'mg'
    >>> resolve_units(still, "g", None, "walk.csv")
    ('g', None)
    """
    if given is not None and parse_units(given, source) != AUTO:
        return parse_units(given, source), None
    if stated is not None:
        return parse_units(stated, source), None
    level = typical_resting_level(acc)
    if not math.isfinite(level):
        return "m/s2", None
    guess = likely_units(level)
    if guess is None:
        raise RecordingError(source, "accelerometer resting level %.3g fits no known units "
                             "(about 9.81 in m/s2, 1 in g, 64 in counts64, 1000 in mg)" % level,
                             option="%s %s" % (UNITS_OPTION, "|".join(ACC_UNITS)))
    if guess == "m/s2":
        return guess, None
    return guess, ("%s: accelerometer resting level %.3g is one g in %s, so it is read as %s "
                   "(%s %s says so and silences this)" % (source, level, guess, guess, UNITS_OPTION, guess))
