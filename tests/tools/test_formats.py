"""The research containers (EDF/BDF, WFDB, Parquet, the wristband's Avro):
each gives the same recording as the same samples in a plain CSV; signals by
label or by number; units from the signals' own fields; a missing library
named with the extra that brings it; the batch listing finds them."""

import os
import subprocess
import sys

import numpy as np
import pytest

from containers import (avro_record, imu_to_g, write_avro, write_edf, write_parquet, write_wfdb)
from pulsaro_tools.batch import recordings_in
from pulsaro_tools.errors import RecordingError, RecordingWarning
from pulsaro_tools.pipeline import ReadOptions, load
from pulsaro_tools.readers import format_of, read_recording
from pulsaro_tools.synthetic import make_recording
from pulsaro_tools.units import STANDARD_GRAVITY

for _library in ("pyedflib", "wfdb", "pyarrow", "fastavro"):
    pytest.importorskip(_library)

RATE = 50
MG = STANDARD_GRAVITY / 1000.0


@pytest.fixture(scope="module")
def samples():
    """20 s at 50 Hz as integers: PPG, the accelerometer in mg, a reference in bpm."""
    _t, ppg, acc, true_hr = make_recording(5, 20.0)
    return np.round(ppg), np.round(acc / MG), np.round(true_hr)


def _csv(path, ppg, acc, ref=None, acc_unit="mg"):
    k = np.arange(len(ppg))
    header = "t,ppg,acc_x [%s],acc_y [%s],acc_z [%s]" % ((acc_unit,) * 3) + (",ref_hr" if ref is not None else "")
    rows = [(k[i] / RATE, ppg[i], *acc[i]) + ((ref[i],) if ref is not None else ()) for i in range(len(ppg))]
    path.write_text(header + "\n" + "".join(",".join(repr(float(v)) for v in row) + "\n" for row in rows))
    return path


def _edf(folder, ppg, acc, ref, bdf=False):
    signals = [("ecg", "mV", RATE, np.zeros(len(ppg))), ("ppg", "", RATE, ppg)]
    signals += [("acc_" + a, "mg", RATE, acc[:, k]) for k, a in enumerate("xyz")]
    return write_edf(folder / ("rec.bdf" if bdf else "rec.edf"), signals + [("ref_hr", "bpm", RATE, ref)], bdf=bdf)


def _wfdb(folder, ppg, acc, ref):
    write_wfdb(folder, "rec", ["ppg", "acc_x", "acc_y", "acc_z", "ref_hr"], ["nu", "mg", "mg", "mg", "bpm"], RATE,
               np.column_stack([ppg, acc, ref]))
    return folder / "rec.hea"


def _parquet(folder, ppg, acc, ref):
    return write_parquet(folder / "rec.parquet", {"t": np.arange(len(ppg)) / RATE, "ppg": ppg, "acc_x [mg]": acc[:, 0],
                                                  "acc_y [mg]": acc[:, 1], "acc_z [mg]": acc[:, 2], "ref_hr": ref})


WRITERS = {"EDF": _edf, "BDF": lambda folder, *s: _edf(folder, *s, bdf=True), "WFDB": _wfdb, "Parquet": _parquet}


def _same(ours, theirs):
    np.testing.assert_array_equal(ours.ppg, theirs.ppg)
    np.testing.assert_allclose(ours.acc, theirs.acc, rtol=0, atol=1e-9)
    assert ours.duration == theirs.duration
    if theirs.reference is None:
        assert ours.reference is None
    else:
        np.testing.assert_array_equal(ours.reference.times, theirs.reference.times)
        np.testing.assert_array_equal(ours.reference.bpm, theirs.reference.bpm)


@pytest.mark.parametrize("fmt", sorted(WRITERS))
def test_a_container_gives_the_recording_its_samples_give_as_csv(tmp_path, samples, fmt):
    ppg, acc, ref = samples
    path = WRITERS[fmt](tmp_path, ppg, acc, ref)
    _same(load(path), load(_csv(tmp_path / "same.csv", ppg, acc, ref)))


