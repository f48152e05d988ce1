"""Recordings whose streams come in files of their own: --acc-file and
--ref-file for text files, and the export folders of several devices."""

import re

import numpy as np
import pytest

from pulsaro_tools.errors import RecordingError, RecordingWarning
from pulsaro_tools.pipeline import ReadOptions, load
from pulsaro_tools.runner import analyze
from pulsaro_tools.synthetic import make_recording
from pulsaro_tools.units import STANDARD_GRAVITY

SECONDS = 40.0
EPOCH_MS = 1718094600000


@pytest.fixture(scope="module")
def signals():
    t, ppg, acc, true_hr = make_recording(5, SECONDS)
    return t, ppg, acc, true_hr


def _write(path, header, rows, delimiter=","):
    path.write_text(delimiter.join(header) + "\n" + "".join(delimiter.join(map(str, row)) + "\n" for row in rows))
    return path


def _canonical(folder, signals, lo=0, hi=None):
    """The samples ``lo:hi`` as one plain CSV (t in s from sample ``lo``, m/s^2)."""
    t, ppg, acc, _ = signals
    rows = [(repr(float(t[k] - t[lo])), repr(float(ppg[k])), *map(repr, map(float, acc[k])))
            for k in range(lo, len(t) if hi is None else hi)]
    return _write(folder / "canonical.csv", ("t", "ppg", "acc_x", "acc_y", "acc_z"), rows)


def _same_tracks(ours, theirs, bpm=2.0):
    # several channels: the analyzer is fed their mean
    np.testing.assert_allclose(ours.ppg.mean(axis=1) if ours.ppg.ndim == 2 else ours.ppg, theirs.ppg,
                               rtol=0, atol=1e-6)
    np.testing.assert_allclose(ours.acc, theirs.acc, rtol=0, atol=1e-6)
    a, b = analyze(ours, "both", show_progress=False), analyze(theirs, "both", show_progress=False)
    np.testing.assert_array_equal(a.analyzer_hr, b.analyzer_hr)
    assert np.nanmax(np.abs(a.tracker_hr - b.tracker_hr)) <= bpm


# ----------------------------------------------------------- two text files

CLOCKS = {
    # name: (PPG file's clock of sample k, ACC file's, the samples both cover)
    "epoch ms, the accelerometer starting 2 s later": (
        ("time_ms", lambda k: EPOCH_MS + 20 * k), ("timestamp", lambda k: EPOCH_MS + 20 * k), 100),
    "relative seconds in both": (("t", lambda k: repr(k / 50.0)), ("time [s]", lambda k: repr(k / 50.0)), 0),
    "ISO date-times beside epoch ns": (
        ("time", lambda k: str(np.datetime64(EPOCH_MS + 20 * k, "ms"))),
        ("t_ns", lambda k: (EPOCH_MS + 20 * k) * 1_000_000), 100),
}


@pytest.mark.parametrize("case", sorted(CLOCKS))
def test_two_files_give_the_one_files_tracks(tmp_path, signals, case):
    (ppg_name, ppg_clock), (acc_name, acc_clock), skip = CLOCKS[case]
    t, ppg, acc, _ = signals
    n = len(t)
    _write(tmp_path / "ppg.csv", (ppg_name, "ppg"), [(ppg_clock(k), repr(float(ppg[k]))) for k in range(n)])
    # the accelerometer's file in mg, semicolons, starting ``skip`` samples later
    _write(tmp_path / "acc.txt", (acc_name, "X [mg]", "Y [mg]", "Z [mg]"),
           [(acc_clock(k), *(repr(float(v) / STANDARD_GRAVITY * 1000.0) for v in acc[k])) for k in range(skip, n)],
           delimiter=";")
    options = ReadOptions(acc_file=str(tmp_path / "acc.txt"))
    if case.startswith("ISO"):
        # clocks of different kinds are not compared: both count from their first sample
        with pytest.warns(RecordingWarning, match="are of different kinds"):
            ours = load(tmp_path / "ppg.csv", options)
        assert ours.duration == load(_canonical(tmp_path, signals, 0, n - skip)).duration
    else:
        _same_tracks(load(tmp_path / "ppg.csv", options), load(_canonical(tmp_path, signals, skip)))


