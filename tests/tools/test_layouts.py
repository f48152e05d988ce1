"""Devices' and tools' own text layouts, each written here from its maker's
documented layout: every one must give the track of the same samples
written as the plain CSV (``t,ppg,acc_x,acc_y,acc_z`` in s and m/s^2)."""

import subprocess
import sys
import warnings

import numpy as np
import pytest

from pulsaro_tools.errors import RecordingError
from pulsaro_tools.pipeline import ReadOptions, load
from pulsaro_tools.readers import read_recording
from pulsaro_tools.resample import to_analyzer_clock
from pulsaro_tools.runner import analyze
from pulsaro_tools.synthetic import make_recording
from pulsaro_tools.units import STANDARD_GRAVITY

EPOCH_MS = 1718094600000


@pytest.fixture(scope="module")
def samples():
    _t, ppg, acc, _hr = make_recording(5, 30.0)
    return np.arange(len(ppg)), ppg, acc


def _plain(samples):
    k, ppg, acc = samples
    return "t,ppg,acc_x,acc_y,acc_z\n" + "".join(
        "%r,%r,%r,%r,%r\n" % (int(i) / 50.0, float(p), *map(float, a)) for i, p, a in zip(k, ppg, acc))


def _table(samples, head, names, row, sep=",", units=None, trailing=""):
    """``head`` lines, the names row, a units row, and one row per sample
    from ``row(k, ppg, acc)`` (cells), each row ended by ``trailing``."""
    k, ppg, acc = samples
    lines = list(head) + [sep.join(names) + trailing]
    if units is not None:
        lines.append(sep.join(units) + trailing)
    lines += [sep.join(row(int(i), float(p), a)) + trailing for i, p, a in zip(k, ppg, acc)]
    return "\n".join(lines) + "\n"


def _written(tmp_path, text, name="rec.csv"):
    (tmp_path / name).write_text(text)
    return tmp_path / name


def _g(a):
    return ["%r" % (float(v) / STANDARD_GRAVITY) for v in a]


def _mps2(a):
    return ["%r" % float(v) for v in a]


def _iso(k):
    return "2024-06-11T08:30:%06.3f" % (k / 50.0)


QUIRKS = {
    "sep=; first line": lambda s: _table(s, ["sep=;"], ["t", "ppg", "acc_x", "acc_y", "acc_z"],
                                         lambda k, p, a: ["%r" % (k / 50.0), "%r" % p, *_mps2(a)], sep=";"),
    "quoted sep=, and a units row": lambda s: _table(
        s, ['"sep=,"'], ["time", "ppg", "ax", "ay", "az"], lambda k, p, a: [str(20 * k), "%r" % p, *_g(a)],
        units=["ms", "mV", "g", "g", "g"]),
    "% and // comment lines": lambda s: _table(
        s, ["% logger 2.1", "// left wrist"], ["t", "ppg", "acc_x", "acc_y", "acc_z"],
        lambda k, p, a: ["%r" % (k / 50.0), "%r" % p, *_mps2(a)]),
    "trailing delimiters": lambda s: _table(s, [], ["t", "ppg", "acc_x", "acc_y", "acc_z"],
                                            lambda k, p, a: ["%r" % (k / 50.0), "%r" % p, *_mps2(a)],
                                            trailing=","),
    "numeric time beside its formatted twin": lambda s: _table(
        s, [], ["Timestamp", "Timestamp (Formatted)", "ppg", "acc_x", "acc_y", "acc_z"],
        lambda k, p, a: ["%r" % (1718094600 + k / 50.0), _iso(k), "%r" % p, *_mps2(a)]),
    "sensor timestamp [ns]": lambda s: _table(
        s, [], ["sensor timestamp [ns]", "ppg", "acc_x", "acc_y", "acc_z"],
        lambda k, p, a: [str(20_000_000 * k), "%r" % p, *_mps2(a)]),
    "LocalTimestamp in epoch ms, mg by a units row": lambda s: _table(
        s, [], ["LocalTimestamp", "PPG", "X", "Y", "Z"],
        lambda k, p, a: [str(EPOCH_MS + 20 * k), "%r" % p, *["%r" % (float(v) / STANDARD_GRAVITY * 1000) for v in a]],
        sep=";", units=["ms", "", "mg", "mg", "mg"]),
    # the calibrated export of a sensor platform's desktop software: a "sep=" line,
    # names "<device>_<signal>_CAL", a units row, and every row ending in the delimiter
    "calibrated sensor-platform export, tab": lambda s: _table(
        s, ['"sep=\\t"'], ["Wrist01_Timestamp_Unix_CAL", "Wrist01_Accel_LN_X_CAL", "Wrist01_Accel_LN_Y_CAL",
                          "Wrist01_Accel_LN_Z_CAL", "Wrist01_PPG_A13_CAL"],
        lambda k, p, a: [str(EPOCH_MS + 20 * k), *_mps2(a), "%r" % p], sep="\t",
        units=["ms", "m/(s^2)", "m/(s^2)", "m/(s^2)", "mV"], trailing="\t"),
    "calibrated sensor-platform export, comma, wide-range accelerometer": lambda s: _table(
        s, ["sep=,"], ["Wrist01_Timestamp_Unix_CAL", "Wrist01_PPG_A12_CAL", "Wrist01_Accel_WR_X_CAL",
                       "Wrist01_Accel_WR_Y_CAL", "Wrist01_Accel_WR_Z_CAL", "Wrist01_Battery_CAL"],
        lambda k, p, a: ["%.3f" % (EPOCH_MS + 20 * k), "%r" % p, *_mps2(a), "3.9"],
        units=["ms", "mV", "m/(s^2)", "m/(s^2)", "m/(s^2)", "mV"], trailing=","),
}