def test_the_wristband_avro_gives_the_recording_its_samples_give_as_csv(tmp_path, samples):
    ppg, acc, _ = samples
    counts = np.round(acc * 2)          # any integers: the IMU's scale makes g of them
    path = write_avro(tmp_path / "rec.avro", [avro_record(ppg, counts, fs_bvp=RATE, fs_acc=RATE)], codec="deflate")
    _same(load(path), load(_csv(tmp_path / "same.csv", ppg, imu_to_g(counts), acc_unit="g")))


def test_the_avro_accelerometer_is_scaled_by_both_ranges_and_sensors_start_on_their_own(tmp_path):
    # a 12-bit converter over +-8 g: 2048 counts is 0 g (not 8 g), 2304 is 1 g
    imu = {"physicalMin": -8, "physicalMax": 8, "digitalMin": 0, "digitalMax": 4096}
    counts = np.tile([2048, 2048, 2304], (320, 1))
    path = write_avro(tmp_path / "rec.avro", [avro_record(np.ones(640), counts, fs_bvp=64.0, fs_acc=32.0,
                                                          acc_start_us=1_700_000_000_500_000, imu=imu)])
    rec = read_recording(str(path))
    np.testing.assert_allclose(rec.acc[0], [0.0, 0.0, STANDARD_GRAVITY])
    assert (rec.fs_ppg, rec.fs_acc, rec.ppg_start, rec.acc_start) == (64.0, 32.0, 0.0, 0.5)


def test_an_avro_file_of_several_records_is_one_clock(tmp_path):
    start = 1_700_000_000_000_000
    parts = [avro_record(np.full(64, float(k)), np.tile([0, 0, 2048], (64, 1)), start_us=start + k * 2_000_000)
             for k in range(2)]           # one second each, the second 2 s after the first
    rec = read_recording(str(write_avro(tmp_path / "day.avro", parts)))
    assert rec.ppg_times[63] == pytest.approx(63 / 64) and rec.ppg_times[64] == pytest.approx(2.0)
    assert rec.acc_times[-1] == pytest.approx(2 + 63 / 64) and rec.ppg[64] == 1.0


# ------------------------------------------------- signals by label or number