def test_a_reference_file_on_its_own_clock(tmp_path, signals):
    t, ppg, acc, true_hr = signals
    rows = [(EPOCH_MS + 20 * k, repr(float(ppg[k])), *map(repr, map(float, acc[k]))) for k in range(len(t))]
    _write(tmp_path / "rec.csv", ("timestamp", "ppg", "acc_x", "acc_y", "acc_z"), rows)
    # one rate a second, starting 5 s in, named as a watch names it
    _write(tmp_path / "hr.csv", ("timestamp", "HR"),
           [(EPOCH_MS + 1000 * s, 70 + s) for s in range(5, int(SECONDS))])
    ours = load(tmp_path / "rec.csv", ReadOptions(ref_file=str(tmp_path / "hr.csv")))
    assert ours.reference is not None
    # the rate given at second s (from the recording's start) is in force there
    np.testing.assert_array_equal(ours.reference.in_force_at(np.array([5.0, 12.5])), [75.0, 82.0])


@pytest.mark.parametrize("acc_rows, problem", [
    (lambda: [(EPOCH_MS + 100_000 + 20 * k, 0, 0, 1) for k in range(500)],
     r"ppg.csv: shares no span of time with the accelerometer of .*acc.csv: the PPG covers 0-9.98 s from "
     r"2024-06-11 08:30:00.000 \(UTC\), the accelerometer 100-109.98 s"),
    (lambda: [], "acc.csv: no data rows"),
    (lambda: [(k / 50.0, 0, 0) for k in range(500)], r"acc.csv: column 'acc_x' missing \(found: timestamp, x, y\)"),
], ids=["disjoint clocks", "empty", "two axes"])
def test_a_bad_accelerometer_file_is_named(tmp_path, acc_rows, problem):
    _write(tmp_path / "ppg.csv", ("timestamp", "ppg"), [(EPOCH_MS + 20 * k, k % 9) for k in range(500)])
    rows = acc_rows()
    header = ("timestamp", "x", "y", "z")[:len(rows[0]) if rows else 4]
    _write(tmp_path / "acc.csv", header, rows)
    with pytest.raises(RecordingError, match=problem):
        load(tmp_path / "ppg.csv", ReadOptions(acc_file=str(tmp_path / "acc.csv")))


def test_only_text_files_make_a_recording_of_several(tmp_path):
    (tmp_path / "ppg.csv").write_text("t,ppg\n0,1\n")
    with pytest.raises(RecordingError, match="no such file"):
        load(tmp_path / "ppg.csv", ReadOptions(acc_file=str(tmp_path / "gone.csv")))
    np.savez(tmp_path / "acc.npz", acc=np.zeros((3, 3)))
    with pytest.raises(RecordingError, match="text files only"):
        load(tmp_path / "ppg.csv", ReadOptions(acc_file=str(tmp_path / "acc.npz")))


# ----------------------------------------------------------- export folders

NS_2000 = 946684800 * 10 ** 9      # the sensor logger's clock counts ns from 2000-01-01 UTC


def _logger(folder, t, ppg, acc, skip):
    stamp = lambda k: EPOCH_MS * 10 ** 6 - NS_2000 + 20_000_000 * k   # noqa: E731
    phone = lambda k: str(np.datetime64(EPOCH_MS + 20 * k + 3, "ms")).replace("T", " ")  # noqa: E731
    # the three channels are one signal, offset; ambient is not averaged in
    _write(folder / "Sense_A1B2_20240611_083000_PPG.txt",
           ("Phone timestamp", "sensor timestamp [ns]", "channel 0", "channel 1", "channel 2", "ambient"),
           [(phone(k), stamp(k), *(repr(float(ppg[k]) + d) for d in (-1.0, 0.0, 1.0)), 5000 * (k % 2))
            for k in range(len(t))], delimiter=";")
    _write(folder / "Sense_A1B2_20240611_083000_ACC.txt",
           ("Phone timestamp", "sensor timestamp [ns]", "X [mg]", "Y [mg]", "Z [mg]"),
           [(phone(k), stamp(k), *(repr(float(v) / STANDARD_GRAVITY * 1000) for v in acc[k]))
            for k in range(skip, len(t))], delimiter=";")
    (folder / "Sense_A1B2_20240611_083000_HR.txt").write_text("Phone timestamp;HR [bpm]\n")


def _watch(folder, t, ppg, acc, skip):
    _write(folder / "PPG.csv", ("dataReceived", "timestamp", "ppg", "status"),
           [(EPOCH_MS + 20 * k + 7, EPOCH_MS + 20 * k, repr(float(ppg[k])), 0) for k in range(len(t))])
    _write(folder / "ACC.csv", ("dataReceived", "timestamp", "x", "y", "z"),
           [(EPOCH_MS + 20 * k + 7, EPOCH_MS + 20 * k, *(repr(float(v) / STANDARD_GRAVITY * 4096) for v in acc[k]))
            for k in range(skip, len(t))])
    _write(folder / "HR.csv", ("dataReceived", "timestamp", "hr", "status"), [(EPOCH_MS, EPOCH_MS, 200, 0)])


