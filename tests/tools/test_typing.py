"""Type information shipped with the package, checked as a user's type checker sees it.

The stubs of the extension module are compared with the built module by
mypy's stubtest; the toolkit and a user-style script pass ``mypy --strict``;
and a script that misuses the API is refused line by line, which shows that
the installed stubs and the toolkit's ``py.typed`` are what mypy reads (a
checker that found neither would see ``Any`` and accept everything).
Needs mypy (the ``test`` extra brings it, through ``typing``); skipped without it.
"""

import pathlib
import re
import subprocess
import sys
import textwrap

import numpy as np
import pytest

pytest.importorskip("mypy")

ROOT = pathlib.Path(__file__).resolve().parents[2]

# The annotations are written against NumPy's own from 2.3 on, where a bare
# ndarray or dtype takes default parameters and float64 is a float; older
# NumPy (all that CPython 3.9 and 3.10 get) makes mypy --strict refuse each.
# The stub comparison does not depend on them.
needs_current_numpy_annotations = pytest.mark.skipif(
    tuple(int(part) for part in np.__version__.split(".")[:2]) < (2, 3),
    reason=f"mypy --strict is checked against NumPy >= 2.3's annotations, not {np.__version__}'s")


def run_mypy(*args, cwd):
    proc = subprocess.run([sys.executable, "-m", "mypy", *args], cwd=cwd,
                          capture_output=True, text=True, timeout=600)
    return proc.returncode, proc.stdout + proc.stderr


def test_stubs_match_the_built_modules(tmp_path):
    proc = subprocess.run([sys.executable, "-m", "mypy.stubtest", "--allowlist",
                           str(ROOT / "tests" / "stubtest_allowlist.txt"),
                           "pulsaro", "pulsaro_tools._tracker_core"],
                          cwd=tmp_path, capture_output=True, text=True, timeout=600)
    assert proc.returncode == 0, proc.stdout + proc.stderr


@needs_current_numpy_annotations
def test_toolkit_is_strict_clean():
    status, output = run_mypy("--strict", "src/pulsaro_tools", cwd=ROOT)
    assert status == 0, output


@needs_current_numpy_annotations
def test_user_script_is_strict_clean_against_the_installed_package(tmp_path):
    # From outside the source tree, with no configuration: what a user has.
    status, output = run_mypy("--strict", str(ROOT / "examples" / "typed_stream.py"), cwd=tmp_path)
    assert status == 0, output


@needs_current_numpy_annotations
def test_lists_tuples_and_arrays_are_accepted_where_the_module_takes_them(tmp_path):
    script = tmp_path / "accepted.py"
    script.write_text(textwrap.dedent("""\
        import numpy as np
        import pulsaro

        analyzer = pulsaro.HeartRateAnalyzer(threshold2=8)
        hr, window = analyzer.update_hr(np.zeros(50), np.zeros((50, 3)))
        hr, window = analyzer.update_hr((1.0, 2.0), ((0.0, 0.0, 9.8), (0.0, 0.0, 9.8)))
        hr, window = analyzer.update_hr([1, 2], [[0, 0, 10]])
        rate: float = hr + analyzer.result_hr + analyzer.calculate_stddev(np.arange(4))
        peaks = pulsaro.PeakDetector.find_peaks(np.zeros(100), height=1.5, distance=12, max_num=8)
        turns = pulsaro.PeakDetector.detect_peaks(window)
        detrended = pulsaro.PolynomialDetrendProcessor(np.arange(100.0), 100, None, 2).process()
        indices: list[int] = peaks + turns
        first: float = detrended[0]

        from pulsaro_tools.tracker import HeartRateTracker

        tracker = HeartRateTracker()
        tracker.update(np.zeros(50), np.zeros((50, 3)))
        tracker.update(np.zeros((50, 2), dtype=np.int16), [[0, 0, 10]] * 50)
        tracker.update([1, 2.5], ((0.0, 0.0, 9.8), (0.0, 0.0, 9.8)))
        """))
    status, output = run_mypy("--strict", str(script), cwd=tmp_path)
    assert status == 0, output


MISUSES = [  # (line, what mypy must say about it)
    ("analyzer.update_hr('abc', [[0.0, 0.0, 9.8]])", r'Argument 1 to "update_hr" of "HeartRateAnalyzer"'),
    ("analyzer.update_hr([1.0], [1.0, 2.0])", r'List item 0 has incompatible type "float"; expected "_AccSample"'),
    ("label: str = analyzer.result_hr", r'Incompatible types in assignment \(expression has type "float"'),
    ("flag: int = analyzer.update_hr([], [])[1]", r'expression has type "list\[floating\[_64Bit\]\]|list\[float64\]"'),
    ("analyzer.estimate", r'"HeartRateAnalyzer" has no attribute "estimate"'),
    ("pulsaro.HeartRateAnalyzer(cal_hr_time='5')", r'Argument "cal_hr_time" to "HeartRateAnalyzer"'),
    ("pulsaro.PeakDetector.detect_peaks(data=[1.0, 2.0, 1.0])", r'Unexpected keyword argument "data"'),
    ("pulsaro.PeakDetector.find_peaks([1.0], hight=3)", r'Unexpected keyword argument "hight"'),
    ("pulsaro.PolynomialDetrendProcessor([1.0], 100, 10)", r'Missing positional argument "order"'),
    ("track_recording('ppg.csv', None)", r'Argument 1 to "track_recording"'),
    ("HeartRateTracker().update(['1.5'], [[0.0, 0.0, 9.8]])", r'Argument 1 to "update" of "HeartRateTracker"'),
    ("HeartRateTracker().update([0.0], complex_rows)", r'Argument 2 to "update" of "HeartRateTracker"'),
    ("estimate: int = HeartRateTracker().update([0.0], [[0.0, 0.0, 9.8]]).bpm",
     r'expression has type "float \| None"'),
]


@needs_current_numpy_annotations
def test_misuse_is_refused_line_by_line(tmp_path):
    header = textwrap.dedent("""\
        import numpy as np
        import pulsaro
        from pulsaro_tools.tracker import HeartRateTracker, track_recording

        analyzer = pulsaro.HeartRateAnalyzer()
        complex_rows = np.zeros((1, 3), dtype=np.complex128)
        """)
    first = header.count("\n") + 1
    script = tmp_path / "misuse.py"
    script.write_text(header + "".join(line + "\n" for line, _ in MISUSES))
    status, output = run_mypy("--strict", "--no-error-summary", "--hide-error-context", str(script),
                              cwd=tmp_path)
    assert status == 1
    errors = {}
    for found in re.finditer(r"^misuse\.py:(\d+): error: (.*)$", output, re.M):
        errors.setdefault(int(found.group(1)), []).append(found.group(2))
    for number, (line, expected) in enumerate(MISUSES, start=first):
        assert any(re.search(expected, message) for message in errors.get(number, [])), (
            line, errors.get(number), output)
    assert sorted(errors) == list(range(first, first + len(MISUSES))), output
