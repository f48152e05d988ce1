"""Accelerometer units: names, conversion to m/s^2, and the resting-level check."""

import numpy as np
import pytest

from pulsaro_tools.errors import RecordingError
from pulsaro_tools.units import parse_units, to_mps2, units_warning


@pytest.mark.parametrize("name, canonical", [
    ("m/s2", "m/s2"), ("m/s^2", "m/s2"), ("ms2", "m/s2"), (" M/S^2 ", "m/s2"),
    ("g", "g"), ("G", "g"),
    ("counts64", "counts64"), ("counts", "counts64"), ("1/64g", "counts64"), ("1/64 g", "counts64"),
    ("mg", "mg"), ("MG", "mg"),
    ("4096/g", "4096/g"), ("4096 counts/g", "4096/g"), ("counts/256g", "256/g"), ("1/4096 g", "4096/g"),
    ("064/g", "counts64"), ("64/g", "counts64"),
])
def test_unit_names_and_aliases(name, canonical):
    assert parse_units(name) == canonical


@pytest.mark.parametrize("name", ["0/g", "/g", "-4096/g", "4096/mg", "1.5/g", "10000000000/g"])
def test_counts_per_g_need_a_whole_positive_count(name):
    with pytest.raises(RecordingError, match="unknown accelerometer units"):
        parse_units(name)


def test_unknown_unit_names_the_known_ones():
    with pytest.raises(RecordingError) as info:
        parse_units("furlongs", "walk.csv")
    assert str(info.value) == ("walk.csv: unknown accelerometer units 'furlongs' "
                               "(known: m/s2, g, counts64, mg, N/g)")


@pytest.mark.parametrize("units, one_g", [("m/s2", 9.80665), ("g", 1.0), ("counts64", 64.0), ("mg", 1000.0),
                                          ("4096/g", 4096.0), ("256/g", 256.0)])
def test_one_g_in_every_unit_is_standard_gravity(units, one_g):
    out = to_mps2(np.array([[0.0, 0.0, one_g], [one_g, 0.0, 0.0]]), units)
    np.testing.assert_allclose(out, [[0.0, 0.0, 9.80665], [9.80665, 0.0, 0.0]], rtol=1e-15)


def _resting(one_g, n=500, seed=0):
    """A wrist at rest, tilted, with noise and a few big motion spikes."""
    rng = np.random.default_rng(seed)
    direction = np.array([0.3, 0.5, 0.81])
    direction /= np.linalg.norm(direction)
    acc = one_g * (direction + rng.normal(0.0, 0.01, (n, 3)))
    acc[::50] *= 4.0            # spikes must not move a median
    return acc


@pytest.mark.parametrize("true_units, one_g, stated, expected", [
    ("g", 1.0, "m/s2", "g"),
    ("counts64", 64.0, "m/s2", "counts64"),
    ("mg", 1000.0, "m/s2", "mg"),
    ("m/s2", 9.80665, "g", "m/s2"),
    ("m/s2", 9.80665, "counts64", "m/s2"),
    ("counts64", 64.0, "g", "counts64"),
    ("g", 1.0, "mg", "g"),
])
def test_resting_level_in_other_units_is_named_with_the_option(true_units, one_g, stated, expected):
    text = units_warning(_resting(one_g), stated, "wrist.csv")
    assert text is not None
    assert text.startswith("wrist.csv: accelerometer resting level ")
    assert text.endswith("looks like %s, not %s; set --acc-units %s if so" % (expected, stated, expected))


@pytest.mark.parametrize("units, one_g", [("m/s2", 9.80665), ("g", 1.0), ("counts64", 64.0), ("mg", 1000.0),
                                          ("4096/g", 4096.0), ("256/g", 256.0)])
def test_resting_level_that_fits_its_units_says_nothing(units, one_g):
    assert units_warning(_resting(one_g), units, "wrist.csv") is None


def test_level_fitting_no_unit_asks_to_check_them():
    text = units_warning(_resting(300.0), "m/s2", "x.csv")
    assert text == ("x.csv: accelerometer resting level 300 m/s2 is 300 m/s^2, far from one g "
                    "(9.81 m/s^2); check the units (--acc-units m/s2|g|counts64|mg)")


def test_all_zero_accelerometer_gives_no_warning():
    assert units_warning(np.zeros((10, 3)), "m/s2", "x.csv") is None


def test_a_long_recording_takes_its_level_from_rows_spread_over_it(monkeypatch):
    from pulsaro_tools import units
    from pulsaro_tools.spool import Spool

    monkeypatch.setattr(units, "LEVEL_ROWS", 64 * 8)
    # the sensor is off for the first 40 % and swings hard for the last 20 %:
    # rows from its start or its end alone would tell the wrong units
    acc = np.tile([0.0, 0.0, 1000.0], (20000, 1))
    acc[:8000] = 0.0
    acc[16000:, 2] = 5000.0
    spool = Spool(3)
    spool.append(acc)
    mapped = spool.finish()
    assert units.typical_resting_level(mapped) == 1000.0
    assert units.resolve_units(mapped, None, None, "long.csv")[0] == "mg"
    assert units.units_warning(mapped, "mg", "long.csv") is None