def _wrist_unit(folder, bdf=False):
    """The research wrist unit's layout: labels cut at 16 characters repeat."""
    n = 4 * 64
    acc = [np.zeros(n // 2), np.zeros(n // 2), np.full(n // 2, 9807.0)]
    signals = [("chest_ecg", "mV", 256, np.zeros(4 * n)), ("wrist_ppg", "", 64, np.arange(n) % 50)]
    signals += [("wrist_low_noise_", "", 32, np.zeros(n // 2))] * 3
    signals += [("wrist_wide_range", "mg", 32, a) for a in acc]
    return write_edf(folder / ("wrist.bdf" if bdf else "wrist.edf"), signals, bdf=bdf, plus=True)


@pytest.mark.parametrize("bdf", [False, True], ids=["EDF+", "BDF+"])
def test_signals_by_number_where_labels_repeat_each_at_its_own_rate(tmp_path, bdf):
    path = str(_wrist_unit(tmp_path, bdf))
    rec = read_recording(path, columns={"ppg": "wrist_ppg", "acc_x": 5, "acc_y": "6", "acc_z": "7"})
    assert (rec.fs_ppg, rec.fs_acc, rec.ppg.shape, rec.acc.shape) == (64.0, 32.0, (256,), (128, 3))
    np.testing.assert_array_equal(rec.ppg, np.arange(256) % 50)
    np.testing.assert_allclose(rec.acc[0], [0.0, 0.0, 9.807 * MG * 1000])      # mg stated, m/s2 given


@pytest.mark.parametrize("columns, problem", [
    ({"ppg": "wrist_ppg", "acc_x": "wrist_wide_range", "acc_y": 6, "acc_z": 7},
     "label 'wrist_wide_range' is signals 5, 6 and 7; give one by its number (from 0)"),
    ({"ppg": "wrist_ppg", "acc_x": 5, "acc_y": 6, "acc_z": 8}, "there is no signal 8 (the file has 8"),
    ({"ppg": "1,0", "acc_x": 5, "acc_y": 6, "acc_z": 7}, "the PPG signals are sampled at different rates"),
    ({"ppg": "wrist_ppg", "acc_x": 2, "acc_y": 6, "acc_z": 7}, "the accelerometer signals state different units"),
    ({"ppg": "wrist_ppg"}, "column 'acc_x' missing"),
    ({"t": "chest_ecg", "ppg": 1}, "timed by their rates"),
])
def test_a_signal_choice_that_cannot_be_taken_says_why(tmp_path, columns, problem):
    path = str(_wrist_unit(tmp_path))
    with pytest.raises(RecordingError, match="^%s: " % path) as caught:
        read_recording(path, columns=columns)
    assert problem in str(caught.value)


def test_the_console_takes_numbers_for_the_accelerometer(tmp_path):
    _wrist_unit(tmp_path)
    proc = subprocess.run([sys.executable, "-m", "pulsaro_tools", "run", "wrist.edf", "--ppg", "wrist_ppg", "--acc",
                           "5,6,7", "--method", "exact"], cwd=tmp_path, capture_output=True, text=True)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.startswith("wrist.edf: 4 s") and (tmp_path / "wrist.hr.csv").exists()


@pytest.mark.parametrize("dimensions, z, expected", [
    (("m/s^2",) * 3, 10, 10.0), (("ms^-2",) * 3, 10, 10.0), (("m/s\u00b2",) * 3, 10, 10.0),
    (("g",) * 3, 1, STANDARD_GRAVITY), (("mg",) * 3, 1000, STANDARD_GRAVITY),
    (("m/s^2", "g", "mg"), 1000, STANDARD_GRAVITY),        # each axis by its own
    (("", "", ""), 1000, 1000.0),                          # none stated: the level's units (mg), as stored
])
def test_accelerometer_units_from_each_signals_dimension(tmp_path, dimensions, z, expected):
    path = write_edf(tmp_path / "u.edf", [("ppg", "", 32, np.arange(64))] + [
        ("acc_" + a, dim, 32, np.full(64, v)) for a, dim, v in zip("xyz", dimensions, (0, 0, z))])
    rec = read_recording(str(path))
    assert rec.acc_units == ("mg" if not dimensions[0] else "m/s2")
    assert rec.acc[0, 2] == pytest.approx(expected)


# --------------------------------------------------------- Parquet's clocks

@pytest.mark.parametrize("clock", ["timestamp ms UTC", "timestamp ns", "time_ms numbers", "epoch s numbers", "--fs"])
def test_a_parquet_clock_counts_from_the_first_row(tmp_path, samples, clock):
    import pyarrow as pa

    ppg, acc, ref = samples
    k = np.arange(len(ppg))
    epoch_ms = 1_718_094_600_000 + 20 * k
    time = {"timestamp ms UTC": ("time", pa.array(epoch_ms, pa.timestamp("ms", tz="UTC"))),
            "timestamp ns": ("timestamp", pa.array(epoch_ms * 1_000_000, pa.timestamp("ns"))),
            "time_ms numbers": ("time_ms", 20 * k), "epoch s numbers": ("unixtime", epoch_ms / 1000.0),
            "--fs": None}[clock]
    columns = {"bvp": ppg, "ax": acc[:, 0] * MG, "ay": acc[:, 1] * MG, "az": acc[:, 2] * MG}
    if time is not None:
        columns[time[0]] = time[1]
    path = write_parquet(tmp_path / "rec.parquet", columns)
    rec = read_recording(str(path), fs=None if time else 50.0)
    times = rec.ppg_times if time else np.arange(len(rec.ppg)) / rec.fs_ppg
    np.testing.assert_allclose(times, k / 50.0, rtol=0, atol=1e-6)     # float epoch seconds: 0.2 us apart


@pytest.mark.parametrize("columns, options, problem", [
    ({"t": [0.0, 0.02, None], "ppg": [1.0, 2.0, 3.0]}, {}, "row 3, column 't': empty cell"),
    ({"t": ["a", "b", "c"], "ppg": [1.0, 2.0, 3.0]}, {}, "column 't' holds string, not numbers"),
    ({"t": [0.0, 0.02, 0.04], "ppg": [1.0, 2.0, 3.0]}, {"time_unit": "iso"}, "unknown time unit 'iso'"),
    ({"t": [0.0, 0.02, 0.04], "pleth": [1.0, 2.0, 3.0], "bvp": [1.0, 2.0, 3.0]}, {}, "could each be the PPG"),
    ({"t": [0.0, 0.02, 0.04], "ppg": [1.0, 2.0, 3.0]}, {"columns": {"ppg": "9"}}, "there is no column 9"),
])
def test_a_parquet_table_that_cannot_be_read_says_why(tmp_path, columns, options, problem):
    table = dict(columns, acc_x=[0.0] * 3, acc_y=[0.0] * 3, acc_z=[9.8] * 3)
    path = str(write_parquet(tmp_path / "bad.parquet", table))
    with pytest.raises(RecordingError, match="^%s: " % path) as caught:
        read_recording(path, **options)
    assert problem in str(caught.value)


# ------------------------------------------------ names, libraries, listing

def test_a_wfdb_record_is_named_by_its_header_or_its_name(tmp_path, samples):
    ppg, acc, ref = samples
    _wfdb(tmp_path, ppg, acc, ref)
    proc = subprocess.run([sys.executable, "-m", "pulsaro_tools", "run", "rec", "--method", "exact"], cwd=tmp_path,
                          capture_output=True, text=True)
    assert proc.returncode == 0, proc.stderr
    assert (tmp_path / "rec.hr.csv").exists()
    assert {format_of(str(tmp_path / name)) for name in ("rec", "rec.hea", "rec.dat")} == {"wfdb"}


def test_containers_are_told_by_their_bytes_not_their_suffix(tmp_path, samples):
    ppg, acc, ref = samples
    for fmt, name in (("EDF", "rec.edf"), ("Parquet", "rec.parquet")):
        WRITERS[fmt](tmp_path, ppg, acc, ref)
        os.replace(tmp_path / name, tmp_path / ("%s.dat" % fmt))
    write_avro(tmp_path / "Avro", [avro_record(ppg, acc)])
    assert [format_of(str(tmp_path / n)) for n in ("EDF.dat", "Parquet.dat", "Avro")] == ["edf", "parquet", "avro"]


@pytest.mark.parametrize("fmt, module, library", [("EDF", "pyedflib", "pyedflib"), ("WFDB", "wfdb", "wfdb"),
                                                  ("Parquet", "pyarrow.parquet", "pyarrow")])
def test_a_missing_library_is_named_with_the_extra(tmp_path, samples, monkeypatch, fmt, module, library):
    path = WRITERS[fmt](tmp_path, *samples)
    monkeypatch.setitem(sys.modules, module, None)          # "import" now raises ImportError
    with pytest.raises(RecordingError) as caught:
        read_recording(str(path))
    assert str(caught.value).endswith('reading %s needs %s (pip install ".[formats]" from a clone, or pip install %s)'
                                      % (fmt, library, library))


def test_the_missing_avro_library_too(tmp_path, monkeypatch):
    path = write_avro(tmp_path / "rec.avro", [avro_record(np.ones(64), np.zeros((64, 3)))])
    monkeypatch.setitem(sys.modules, "fastavro", None)
    with pytest.raises(RecordingError, match=r"reading Avro needs fastavro \(pip install"):
        read_recording(str(path))


def test_batch_lists_the_containers_once_each(tmp_path, samples):
    ppg, acc, ref = samples
    for fmt in ("EDF", "WFDB", "Parquet"):
        WRITERS[fmt](tmp_path, ppg, acc, ref)
    write_edf(tmp_path / "bare", [("ppg", "", 50, ppg)] + [("acc_" + a, "mg", 50, acc[:, k])
                                                             for k, a in enumerate("xyz")])
    write_avro(tmp_path / "rec.avro", [avro_record(ppg, acc)])
    (tmp_path / "notes.dat").write_bytes(b"\x00\x01 not a recording")
    assert [p.name for p in recordings_in(tmp_path)] == ["bare", "rec.avro", "rec.edf", "rec.hea", "rec.parquet"]


def test_read_options_carry_numbers_through_the_pipeline(tmp_path):
    path = _wrist_unit(tmp_path)
    with pytest.warns(RecordingWarning, match="far from one g"):   # the fixture's axes are not at rest
        resampled = load(path, ReadOptions(columns={"ppg": "1", "acc_x": "5", "acc_y": "6", "acc_z": "7"}))
    assert resampled.duration == 4.0