@pytest.mark.parametrize("case", list(QUIRKS))
def test_a_text_layout_gives_the_plain_csv_track(tmp_path, samples, case):
    (tmp_path / "rec.csv").write_text(QUIRKS[case](samples))
    (tmp_path / "plain.csv").write_text(_plain(samples))
    with warnings.catch_warnings():
        warnings.simplefilter("error")       # the units are stated: nothing is guessed
        ours = load(tmp_path / "rec.csv")
    theirs = load(tmp_path / "plain.csv")
    np.testing.assert_array_equal(ours.ppg, theirs.ppg)
    np.testing.assert_allclose(ours.acc, theirs.acc, rtol=1e-12, atol=1e-12)
    _same_tracks(ours, theirs)


def _same_tracks(ours, theirs):
    """Both methods' tracks, alike to rounding (units converted back and
    forth differ in the last bit)."""
    a, b = analyze(ours, "both"), analyze(theirs, "both")
    assert np.isfinite(a.tracker_hr).sum() > 10
    np.testing.assert_allclose(a.analyzer_hr, b.analyzer_hr, rtol=1e-9)
    np.testing.assert_allclose(a.tracker_hr, b.tracker_hr, rtol=1e-9)


def test_both_accelerometers_of_a_calibrated_export_are_a_choice(tmp_path):
    names = ["D_Timestamp_Unix_CAL", "D_PPG_A13_CAL"] + ["D_Accel_%s_%s_CAL" % (r, x) for r in ("LN", "WR")
                                                        for x in "XYZ"]
    (tmp_path / "rec.csv").write_text(",".join(names) + "\n" + "ms,mV" + ",m/(s^2)" * 6 + "\n"
                                      + "".join("%d,1,0,0,9.8,0,0,9.8\n" % (20 * k) for k in range(100)))
    with pytest.raises(RecordingError, match="could each be the accelerometer"):
        read_recording(str(tmp_path / "rec.csv"))
    rec = read_recording(str(tmp_path / "rec.csv"), columns={"acc_x": "D_Accel_WR_X_CAL", "acc_y": "D_Accel_WR_Y_CAL",
                                                             "acc_z": "D_Accel_WR_Z_CAL"})
    assert rec.acc_units == "m/s2" and rec.acc.shape == (100, 3)