def _board(folder, t, ppg, acc, skip):
    def tagged(tag, values, lo):
        _write(folder / f"2024-06-11_08-30-00-123456_{tag}.csv",
               ("LocalTimestamp", "EmotiBitTimestamp", "PacketNumber", "DataLength", "TypeTag", "ProtocolVersion",
                "DataReliability", tag),
               [("%.3f" % (EPOCH_MS / 1000 + k / 50), 1000 + 20 * k, k // 2, 2, tag, 1, 100, repr(float(values[k])))
                for k in range(lo, len(t))])
    tagged("PG", ppg, 0)
    tagged("PR", -ppg, 0)        # red is there too: green is read
    for axis, tag in enumerate(("AX", "AY", "AZ")):
        tagged(tag, acc[:, axis] / STANDARD_GRAVITY, skip)


EXPORTS = {"sensor logger": _logger, "watch": _watch, "board": _board}


@pytest.mark.parametrize("kind", sorted(EXPORTS))
def test_an_export_folder_gives_the_one_files_tracks(tmp_path, signals, kind):
    t, ppg, acc, _ = signals
    export = tmp_path / "export"
    export.mkdir()
    EXPORTS[kind](export, t, ppg, acc, skip=100)
    if kind == "watch":
        with pytest.warns(RecordingWarning, match="raw counts read as 1/4096 g"):
            ours = load(export)
    else:
        ours = load(export)
    assert ours.reference is None          # a device's own rate (the watch's HR.csv) is no reference
    _same_tracks(ours, load(_canonical(tmp_path, signals, 100)))


def test_batch_takes_each_export_folder_as_one_recording(tmp_path, signals):
    from pulsaro_tools.batch import recordings_in

    t, ppg, acc, _ = signals
    for kind, write in EXPORTS.items():
        (tmp_path / kind).mkdir()
        write(tmp_path / kind, t[:100], ppg, acc, skip=0)
    (tmp_path / "notes").mkdir()
    (tmp_path / "notes" / "PPG.csv").write_text("who,when\n")
    assert [p.name for p in recordings_in(tmp_path)] == ["board", "sensor logger", "watch"]


@pytest.mark.parametrize("files, problem", [
    ({"PPG.csv": "dataReceived,timestamp,ppg,status\n"}, "a watch export without ACC.csv beside PPG.csv"),
    ({"a_PPG.txt": ";".join(("Phone timestamp", "sensor timestamp [ns]", "channel 0", "channel 1", "channel 2",
                             "ambient")) + "\n",
      "b_PPG.txt": "Phone timestamp\n"}, "a sensor logger's export of several recordings (a_PPG.txt, b_PPG.txt)"),
    ({"x_AX.csv": "LocalTimestamp,EmotiBitTimestamp,PacketNumber,DataLength,TypeTag,ProtocolVersion,"
                  "DataReliability,AX\n"}, "a board's parsed files without x_AY.csv, x_AZ.csv"),
    ({"PPG.csv": "time,ppg\n", "notes.txt": "x"}, "no recording found in the folder; looked for a wristband"),
], ids=["watch without ACC", "two logger sessions", "board without two axes", "none of them"])
def test_a_folder_that_is_no_complete_export_says_what_it_lacks(tmp_path, files, problem):
    for name, text in files.items():
        (tmp_path / name).write_text(text)
    with pytest.raises(RecordingError, match=re.escape(problem)):
        load(tmp_path)


# ------------------------------------------------------- npz stream clocks

def test_npz_streams_by_their_own_timestamps(tmp_path, signals):
    t, ppg, acc, _ = signals
    # the accelerometer at 25 Hz from 2 s in, by its stamps and by its rate and start
    np.savez(tmp_path / "stamps.npz", ppg=ppg, acc=acc[100::2], ppg_t=t + 1000.0, acc_t=t[100::2] + 1000.0)
    np.savez(tmp_path / "rates.npz", ppg=ppg, acc=acc[100::2], fs_ppg=50.0, fs_acc=25.0, acc_start=2.0)
    _same_tracks(load(tmp_path / "stamps.npz"), load(tmp_path / "rates.npz"), bpm=0.0)


@pytest.mark.parametrize("arrays, problem", [
    (dict(ppg_t=np.arange(10.0), fs_ppg=50.0, fs_acc=50.0), "fs_ppg and ppg_t both given"),
    (dict(ppg_t=np.arange(9.0), fs_acc=50.0), r"ppg_t has shape \(9,\) for 10 rows of ppg"),
    (dict(ppg_t=np.r_[0.0, 0.0, np.arange(2.0, 10.0)], fs_acc=50.0), "time stands still at ppg_t 1"),
    (dict(fs_ppg=50.0, acc_t=np.arange(10.0), acc_start=1.0), "acc_start applies to a stream given by its rate"),
], ids=["rate and stamps", "stamps short", "stamps stand still", "start with stamps"])
def test_npz_stream_clock_errors(tmp_path, arrays, problem):
    np.savez(tmp_path / "bad.npz", ppg=np.ones(10), acc=np.zeros((10, 3)), **arrays)
    with pytest.raises(RecordingError, match=problem):
        load(tmp_path / "bad.npz")


def test_a_sensor_clock_beside_a_phone_time_is_the_one_read(tmp_path):
    from pulsaro_tools.readers.csv_file import read_streams

    rows = [(str(np.datetime64(EPOCH_MS + 25 * k, "ms")), 10 ** 12 + 20_000_000 * k, k % 5) for k in range(100)]
    streams = read_streams(str(_write(tmp_path / "ppg.txt", ("Phone time", "Sensor time [ns]", "ppg"), rows,
                                      delimiter=";")), ("ppg",))
    assert (streams.clock, streams.first) == ("relative", 1000.0)
    np.testing.assert_allclose(np.diff(streams.times), 0.02)


def test_the_console_runs_three_files(tmp_path, signals, capsys):
    from pulsaro_tools import cli

    t, ppg, acc, true_hr = signals
    _write(tmp_path / "ppg.csv", ("time_ms", "ppg"), [(EPOCH_MS + 20 * k, repr(float(ppg[k]))) for k in range(len(t))])
    _write(tmp_path / "acc.csv", ("time_ms", "ax", "ay", "az"),
           [(EPOCH_MS + 20 * k, *map(repr, map(float, acc[k]))) for k in range(len(t))])
    _write(tmp_path / "ref.csv", ("time_ms", "bpm"),
           [(EPOCH_MS + 1000 * s, repr(float(true_hr[50 * s]))) for s in range(int(SECONDS))])
    out = tmp_path / "ppg.hr.csv"
    assert cli.main(["run", str(tmp_path / "ppg.csv"), "--acc-file", str(tmp_path / "acc.csv"),
                     "--ref-file", str(tmp_path / "ref.csv"), "--method", "exact", "--out", str(out)]) == 0
    assert "accuracy against the reference (instantaneous, every second)" in capsys.readouterr().out
    assert out.exists()


def test_a_long_streams_times_are_moved_a_piece_at_a_time(tmp_path, monkeypatch):
    from pulsaro_tools.readers import multi_file

    _write(tmp_path / "ppg.csv", ("time_ms", "ppg"), [(EPOCH_MS + 20 * k, k % 9) for k in range(300)])
    _write(tmp_path / "acc.csv", ("time_ms", "x", "y", "z"), [(EPOCH_MS + 1010 + 20 * k, 0, 0, 1) for k in range(300)])
    whole = multi_file.read_stream_files(str(tmp_path / "ppg.csv"), str(tmp_path / "acc.csv"))
    monkeypatch.setattr(multi_file, "SPOOL_ROWS", 16)
    monkeypatch.setattr(multi_file, "PIECE_ROWS", 7)
    pieces = multi_file.read_stream_files(str(tmp_path / "ppg.csv"), str(tmp_path / "acc.csv"))
    assert not pieces.acc_times.flags.writeable        # a spool's read-only map
    np.testing.assert_array_equal(pieces.acc_times, whole.acc_times)
    assert whole.acc_times[0] == pytest.approx(1.01)


def test_board_axes_sampled_apart_are_refused(tmp_path, signals):
    t, ppg, acc, _ = signals
    _board(tmp_path, t, ppg, acc, skip=0)
    az = tmp_path / "2024-06-11_08-30-00-123456_AZ.csv"
    az.write_text("".join(az.read_text().splitlines(keepends=True)[:-10]))
    with pytest.raises(RecordingError, match=r"the accelerometer's axis files hold 2000, 2000, 1990 rows"):
        load(tmp_path)
