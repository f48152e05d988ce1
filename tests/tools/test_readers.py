"""Readers on real files in tmp_path: every format, the time-column rules,
and the one-line errors for bad input."""

import os
import pickle
import pickletools
import struct
import tracemalloc
import zipfile

import numpy as np
import pytest

from pulsaro_tools.errors import RecordingError
from pulsaro_tools.readers import format_of, read_recording
from pulsaro_tools.resample import to_analyzer_clock

LAYOUT = "t,ppg,acc_x,acc_y,acc_z"


def _write(tmp_path, name, text):
    path = tmp_path / name
    path.write_text(text)
    return str(path)


def _rows(times):
    """CSV data rows: ppg = 100 + row, accelerometer (row, 0, 9.8)."""
    return "".join("%s,%d,%d,0,9.8\n" % (t, 100 + k, k) for k, t in enumerate(times))


# ------------------------------------------------------------------ CSV

def test_csv_default_layout_with_a_reference(tmp_path):
    rows = "".join("%.2f,%d,0.1,0.2,9.8,%s\n" % (k / 50.0, 100 + k, 70 + k // 50 if k < 150 else "nan")
                   for k in range(200))
    path = _write(tmp_path, "rec.csv", LAYOUT + ",ref_hr\n" + rows)
    rec = read_recording(path)
    assert rec.source == path and rec.acc_units == "m/s2"
    np.testing.assert_array_equal(rec.ppg, 100 + np.arange(200.0))
    np.testing.assert_array_equal(rec.acc[5], [0.1, 0.2, 9.8])
    np.testing.assert_allclose(rec.ppg_times, np.arange(200) / 50.0)
    # Per-sample reference, read once per second at the last row at or before it;
    # second 3 holds nan (no reference) and is left out.
    np.testing.assert_array_equal(rec.reference.times, [1.0, 2.0])
    np.testing.assert_array_equal(rec.reference.bpm, [71.0, 72.0])
    assert (rec.reference.window, rec.reference.step) == (0.0, 1.0)


SECONDS = ["%.2f" % (k / 50.0) for k in range(100)]
CASES = {
    "seconds": ("t", SECONDS),
    "unix seconds": ("t", ["%.2f" % (1718094600 + k / 50.0) for k in range(100)]),
    "milliseconds by step": ("t", [str(20 * k) for k in range(100)]),
    "unix milliseconds by step": ("t", [str(1718094600000 + 20 * k) for k in range(100)]),
    "milliseconds by name": ("t_ms", ["%.3f" % (0.02 * k) for k in range(100)]),
    "seconds by name": ("time_s", ["%d" % (20 * k) for k in range(100)]),
    "ISO": ("t", ["2024-06-11T08:30:%06.3f" % (k / 50.0) for k in range(100)]),
    "ISO with a space": ("t", ["2024-06-11 08:30:%06.3f" % (k / 50.0) for k in range(100)]),
    "ISO in UTC": ("t", ["2024-06-11T08:30:%06.3fZ" % (k / 50.0) for k in range(100)]),
    "ISO with an offset": ("t", ["2024-06-11T10:30:%06.3f+02:00" % (k / 50.0) for k in range(100)]),
}
SCALE = {"milliseconds by name": 0.001, "seconds by name": 20.0 * 50.0}


@pytest.mark.parametrize("case", sorted(CASES))
def test_csv_time_column_kinds(tmp_path, case):
    name, cells = CASES[case]
    path = _write(tmp_path, "rec.csv", "%s,ppg,acc_x,acc_y,acc_z\n" % name + _rows(cells))
    rec = read_recording(path, columns={"t": name})
    expected = np.arange(100) / 50.0
    if case == "milliseconds by name":
        expected = 0.02 * np.arange(100) / 1000.0
    elif case == "seconds by name":
        expected = 20.0 * np.arange(100)
    np.testing.assert_allclose(rec.ppg_times, expected, atol=1e-6)
    np.testing.assert_array_equal(rec.acc_times, rec.ppg_times)


def test_csv_without_time_column_at_a_given_rate(tmp_path):
    path = _write(tmp_path, "rec.csv", "red,ax,ay,az\n" + "".join("%d,0,0,1\n" % k for k in range(64)))
    rec = read_recording(path, fs=32.0, acc_units="g",
                         columns={"ppg": "red", "acc_x": "ax", "acc_y": "ay", "acc_z": "az"})
    assert rec.fs_ppg == rec.fs_acc == 32.0 and rec.ppg_times is None and rec.acc_units == "g"
    out = to_analyzer_clock(rec)
    assert len(out.ppg) == 100
    np.testing.assert_allclose(out.acc[:, 2], 9.80665)


def test_csv_other_delimiters_and_a_byte_order_mark(tmp_path):
    path = tmp_path / "rec.csv"
    path.write_bytes(b"\xef\xbb\xbf" + (LAYOUT.replace(",", ";") + "\n" +
                                        _rows(SECONDS).replace(",", ";")).encode())
    rec = read_recording(str(path))
    np.testing.assert_array_equal(rec.ppg, 100 + np.arange(100.0))


def _error(path, **options):
    with pytest.raises(RecordingError) as info:
        read_recording(path, **options)
    return str(info.value)


BAD_CSV = [
    ("missing column", "t,red,ir,acc_x,acc_y,acc_z\n0,1,2,3,4,5\n", {},
     "column 'ppg' missing (found: t, red, ir, acc_x, acc_y, acc_z)"),
    ("missing time column", "ppg,acc_x,acc_y,acc_z\n1,2,3,4\n", {},
     "column 't' missing (found: ppg, acc_x, acc_y, acc_z); give the sampling rate when the file "
     "has no time column"),
    ("missing named reference", LAYOUT + "\n" + _rows(SECONDS), {"columns": {"ref_hr": "ecg_hr"}},
     "column 'ecg_hr' missing (found: t, ppg, acc_x, acc_y, acc_z)"),
    ("non-numeric cell", LAYOUT + "\n" + _rows(SECONDS[:4]) + "0.08,12a,1,0,9.8\n", {},
     "row 6, column 'ppg': '12a' is not a number"),
    ("empty cell", LAYOUT + "\n" + _rows(SECONDS[:2]) + "0.04,100,,0,9.8\n", {},
     "row 4, column 'acc_x': empty cell"),
    ("short row", LAYOUT + "\n" + _rows(SECONDS[:2]) + "0.04,100\n", {},
     "row 4 has 2 cells, the header has 5"),
    ("time backwards", LAYOUT + "\n" + _rows(["0.00", "0.02", "0.04", "0.03", "0.08"]), {},
     "time goes backwards at row 5 (0.03 s after 0.04 s)"),
    ("time standing still", LAYOUT + "\n" + _rows(["0.00", "0.02", "0.02"]), {},
     "time stands still at row 4 (0.02 s after 0.02 s)"),
    ("bad timestamp", LAYOUT + "\n" + "2024-06-11T08:30:00,1,0,0,9.8\nlater,1,0,0,9.8\n", {},
     "row 3, column 't': 'later' is not a number or an ISO timestamp"),
    ("empty file", "", {}, "empty file"),
    ("blank file", "\n\n", {}, "empty file"),
    ("header only", LAYOUT + "\n", {}, "no data rows after the header"),
    ("unknown unit", LAYOUT + "\n" + _rows(SECONDS), {"acc_units": "furlongs"},
     "unknown accelerometer units 'furlongs' (known: m/s2, g, counts64, mg, N/g)"),
    ("zero rate", "ppg,acc_x,acc_y,acc_z\n1,2,3,4\n", {"fs": 0}, "given sampling rate 0 is not a positive number"),
    ("negative rate", "ppg,acc_x,acc_y,acc_z\n1,2,3,4\n", {"fs": -50.0},
     "given sampling rate -50.0 is not a positive number"),
    ("rate not a number", "ppg,acc_x,acc_y,acc_z\n1,2,3,4\n", {"fs": "fifty"},
     "given sampling rate 'fifty' is not a positive number"),
    ("unknown role", LAYOUT + "\n" + _rows(SECONDS), {"columns": {"red": "ppg"}},
     "unknown column role 'red' (roles: t, ppg, acc_x, acc_y, acc_z, ref_hr)"),
]


@pytest.mark.parametrize("text, options, problem", [case[1:] for case in BAD_CSV], ids=[c[0] for c in BAD_CSV])
def test_csv_errors_name_the_file_and_the_problem(tmp_path, text, options, problem):
    path = _write(tmp_path, "walk.csv", text)
    assert _error(path, **options) == "%s: %s" % (path, problem)


def _text_kinds():
    k = range(300)
    ppg, acc = [2000 + i % 7 for i in k], ["%r,%r,%r" % (0.1 * (i % 3), 0.2, 9.8 + 0.01 * (i % 5)) for i in k]
    ref = ["nan" if i % 40 < 10 else "%d" % (60 + i // 50) for i in k]
    seconds = "t,ppg,acc_x,acc_y,acc_z,ref_hr\r\n" + "".join(
        ("\r\n" if i == 77 else "") + ('"%r","%d",%s,%s\r\n' if i % 9 == 0 else "%r,%d,%s,%s\r\n")
        % (i / 50.0, p, a, r) for i, p, a, r in zip(k, ppg, acc, ref))
    iso = "t,ppg,acc_x,acc_y,acc_z\n" + "".join("2024-06-11T08:30:%06.3f%s,%d,%s\n" % (i / 50.0, "Z" if i > 200 else "", p, a)
                                              for i, p, a in zip(k, ppg, acc))
    epoch_ns = "t,ppg,acc_x,acc_y,acc_z\n" + "".join("%d,%d,%s\n" % (1718094600123456789 + 20_000_000 * i, p, a)
                                                  for i, p, a in zip(k, ppg, acc))
    spaces = "ppg  acc_x  acc_y  acc_z  ref_hr\n" + "".join("%d %s %s\n" % (p, a.replace(",", "  "), r)
                                                            for p, a, r in zip(ppg, acc, ref))
    return {"seconds, quotes, CRLF, a blank line": (seconds, {}), "ISO, zoned at the end": (iso, {}),
            "epoch nanoseconds": (epoch_ns, {}), "spaces at a given rate": (spaces, {"fs": 50.0})}


TEXT_KINDS = _text_kinds()


@pytest.mark.parametrize("kind", list(TEXT_KINDS))
def test_csv_read_in_tiny_chunks_and_spooled_is_the_same(tmp_path, monkeypatch, kind):
    from pulsaro_tools import checks
    from pulsaro_tools.readers import csv_file

    text, options = TEXT_KINDS[kind]
    path = tmp_path / "rec.csv"
    path.write_bytes(text.encode())
    whole = read_recording(str(path), **options)
    for module, name, value in ((csv_file, "CHUNK_LINES", 7), (csv_file, "BLOCK_BYTES", 50),
                                (csv_file, "SPOOL_ROWS", 10), (csv_file, "PIECE_ROWS", 5), (checks, "PIECE_ROWS", 5)):
        monkeypatch.setattr(module, name, value)
    pieces = read_recording(str(path), **options)
    assert not pieces.ppg.flags.writeable and not pieces.acc.flags.writeable      # memory maps
    assert whole.ppg.flags.writeable
    for field in ("ppg", "acc", "ppg_times", "acc_times"):
        np.testing.assert_array_equal(getattr(pieces, field), getattr(whole, field))
    assert (pieces.acc_units, pieces.fs_ppg) == (whole.acc_units, whole.fs_ppg)
    if whole.reference is not None:
        assert len(whole.reference.times) > 2
        np.testing.assert_array_equal(pieces.reference.times, whole.reference.times)
        np.testing.assert_array_equal(pieces.reference.bpm, whole.reference.bpm)


def test_csv_quoted_cells_read_as_plain_ones(tmp_path):
    plain = LAYOUT + ",note\n" + "".join("%s,%d,%d,0,9.8,x\n" % (t, 100 + k, k) for k, t in enumerate(SECONDS))
    quoted = "".join(",".join('"%s"' % c for c in line.split(",")) + "\n" for line in plain.splitlines())
    quoted = quoted.replace('"x"', '"left, wrist"')       # a delimiter inside a column not read
    a, b = read_recording(_write(tmp_path, "plain.csv", plain)), read_recording(_write(tmp_path, "q.csv", quoted))
    for field in ("ppg", "acc", "ppg_times"):
        np.testing.assert_array_equal(getattr(a, field), getattr(b, field))


@pytest.mark.parametrize("rate", [1000, 2000])
def test_csv_epoch_nanoseconds_keep_their_steps(tmp_path, rate):
    # float64 holds 1.7e18 only to 256 ns: the step must come from the integers,
    # and the unit that dates the clock wins over one whose rate merely fits
    rows = "".join("%d,1,0,0,9.8\n" % (1718094600000000000 + 10 ** 9 // rate * k) for k in range(5 * rate))
    rec = read_recording(_write(tmp_path, "ns.csv", LAYOUT + "\n" + rows))
    np.testing.assert_array_equal(rec.ppg_times, np.arange(5 * rate) / float(rate))


@pytest.mark.parametrize("head, width", [
    ("", 12005),                                                      # a header of 120 KB
    ("# logger notes, line %d\n" * 3000 % tuple(range(3000)), 5),      # 70 KB of comment lines
])
def test_csv_header_past_the_first_64_kib(tmp_path, head, width):
    names = LAYOUT.split(",") + ["extra%d" % k for k in range(width - 5)]
    rows = "".join(",".join([t, str(100 + k), str(k), "0", "9.8"] + ["1"] * (width - 5)) + "\n"
                   for k, t in enumerate(SECONDS))
    rec = read_recording(_write(tmp_path, "wide.csv", head + ",".join(names) + "\n" + rows))
    np.testing.assert_array_equal(rec.ppg, 100 + np.arange(100.0))


@pytest.mark.parametrize("name, key", [
    ("X [mg]", ("x", "mg")), ("acc (x) [mg]", ("acc(x)", "mg")), ("t(ms) ", ("t", "ms")), ("z [[g]", ("z", "[g")),
    ("ppg)", ("ppg)", "")), ("(s)", ("", "s")), ("a [b) c]", ("a[b)c]", "")),
])
def test_csv_unit_in_brackets_at_the_name_end(name, key):
    from pulsaro_tools.readers.csv_file import _key

    assert _key(name) == key


# ------------------------------------------------------------ dispatcher

@pytest.mark.parametrize("name, fmt, expected", [
    ("a.csv", None, "csv"), ("a.TXT", None, "csv"), ("a.zip", None, "e4"), ("a.pkl", None, "pickle"),
    ("a.npz", None, "npz"), ("a.dat", "csv", "csv"), ("a.csv", "E4", "e4"), ("a.bin", "pkl", "pickle"),
])
def test_format_from_the_name_or_given(name, fmt, expected):
    assert format_of(name, fmt) == expected


def test_folder_is_an_export(tmp_path):
    assert format_of(str(tmp_path)) == "e4"


@pytest.mark.parametrize("name, options, problem", [
    ("nothing.csv", {}, "no such file or folder"),
    ("a.dat", {}, "not a format read here (it reads text tables (.csv, .tsv, .txt), .npz archives, subject "
                  "pickles, wristband exports (a folder or .zip), EDF/BDF, WFDB records (.hea), Parquet and Avro)"),
    ("a.csv", {"fmt": "hdf5"}, "unknown format 'hdf5' (known: csv, e4, pickle, npz, edf, wfdb, parquet, avro)"),
    ("a.npz", {"fs": 50.0}, "a sampling rate applies to text and Parquet files only"),
    ("a.npz", {"columns": {"ppg": "bvp"}}, "column and signal names apply to text, Parquet, EDF and WFDB files "
                                            "only"),
])
def test_dispatcher_errors(tmp_path, name, options, problem):
    path = str(tmp_path / name)
    if name != "nothing.csv":
        open(path, "wb").close()
    assert _error(path, **options) == "%s: %s" % (path, problem)


# ------------------------------------------------------------- E4 export

START = 1495437325.0


def _e4_files(bvp_start=START, acc_start=START + 0.5, with_hr=True):
    """A small export: 20 s of BVP at 64 Hz, ACC at 32 Hz in 1/64 g."""
    bvp = np.round(100 * np.sin(2 * np.pi * 1.2 * np.arange(64 * 20) / 64.0), 2)
    files = {
        "BVP.csv": "%.6f\n64.000000\n" % bvp_start + "".join("%.2f\n" % v for v in bvp),
        "ACC.csv": "%.6f, %.6f, %.6f\n32.000000, 32.000000, 32.000000\n" % ((acc_start,) * 3)
                   + "".join("%d,%d,%d\n" % (-4 + k % 3, 36, 52) for k in range(32 * 19)),
    }
    if with_hr:
        files["HR.csv"] = "%.6f\n1.000000\n" % (bvp_start + 10) + "".join("%.2f\n" % (72 + k) for k in range(10))
    return files, bvp


def _export_folder(root, files):
    root.mkdir()
    for name, text in files.items():
        (root / name).write_text(text)
    return str(root)


def _export_zip(path, files, folder=""):
    with zipfile.ZipFile(path, "w") as archive:
        for name, text in files.items():
            archive.writestr(folder + name, text)
    return str(path)


@pytest.mark.parametrize("packing", ["folder", "zip", "zip with a folder inside"])
def test_e4_export(tmp_path, packing):
    files, bvp = _e4_files()
    if packing == "folder":
        path = _export_folder(tmp_path / "S1_E4", files)
    else:
        path = _export_zip(tmp_path / "S1_E4.zip", files, "S1_E4/" if "inside" in packing else "")
    rec = read_recording(path)
    np.testing.assert_array_equal(rec.ppg, bvp)
    assert rec.fs_ppg == 64.0 and rec.fs_acc == 32.0 and rec.acc_units == "counts64"
    assert (rec.ppg_start, rec.acc_start) == (0.0, 0.5)
    np.testing.assert_array_equal(rec.acc[:2], [[-4, 36, 52], [-3, 36, 52]])
    # HR value k averages the 10 s before HR start + k.
    np.testing.assert_allclose(rec.reference.times, 10.0 + np.arange(10))
    assert (rec.reference.window, rec.reference.step) == (10.0, 1.0)
    out = to_analyzer_clock(rec)
    assert out.origin == 0.5 and len(out.ppg) == 19 * 50 and out.notes == ()
    np.testing.assert_allclose(out.reference.times, 9.5 + np.arange(10))
    np.testing.assert_allclose(np.linalg.norm(out.acc, axis=1).mean(), 9.80665 * np.sqrt(16 + 36**2 + 52**2) / 64,
                               rtol=1e-2)


def test_e4_export_without_hr_has_no_reference(tmp_path):
    files, _ = _e4_files(with_hr=False)
    assert read_recording(_export_folder(tmp_path / "e4", files)).reference is None


@pytest.mark.parametrize("change, problem", [
    ({"ACC.csv": None}, "no ACC.csv in the export"),
    ({"BVP.csv": "1495437325\n"}, "BVP.csv: needs a start-time row and a rate row"),
    ({"BVP.csv": "start\n64\n1\n"}, "BVP.csv row 1: expected the start time, found 'start'"),
    ({"BVP.csv": "1495437325\n0\n1\n"}, "BVP.csv sampling rate 0.0 is not a positive number"),
    ({"BVP.csv": "nan\n64\n1\n"}, "BVP.csv row 1: the start time 'nan' is not a finite number"),
    ({"ACC.csv": "inf,inf,inf\n32,32,32\n1,2,3\n"}, "ACC.csv row 1: the start time 'inf' is not a finite number"),
    ({"BVP.csv": "1495437325\n64\n1.0\n2.0\nx\n"}, "BVP.csv row 5: 'x' is not a number"),
    ({"ACC.csv": "1495437325,1495437325,1495437325\n32,32,32\n1,2,3\n4,5\n"}, "ACC.csv row 4 has 2 cells, expected 3"),
])
def test_e4_errors(tmp_path, change, problem):
    files, _ = _e4_files()
    for name, text in change.items():
        if text is None:
            del files[name]
        else:
            files[name] = text
    path = _export_zip(tmp_path / "bad.zip", files)
    assert _error(path) == "%s: %s" % (path, problem)


def test_e4_member_is_parsed_a_block_at_a_time(tmp_path):
    # CRLF rows of distinct values over many blocks: the rows come out whole
    # and in order, and what is held at the peak is the samples, not the text
    rows = 1 << 21
    path = tmp_path / "long.zip"
    files, _ = _e4_files(with_hr=False)
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as archive:
        archive.writestr("BVP.csv", "%r\r\n64\r\n" % START + "".join("%d\r\n" % k for k in range(rows)))
        archive.writestr("ACC.csv", files["ACC.csv"])
    tracemalloc.start()
    try:
        rec = read_recording(str(path))
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    np.testing.assert_array_equal(rec.ppg, np.arange(rows))
    samples = rows * 8
    assert peak < 2 * samples + (8 << 20), "peak %d bytes for %d bytes of samples" % (peak, samples)


# ------------------------------------------------------- subject pickles

def _subject(acc_scale=1.0):
    rng = np.random.default_rng(0)
    return {
        "signal": {"wrist": {"BVP": rng.normal(size=(64 * 20, 1)),
                             "ACC": acc_scale * (np.array([0.0, 0.0, 1.0]) + rng.normal(0, 0.01, (32 * 20, 3))),
                             "EDA": rng.normal(size=(80, 1))},
                   "chest": {"ECG": rng.normal(size=(700, 1))}},
        "label": np.array([70.0, 71.5, 73.0, 72.0, 71.0, 70.5, 70.0]),
        "subject": "S1",
        "activity": np.zeros((20, 1)),
    }


@pytest.mark.parametrize("protocol", [2, 4, 5])
@pytest.mark.parametrize("scale, units", [(1.0, "g"), (64.0, "counts64")])
def test_subject_pickle(tmp_path, protocol, scale, units):
    subject = _subject(scale)
    path = tmp_path / "S1.pkl"
    path.write_bytes(pickle.dumps(subject, protocol=protocol))
    rec = read_recording(str(path))
    np.testing.assert_array_equal(rec.ppg, subject["signal"]["wrist"]["BVP"][:, 0])
    np.testing.assert_array_equal(rec.acc, subject["signal"]["wrist"]["ACC"])
    assert (rec.fs_ppg, rec.fs_acc, rec.acc_units) == (64.0, 32.0, units)
    # Window k covers [2k, 2k + 8) and is compared at its end.
    np.testing.assert_array_equal(rec.reference.times, [8.0, 10, 12, 14, 16, 18, 20])
    np.testing.assert_array_equal(rec.reference.bpm, subject["label"])
    assert (rec.reference.window, rec.reference.step) == (8.0, 2.0)
    out = to_analyzer_clock(rec)
    assert out.notes == () and len(out.ppg) == 1000
    assert read_recording(str(path), acc_units="m/s2").acc_units == "m/s2"


def _python2_pickle(values):
    """The bytes Python 2 with NumPy 1 wrote for {'signal': {'wrist': {...}}}:
    GLOBAL opcodes and the array buffer as a byte string (SHORT_BINSTRING)."""
    def array(a):
        raw = a.astype("<f8").tobytes()
        return (b"cnumpy.core.multiarray\n_reconstruct\nq\x01cnumpy\nndarray\nq\x02K\x00\x85U\x01b\x87R"
                + b"(K\x01" + b"".join(b"K" + bytes([d]) for d in a.shape)
                + {1: b"\x85", 2: b"\x86"}[a.ndim]
                + b"cnumpy\ndtype\nU\x02f8K\x00K\x01\x87R(K\x03U\x01<NNNJ\xff\xff\xff\xffJ\xff\xff\xff\xffK\x00tb"
                + b"\x89T" + struct.pack("<I", len(raw)) + raw + b"tb")
    wrist = (b"}(U\x03BVP" + array(values["BVP"]) + b"U\x03ACC" + array(values["ACC"]) + b"u")
    return (b"\x80\x02}(U\x06signal}(U\x05wrist" + wrist + b"uU\x05label" + array(values["label"]) + b"u.")


def test_python2_subject_pickle_with_latin1_buffers(tmp_path):
    rng = np.random.default_rng(1)
    values = {"BVP": rng.normal(size=(128, 1)), "ACC": np.tile([0.0, 0.0, 1.0], (64, 1)) + 0.01,
              "label": np.array([66.0])}
    # Byte values past 127 in the buffers are what latin-1 decoding is for.
    assert any(b > 127 for b in values["BVP"].tobytes())
    path = tmp_path / "S2.pkl"
    path.write_bytes(_python2_pickle(values))
    rec = read_recording(str(path))
    np.testing.assert_array_equal(rec.ppg, values["BVP"][:, 0])
    np.testing.assert_array_equal(rec.acc, values["ACC"])
    np.testing.assert_array_equal(rec.reference.bpm, [66.0])


class _RunsCommand:
    def __init__(self, call, argument):
        self.call, self.argument = call, argument

    def __reduce__(self):
        return self.call, (self.argument,)


@pytest.mark.parametrize("call, protocol", [(os.system, 2), (os.system, 4), (eval, 4), (exec, 5)],
                         ids=["os.system-2", "os.system-4", "eval-4", "exec-5"])
def test_hostile_pickle_is_refused_and_nothing_runs(tmp_path, call, protocol):
    marker = tmp_path / "ran"
    command = ("touch %s" % marker if call is os.system
               else "open(%r, 'w').close()" % str(marker))
    subject = _subject()
    subject["signal"]["wrist"]["BVP"] = _RunsCommand(call, command)
    path = tmp_path / "S9.pkl"
    path.write_bytes(pickle.dumps(subject, protocol=protocol))
    named = "%s.%s" % (call.__module__, call.__name__)
    assert _error(str(path)) == ("%s: pickle holds %s, which is not an array or plain container; "
                                 "refusing to load it" % (path, named))
    assert not marker.exists()


@pytest.mark.parametrize("content, problem", [
    (b"not a pickle at all", "not a readable pickle ("),
    (pickle.dumps({"signal": {"chest": {}}}), "signal has no 'wrist' (keys: chest)"),
    (pickle.dumps([1, 2, 3]), "the pickle is a list, not a dict"),
    (pickle.dumps({"signal": {"wrist": {"BVP": np.zeros(64), "ACC": np.zeros((32, 2))}}}),
     "signal/wrist/ACC has shape (32, 2), expected (n, 3)"),
])
def test_subject_pickle_errors(tmp_path, content, problem):
    path = tmp_path / "S3.pkl"
    path.write_bytes(content)
    assert _error(str(path)).startswith("%s: %s" % (path, problem))


def _with_memo_store(data, slot, protocol):
    """``data`` with one more memo store of ``slot`` just before its STOP (a frame grown to hold it)."""
    store = b"p%d\n" % slot if protocol == 0 else b"r" + struct.pack("<I", slot)
    data = bytearray(data[:-1] + store + data[-1:])
    if data[2:3] == b"\x95":
        struct.pack_into("<Q", data, 3, struct.unpack_from("<Q", data, 3)[0] + len(store))
    return bytes(data)


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_a_memo_slot_may_be_no_further_out_than_the_opcodes_before_it(protocol):
    from pulsaro_tools.readers.safe_pickle import load_arrays

    subject = {"label": np.arange(3.0), "names": ["a", "b", "a"], "pair": (1, 2)}
    data = pickle.dumps(subject, protocol=protocol)
    before = sum(1 for _ in pickletools.genops(data)) - 1          # the opcodes before STOP
    loaded = load_arrays(_with_memo_store(data, before, protocol), "S1.pkl")
    np.testing.assert_array_equal(loaded["label"], subject["label"])
    assert loaded["names"] == subject["names"] and loaded["pair"] == subject["pair"]
    for slot in (before + 1, 1 << 27, (1 << 32) - 1):
        with pytest.raises(RecordingError, match="pickle stores memo slot %d after only %d opcodes" % (slot, before)):
            load_arrays(_with_memo_store(data, slot, protocol), "S1.pkl")


def test_a_number_type_takes_only_the_plain_state_numpy_writes():
    from pulsaro_tools.readers.safe_pickle import load_arrays

    big_endian = np.arange(3, dtype=">i2")
    loaded = load_arrays(pickle.dumps({"x": big_endian}, protocol=2), "S1.pkl")["x"]
    assert loaded.dtype == big_endian.dtype and loaded.tolist() == [0, 1, 2]
    # NumPy's own __setstate__ would make an |S-5 or |S1073741824 of these
    data = pickle.dumps({"BVP": np.zeros(0, "S3")}, protocol=2)
    for elsize in (b"J\xfb\xff\xff\xff", b"J\x00\x00\x00\x40"):
        assert data.count(b"K\x03K\x01K\x00") == 1
        with pytest.raises(RecordingError, match=r"gives the number type \|S3 a state of another form"):
            load_arrays(data.replace(b"K\x03K\x01K\x00", elsize + b"K\x01K\x00"), "S1.pkl")


def test_a_name_the_pickle_uses_cannot_be_changed_by_it():
    from pulsaro_tools.readers import safe_pickle

    # BUILD with a slot state sets attributes: here the defaults of the
    # function that answers numpy.dtype, for every later load
    hostile = b"cnumpy\ndtype\n(N}V__defaults__\n(I1\ntstb."
    with pytest.raises(RecordingError, match="gives a name it uses a state"):
        safe_pickle.load_arrays(hostile, "S1.pkl")
    assert safe_pickle._dtype.__defaults__ == (False, True)


_COUNTED = {op.name: op for op in pickletools.opcodes if op.arg is not None and op.arg.n < pickletools.UP_TO_NEWLINE}
_WIDTH = {pickletools.TAKEN_FROM_ARGUMENT1: "<B", pickletools.TAKEN_FROM_ARGUMENT4: "<i",
          pickletools.TAKEN_FROM_ARGUMENT4U: "<I", pickletools.TAKEN_FROM_ARGUMENT8U: "<Q"}


@pytest.mark.parametrize("name", sorted(_COUNTED))
def test_a_counted_argument_may_claim_the_bytes_left_and_no_more(name):
    from pulsaro_tools.readers.safe_pickle import check_opcodes

    op = _COUNTED[name]
    payload = b"abcdefgh"

    def claiming(count):
        return b"\x80\x05" + op.code.encode("latin-1") + struct.pack(_WIDTH[op.arg.n], count) + payload + b"."

    check_opcodes(claiming(len(payload)), "S1.pkl")
    with pytest.raises(RecordingError, match=r"S1.pkl: pickle's %s at byte 2 claims 10 bytes, more than the 9 left"
                       % name):
        check_opcodes(claiming(len(payload) + 2), "S1.pkl")


# ------------------------------------------------------------------- npz

def test_npz_with_a_windowed_reference(tmp_path):
    path = str(tmp_path / "rec.npz")
    ppg = np.arange(64 * 10.0)
    np.savez(path, ppg=ppg, acc=np.tile([0, 0, 1000], (32 * 10, 1)), fs_ppg=64, fs_acc=32.0,
             acc_units="mg", ref_hr=np.array([60.0, 62.0]), ref_window=8.0, ref_step=2.0, acc_start=0.25)
    rec = read_recording(path)
    np.testing.assert_array_equal(rec.ppg, ppg)
    assert (rec.fs_ppg, rec.fs_acc, rec.acc_units, rec.acc_start) == (64.0, 32.0, "mg", 0.25)
    np.testing.assert_array_equal(rec.reference.times, [8.0, 10.0])
    assert read_recording(path, acc_units="g").acc_units == "g"
    out = to_analyzer_clock(rec)
    np.testing.assert_allclose(out.acc[:, 2], 9.80665)


def test_npz_reference_at_given_times(tmp_path):
    path = str(tmp_path / "rec.npz")
    np.savez(path, ppg=np.zeros(100), acc=np.zeros((100, 3)), fs_ppg=50, fs_acc=50,
             ref_hr=np.array([60.0, 61.0]), ref_times=np.array([0.5, 1.5]))
    rec = read_recording(path)
    np.testing.assert_array_equal(rec.reference.times, [0.5, 1.5])
    assert rec.reference.window == 0.0


@pytest.mark.parametrize("reference, noted", [
    (dict(ref_hr=np.array([60.0, 61.0]), ref_window=8.0, ref_step=1.0), None),
    (dict(ref_hr=np.array([60.0, 61.0]), ref_times=np.array([1.0, 2.5])), None),
    (dict(ref_hr=np.array([60.0, 61.0]), ref_window=30.0),
     "none of the reference's 2 windows ends, with a rate, within the 10 s the recording covers"),
    (dict(ref_hr=np.array([60.0, 61.0]), ref_times=np.array([-3.0, 11.0])), "none of the reference's 2 windows ends"),
    (dict(ref_hr=np.array([np.nan, np.nan]), ref_window=8.0), "none of the reference's 2 windows ends, with a rate"),
    (dict(ref_hr=np.zeros(0)), "the reference has no windows"),
])
def test_npz_reference_that_nothing_can_be_scored_against_is_noted(tmp_path, reference, noted):
    path = str(tmp_path / "rec.npz")
    np.savez(path, ppg=np.zeros(500), acc=np.zeros((500, 3)), fs_ppg=50, fs_acc=50, **reference)
    notes = read_recording(path).notes
    if noted is None:
        assert notes == ()
    else:
        [note] = notes
        assert note.startswith("%s: %s" % (path, noted)) and note.endswith("; nothing is scored against it")


def test_npz_ppg_as_one_column(tmp_path):
    path = str(tmp_path / "rec.npz")
    np.savez(path, ppg=np.arange(100.0).reshape(100, 1), acc=np.zeros((100, 3)), fs_ppg=50, fs_acc=50)
    np.testing.assert_array_equal(read_recording(path).ppg, np.arange(100.0))


@pytest.mark.parametrize("arrays, problem", [
    (dict(ppg=np.zeros(10), acc=np.zeros((10, 3)), fs_ppg=50), "array 'fs_acc' missing (found: ppg, acc, fs_ppg)"),
    (dict(ppg=np.zeros(10), acc=np.zeros((10, 3)), fs_ppg=50, fs_acc=-1), "fs_acc sampling rate -1.0 is not a positive number"),
    (dict(ppg=np.zeros(10), acc=np.zeros((10, 3)), fs_ppg=np.array([50, 50]), fs_acc=50),
     "fs_ppg must be one number (found int64 of shape (2,))"),
    (dict(ppg=np.zeros(10), acc=np.zeros((10, 3)), fs_ppg=50, fs_acc=50, acc_start=np.nan),
     "acc_start is not a finite number (found nan)"),
    (dict(ppg=np.zeros(10), acc=np.zeros((10, 3)), fs_ppg=50, fs_acc=50, ppg_start=np.inf),
     "ppg_start is not a finite number (found inf)"),
    (dict(ppg=np.zeros((10, 2, 1)), acc=np.zeros((10, 3)), fs_ppg=50, fs_acc=50),
     "ppg has shape (10, 2, 1), expected (n,) or (n, channels)"),
    (dict(ppg=np.float64(1.0), acc=np.zeros((10, 3)), fs_ppg=50, fs_acc=50),
     "ppg has shape (), expected (n,) or (n, channels)"),
    (dict(ppg=np.array(["a", "b"]), acc=np.zeros((10, 3)), fs_ppg=50, fs_acc=50), "ppg holds <U1, not numbers"),
    (dict(ppg=np.array([{"x": 1}], dtype=object), acc=np.zeros((10, 3)), fs_ppg=50, fs_acc=50),
     "holds Python objects; only plain arrays are read"),
])
def test_npz_errors(tmp_path, arrays, problem):
    path = str(tmp_path / "rec.npz")
    np.savez(path, **arrays)
    assert _error(path) == "%s: %s" % (path, problem)


def test_npz_that_is_not_an_archive(tmp_path):
    path = _write(tmp_path, "rec.npz", "hello")
    assert _error(path).startswith("%s: not a readable .npz archive (" % path)


def test_recording_error_crosses_a_pickle_intact():
    # batch workers hand their errors back to the client through pickles
    import pickle

    from pulsaro_tools.errors import RecordingError

    error = pickle.loads(pickle.dumps(RecordingError("walk.csv", "column 'ppg' missing")))
    assert type(error) is RecordingError
    assert (str(error), error.source, error.problem) == (
        "walk.csv: column 'ppg' missing", "walk.csv", "column 'ppg' missing")