def test_counts_per_g_units_scale_the_accelerometer(tmp_path, samples):
    counts = _table(samples, [], ["t", "ppg", "acc_x", "acc_y", "acc_z"],
                    lambda k, p, a: ["%r" % (k / 50.0), "%r" % p, *["%r" % (float(v) / STANDARD_GRAVITY * 4096)
                                                                      for v in a]])
    (tmp_path / "rec.csv").write_text(counts)
    (tmp_path / "plain.csv").write_text(_plain(samples))
    ours = load(tmp_path / "rec.csv", ReadOptions(acc_units="4096/g"))
    assert read_recording(str(tmp_path / "rec.csv"), acc_units="4096 counts/g").acc_units == "4096/g"
    np.testing.assert_allclose(ours.acc, load(tmp_path / "plain.csv").acc, rtol=1e-12, atol=1e-12)


BANGLE = "Time,Acc_x,Acc_y,Acc_z,HRM_b,HRM_c,HRM_r,HRM_f,PPG_r,PPG_o,BTHRM"


def _bangle(samples, acc_every=1):
    """A watch's ``hrmaccevents`` log: one event a row (epoch seconds, the
    accelerometer in g, the optical sensor's raw and offset PPG, a chest
    strap's rate once a second), the other cells empty."""
    k, ppg, acc = samples
    rows = [BANGLE]
    for i, p, a in zip(k, ppg.tolist(), acc):
        time = "%.3f" % (1718094600 + int(i) / 50.0)
        if i % acc_every == 0:
            rows.append("%s,%s,,,,,,,," % (time, ",".join(_g(a))))
        rows.append("%s,,,,72,80,%r,%r,%r,%r," % (time, p, p - 2000.0, p, p - 1500.0))
        if i % 50 == 25:
            rows.append("%s,,,,,,,,,,%d" % (time, 70 + i // 500))
    return "\n".join(rows) + "\n"


def test_a_watch_event_log_gives_each_stream_its_own_rows(tmp_path, samples):
    (tmp_path / "hrm.csv").write_text(_bangle(samples))
    (tmp_path / "plain.csv").write_text(_plain(samples))
    rec = read_recording(str(tmp_path / "hrm.csv"))
    k, ppg, acc = samples
    assert rec.acc_units == "g" and rec.ppg.shape == (len(k),) and rec.acc.shape == (len(k), 3)
    np.testing.assert_array_equal(rec.ppg, ppg)
    np.testing.assert_allclose(rec.ppg_times, k / 50.0, atol=1e-6)
    np.testing.assert_array_equal(rec.ppg_times, rec.acc_times)
    # at each second, the strap's last event, half a second before
    np.testing.assert_array_equal(rec.reference.bpm, 70 + (50 * np.arange(29) + 25) // 500)
    assert rec.reference.times[0] == 1.0
    ours, theirs = load(tmp_path / "hrm.csv"), load(tmp_path / "plain.csv")
    np.testing.assert_allclose(ours.ppg, theirs.ppg, rtol=1e-9)
    np.testing.assert_allclose(ours.acc, theirs.acc, rtol=1e-9, atol=1e-9)
    _same_tracks(ours, theirs)
    offset = read_recording(str(tmp_path / "hrm.csv"), columns={"ppg": "PPG_o", "ref_hr": "HRM_b"})
    np.testing.assert_array_equal(offset.ppg, ppg - 1500.0)
    assert set(offset.reference.bpm) == {72.0}


def _board(samples, analog=0):
    """A biosensing board's raw file as its GUI writes it: ``%`` notes, then
    ", "-separated rows of EXG, the accelerometer (in g, at half the rows'
    rate, zero on the rows between), other values, analog inputs (a pulse
    sensor on ``analog``) and the time, numeric and formatted."""
    k, ppg, acc = samples
    names = (["Sample Index"] + ["EXG Channel %d" % c for c in range(8)] + ["Accel Channel %d" % c for c in range(3)]
             + ["Other"] * 7 + ["Analog Channel %d" % c for c in range(3)] + ["Timestamp", "Other",
                                                                           "Timestamp (Formatted)"])
    lines = ["%OpenBCI Raw EXG Data", "%Number of channels = 8", "%Sample Rate = 50 Hz",
             "%Board = OpenBCI_GUI$BoardCytonSerial", ", ".join(names)]
    for i, p, a in zip(k.tolist(), ppg.tolist(), acc):
        moving = _g(a) if i % 2 == 0 else ["0.0"] * 3
        inputs = ["%r" % p if c == analog else "512.0" for c in range(3)]
        lines.append(", ".join([str(i % 256)] + ["%.2f" % (10.0 * c) for c in range(8)] + moving + ["0.0"] * 7
                               + inputs + ["%.3f" % (1718094600 + i / 50.0), "0.0",
                                           "2024-06-11 08:30:%06.3f" % (i / 50.0)]))
    return "\n".join(lines) + "\n"


def test_a_board_raw_file_takes_the_accelerometer_rows_that_are_read(tmp_path, samples):
    (tmp_path / "board.txt").write_text(_board(samples))
    with pytest.raises(RecordingError, match="column 'ppg' missing"):     # the pulse sensor is the user's to name
        read_recording(str(tmp_path / "board.txt"))
    rec = read_recording(str(tmp_path / "board.txt"), columns={"ppg": "Analog Channel 0"})
    k, ppg, acc = samples
    assert rec.acc_units == "g"
    np.testing.assert_array_equal(rec.ppg, ppg)
    np.testing.assert_allclose(rec.ppg_times, k / 50.0, atol=1e-6)
    np.testing.assert_allclose(rec.acc_times, k[::2] / 50.0, atol=1e-6)
    np.testing.assert_allclose(rec.acc * STANDARD_GRAVITY, acc[::2], rtol=1e-12)


def test_a_board_raw_file_runs_both_methods_from_the_console(tmp_path, samples):
    (tmp_path / "board.txt").write_text(_board(samples))
    proc = subprocess.run([sys.executable, "-m", "pulsaro_tools", "run", "board.txt", "--ppg", "Analog Channel 0",
                           "--method", "both"], cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    rows = (tmp_path / "board.hr.csv").read_text().splitlines()
    assert len(rows) > 25


def test_the_tracker_judges_units_on_the_rows_that_are_read(tmp_path, samples):
    # an accelerometer at 12.5 Hz padded with zeros to the 50 Hz rows, put on the
    # analyzer's clock as it is: a second's mean over every row would be a quarter g
    k, ppg, acc = samples
    padded = acc / STANDARD_GRAVITY
    padded[k % 4 != 0] = 0.0
    rec = read_recording(str(_written(tmp_path, "t,ppg,acc_x,acc_y,acc_z\n" + "".join(
        "%r,%r,%r,%r,%r\n" % (i / 50.0, p, *a) for i, p, a in zip(k.tolist(), ppg.tolist(), padded.tolist())))),
        acc_units="g")
    track = analyze(to_analyzer_clock(rec), "both")
    assert np.isfinite(track.tracker_hr).sum() > 10


@pytest.mark.parametrize("line, delimiter", [("sep=;", ";"), ('"sep=,"', ","), ('"sep=\\t"', "\t"), ("sep=\t", "\t"),
                                             ("SEP=;", ";")])
def test_a_sep_line_names_the_delimiter(tmp_path, line, delimiter):
    rows = "".join(delimiter.join(["%r" % (k / 50.0), "1.5", "0", "0", "9.8"]) + "\n" for k in range(100))
    path = _written(tmp_path, line + "\n" + delimiter.join(["t", "ppg", "acc_x", "acc_y", "acc_z"]) + "\n" + rows)
    rec = read_recording(str(path))
    assert rec.ppg.shape == (100,) and rec.acc[0].tolist() == [0.0, 0.0, 9.8]


def test_a_watch_event_log_streams_at_their_own_rates(tmp_path, samples):
    k, ppg, acc = samples
    rec = read_recording(str(_written(tmp_path, _bangle(samples, acc_every=4))))
    np.testing.assert_array_equal(rec.ppg, ppg)
    np.testing.assert_allclose(rec.acc_times, k[::4] / 50.0, atol=1e-6)
    np.testing.assert_allclose(rec.acc * STANDARD_GRAVITY, acc[::4], rtol=1e-12)
    assert np.isfinite(analyze(to_analyzer_clock(rec), "both").tracker_hr).sum() > 10
