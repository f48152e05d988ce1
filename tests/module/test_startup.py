"""Module start-up: the namespace it leaves, repeated imports, and the guards
and failures of the create and exec steps.

Start-up runs once per process, so everything that needs a fresh start-up
runs in a subprocess of the same interpreter."""

import builtins
import importlib
import importlib.machinery
import importlib.util
import json
import math
import os
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import numpy as np
import pytest

ROOT = Path(__file__).resolve().parents[2]
EXT_SUFFIX = importlib.machinery.EXTENSION_SUFFIXES[0]
RUNNING = "%d.%d" % sys.version_info[:2]

HEADER = textwrap.dedent("""\
    import json, sys, traceback

    def entries(exc):
        return [[e.name, e.lineno, e.filename] for e in traceback.extract_tb(exc.__traceback__)]

    def report(**values):
        print(json.dumps(values))

    def block_numpy():
        # takes NumPy's directory off the import path; returns the path to put back
        import importlib, importlib.util, os
        home = os.path.dirname(os.path.dirname(importlib.util.find_spec("numpy").origin))
        saved = list(sys.path)
        sys.path[:] = [p for p in sys.path
                       if os.path.realpath(p or os.curdir) != os.path.realpath(home)]
        importlib.invalidate_caches()
        return saved
    """)


def run_python(script, *, path, flags=()):
    """Runs script in a new interpreter process whose import path starts with
    path (a list of directories); returns what it passed to report()."""
    env = {key: value for key, value in os.environ.items() if key != "PYTHONPATH"}
    env["PYTHONPATH"] = os.pathsep.join(str(p) for p in path)
    proc = subprocess.run(
        [sys.executable, *flags, "-c", HEADER + textwrap.dedent(script)],
        capture_output=True, text=True, env=env, timeout=300,
    )
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.strip().splitlines()
    assert lines, proc.stderr
    return json.loads(lines[-1]), proc.stderr


@pytest.fixture(scope="session")
def module_dir(pulsaro):
    return Path(pulsaro.__file__).parent


# ---- the namespace after import ------------------------------------------

def test_namespace(pulsaro):
    ns = vars(pulsaro)
    assert set(ns) == {
        "__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__",
        "__builtins__", "math", "np",
        "PeakDetector", "PolynomialDetrendProcessor", "HeartRateAnalyzer", "__test__",
    }
    assert ns["__name__"] == "pulsaro"
    assert ns["__doc__"] is None
    assert ns["__builtins__"] is builtins
    assert ns["math"] is math
    assert ns["np"] is np
    assert type(ns["__test__"]) is dict and ns["__test__"] == {}
    for name in ("PeakDetector", "PolynomialDetrendProcessor", "HeartRateAnalyzer"):
        assert type(ns[name]) is type and ns[name].__name__ == name


def test_spec_attributes(pulsaro):
    spec = pulsaro.__spec__
    assert spec.name == "pulsaro"
    assert pulsaro.__file__ == spec.origin
    assert pulsaro.__loader__ is spec.loader
    assert isinstance(spec.loader, importlib.machinery.ExtensionFileLoader)
    assert pulsaro.__package__ == ""
    assert not hasattr(pulsaro, "__path__")


@pytest.fixture
def restore_sys_modules(pulsaro):
    yield
    sys.modules["pulsaro"] = pulsaro


def test_importing_again_gives_the_same_module(pulsaro, restore_sys_modules):
    classes = [pulsaro.PeakDetector, pulsaro.PolynomialDetrendProcessor, pulsaro.HeartRateAnalyzer]
    test_dict = pulsaro.__test__

    import pulsaro as again
    assert again is pulsaro

    del sys.modules["pulsaro"]
    fresh = importlib.import_module("pulsaro")
    assert fresh is pulsaro
    assert sys.modules["pulsaro"] is pulsaro

    assert importlib.reload(pulsaro) is pulsaro

    # a new module from the spec is the same object, and running the exec
    # step on it again does nothing
    made = importlib.util.module_from_spec(pulsaro.__spec__)
    assert made is pulsaro
    pulsaro.__spec__.loader.exec_module(made)

    assert [pulsaro.PeakDetector, pulsaro.PolynomialDetrendProcessor,
            pulsaro.HeartRateAnalyzer] == classes
    assert pulsaro.__test__ is test_dict


# ---- guards and failures of start-up --------------------------------------

def test_exec_step_refuses_a_second_module_object(module_dir):
    """Two module objects created before either is initialised: the exec
    step initialises the first and refuses the second."""
    out, _ = run_python("""
        import importlib.util
        spec = importlib.util.find_spec("pulsaro")
        first = importlib.util.module_from_spec(spec)
        second = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(first)
        try:
            spec.loader.exec_module(second)
            error = None
        except Exception as exc:
            error = [type(exc).__name__, str(exc),
                     [e for e in entries(exc) if e[2] == "pulsaro.cpp"]]
        import pulsaro
        report(distinct=first is not second, error=error, imported_first=pulsaro is first,
               second_has_classes=hasattr(second, "HeartRateAnalyzer"),
               first_has_classes=hasattr(first, "HeartRateAnalyzer"))
        """, path=[module_dir])
    assert out["distinct"]
    assert out["error"] == [
        "RuntimeError",
        "Module 'pulsaro' has already been imported. Re-initialisation is not supported.",
        [],
    ]
    assert out["imported_first"] and out["first_has_classes"]
    assert not out["second_has_classes"]


def test_missing_numpy_then_retry(pulsaro, tmp_path):
    """NumPy made unimportable by taking its directory off the import path:
    the import fails with NumPy's own error and the entry "init pulsaro" at
    line 2; with the directory back, the next import succeeds. The module is
    imported from a copy elsewhere, since an installed one shares NumPy's
    directory."""
    shutil.copy(pulsaro.__file__, tmp_path)
    out, _ = run_python("""
        import importlib, importlib.util
        saved = block_numpy()
        blocked = importlib.util.find_spec("numpy") is None
        try:
            import pulsaro
            first = None
        except BaseException as exc:
            first = [type(exc).__name__, str(exc), exc.name, entries(exc)[-1]]
        left_behind = "pulsaro" in sys.modules
        sys.path[:] = saved
        import pulsaro, numpy
        report(blocked=blocked, first=first, left_behind=left_behind,
               np_bound=pulsaro.np is numpy, test=pulsaro.__test__,
               analyzer=vars(pulsaro.HeartRateAnalyzer(3))["cal_hr_time"])
        """, path=[tmp_path])
    assert out["blocked"]
    assert out["first"] == [
        "ModuleNotFoundError", "No module named 'numpy'", "numpy",
        ["init pulsaro", 2, "pulsaro.cpp"],
    ]
    assert not out["left_behind"]
    assert out["np_bound"] and out["test"] == {} and out["analyzer"] == 3


# (how start-up is made to fail, how that is undone, the error, its line)
START_UP_FAILURES = {
    # the kept builtins are looked up in order: the first one missing is named
    "missing builtin": (
        "saved = builtins.round, builtins.print\ndel builtins.round, builtins.print",
        "builtins.round, builtins.print = saved",
        ["NameError", "name 'round' is not defined"], 1,
    ),
    "math unimportable": (
        "saved = sys.modules.get('math')\nsys.modules['math'] = None",
        "sys.modules.pop('math')\nif saved is not None:\n    sys.modules['math'] = saved",
        ["ModuleNotFoundError", "import of math halted; None in sys.modules"], 1,
    ),
    # NumPy is imported first: its own classes need the real staticmethod
    "wrapping find_peaks fails": (
        "import numpy\n"
        "saved = builtins.staticmethod\n"
        "def refuse(f):\n"
        "    raise ValueError('not ' + f.__name__)\n"
        "builtins.staticmethod = refuse",
        "builtins.staticmethod = saved",
        ["ValueError", "not find_peaks"], 9,
    ),
    "wrapping detect_peaks fails": (
        "import numpy\n"
        "saved = builtins.staticmethod\n"
        "def refuse(f):\n"
        "    if f.__name__ == 'detect_peaks':\n"
        "        raise ValueError('not ' + f.__name__)\n"
        "    return saved(f)\n"
        "builtins.staticmethod = refuse",
        "builtins.staticmethod = saved",
        ["ValueError", "not detect_peaks"], 41,
    ),
}


@pytest.mark.parametrize("setup, undo, error, line", START_UP_FAILURES.values(),
                         ids=START_UP_FAILURES)
def test_start_up_failure_then_retry(module_dir, setup, undo, error, line):
    """A failing step leaves with its own exception and one "init pulsaro"
    entry at the step's line; once the cause is gone, a new import runs the
    whole start-up again, with the builtins as they are then."""
    attempt = textwrap.dedent("""\
        try:
            import pulsaro
            first = None
        except BaseException as exc:
            first = [type(exc).__name__, str(exc),
                     [e[:2] for e in entries(exc) if e[2] == "pulsaro.cpp"]]
        """)
    retry = textwrap.dedent("""\
        import pulsaro
        report(first=first,
               wrapped=type(vars(pulsaro.PeakDetector)["find_peaks"]) is staticmethod,
               stddev=pulsaro.HeartRateAnalyzer().calculate_stddev([1.0, 3.0]))
        """)
    script = "\n".join(["import builtins", setup, attempt, undo, retry])
    out, _ = run_python(script, path=[module_dir])
    assert out["first"] == [*error, [["init pulsaro", line]]]
    assert out["wrapped"] and out["stddev"] == 1.0


def test_no_version_warning_on_the_interpreter_built_for(module_dir):
    out, stderr = run_python("""
        import pulsaro
        report(ok=hasattr(pulsaro, "HeartRateAnalyzer"))
        """, path=[module_dir], flags=["-W", "error"])
    assert out["ok"]
    assert stderr == ""


@pytest.fixture(scope="session")
def built_for_38(tmp_path_factory):
    """A second copy of the module that believes it was built for 3.8."""
    if sys.version_info[:2] == (3, 8):
        pytest.skip("the running interpreter is 3.8 itself")
    cmake = shutil.which("cmake")
    if cmake is None:
        pytest.skip("cmake is not available to build a copy of the module for another version")
    build = tmp_path_factory.mktemp("built-for-3.8")
    generator = ["-G", "Ninja"] if shutil.which("ninja") else []
    steps = [
        [cmake, "-S", str(ROOT), "-B", str(build), *generator,
         f"-DPython_EXECUTABLE={sys.executable}", "-DCMAKE_BUILD_TYPE=Release",
         "-DPULSARO_BUILT_FOR_VERSION=3.8"],
        [cmake, "--build", str(build)],
    ]
    for step in steps:
        proc = subprocess.run(step, capture_output=True, text=True)
        if proc.returncode != 0:
            pytest.fail(f"building the 3.8 copy failed:\n{proc.stdout}\n{proc.stderr}")
    (library,) = build.glob("pulsaro*" + EXT_SUFFIX)
    return library.parent


def test_version_warning(built_for_38):
    out, _ = run_python("""
        import warnings
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            import pulsaro
            del sys.modules["pulsaro"]
            import pulsaro as again
        report(warnings=[[w.category.__name__, str(w.message)] for w in caught],
               same=again is pulsaro, file=pulsaro.__file__,
               imported=hasattr(pulsaro, "HeartRateAnalyzer"))
        """, path=[built_for_38])
    assert Path(out["file"]).parent == built_for_38
    assert out["warnings"] == [[
        "RuntimeWarning",
        f"compiletime version 3.8 of module 'pulsaro' does not match runtime version {RUNNING}",
    ]]
    assert out["same"] and out["imported"]


def test_version_warning_as_error_then_retry(built_for_38):
    """A warnings filter that raises fails the import before the module is
    taken over (no entry of the module); a later import starts over."""
    out, _ = run_python("""
        import warnings
        warnings.simplefilter("error")
        try:
            import pulsaro
            first = None
        except BaseException as exc:
            first = [type(exc).__name__, str(exc),
                     [e for e in entries(exc) if e[2] == "pulsaro.cpp"]]
        warnings.simplefilter("ignore")
        import pulsaro
        report(first=first, imported=hasattr(pulsaro, "HeartRateAnalyzer"))
        """, path=[built_for_38])
    assert out["first"] == [
        "RuntimeWarning",
        f"compiletime version 3.8 of module 'pulsaro' does not match runtime version {RUNNING}",
        [],
    ]
    assert out["imported"]


SECOND_INTERPRETERS = {
    # the legacy kind shares the main interpreter's GIL and object allocator,
    # so the module's create step runs there and refuses the second interpreter
    "legacy": "ImportError: Interpreter change detected - "
              "this module can only be loaded into one interpreter per process.",
    # an isolated interpreter (3.12 on) has its own GIL, and the interpreter
    # refuses a module that does not declare support for that before its
    # create step runs
    "isolated": "ImportError: module pulsaro does not support loading in subinterpreters",
}


@pytest.mark.parametrize("kind, refusal", SECOND_INTERPRETERS.items(), ids=SECOND_INTERPRETERS)
def test_second_interpreter_is_refused(module_dir, tmp_path, kind, refusal):
    if kind == "isolated" and sys.version_info < (3, 12):
        pytest.skip("isolated interpreters came with 3.12")
    result_file = tmp_path / "result.txt"
    out, _ = run_python(f"""
        import pulsaro
        for name in ("_interpreters", "_xxsubinterpreters"):
            try:
                interpreters = __import__(name)
                break
            except ImportError:
                interpreters = None
        if interpreters is None:
            report(skip="this interpreter does not expose subinterpreters to Python code")
            sys.exit()
        code = '''
        import sys
        sys.path.insert(0, {str(module_dir)!r})
        try:
            import pulsaro
            result = "imported"
        except BaseException as exc:
            result = type(exc).__name__ + ": " + str(exc)
        with open({str(result_file)!r}, "w") as f:
            f.write(result)
        '''
        if hasattr(interpreters, "new_config"):    # 3.13 on
            interp = interpreters.create(interpreters.new_config({kind!r}))
            interpreters.exec(interp, code)
        else:                                      # the flag is ignored before 3.12
            interp = interpreters.create(isolated={kind == "isolated"})
            interpreters.run_string(interp, code)
        interpreters.destroy(interp)
        report(kind=name)
        """, path=[module_dir])
    if "skip" in out:
        pytest.skip(out["skip"])
    assert result_file.read_text() == refusal


def test_imported_as_a_package_member(pulsaro, tmp_path):
    package = tmp_path / "pkg"
    package.mkdir()
    (package / "__init__.py").write_text("")
    shutil.copy(pulsaro.__file__, package / ("pulsaro" + EXT_SUFFIX))
    out, _ = run_python("""
        import pkg.pulsaro as member
        import pulsaro
        report(entered=sys.modules["pulsaro"] is member, plain=pulsaro is member,
               name=member.__name__, package=member.__package__, file=member.__file__,
               cls_module=member.HeartRateAnalyzer.__module__,
               fn_module=member.HeartRateAnalyzer.update_hr.__module__,
               globals_ok=member.HeartRateAnalyzer.update_hr.__globals__ is vars(member))
        """, path=[tmp_path])
    assert out["entered"] and out["plain"]
    assert out["name"] == "pkg.pulsaro"
    assert out["package"] == "pkg"
    assert Path(out["file"]).parent == package
    assert out["cls_module"] == out["fn_module"] == "pulsaro"
    assert out["globals_ok"]


def test_failed_start_up_as_a_package_member_then_retry(pulsaro, tmp_path):
    """Start-up enters a package member as "pulsaro" itself; when a later
    step fails (NumPy blocked), that entry goes too, so the retry runs the
    whole start-up and analyzers pickle by the name "pulsaro"."""
    package = tmp_path / "pkg"
    package.mkdir()
    (package / "__init__.py").write_text("")
    shutil.copy(pulsaro.__file__, package / ("pulsaro" + EXT_SUFFIX))
    out, _ = run_python("""
        import pickle
        saved = block_numpy()
        try:
            import pkg.pulsaro
            first = None
        except ImportError as exc:
            first = [type(exc).__name__, str(exc)]
        left_behind = sorted(name for name in sys.modules if name.endswith("pulsaro"))
        sys.path[:] = saved
        import pkg.pulsaro as member
        import pulsaro
        analyzer = pulsaro.HeartRateAnalyzer(3)
        copy = pickle.loads(pickle.dumps(analyzer))
        report(first=first, left_behind=left_behind, plain=pulsaro is member,
               copied=type(copy) is member.HeartRateAnalyzer and vars(copy) == vars(analyzer))
        """, path=[tmp_path])
    assert out["first"] == ["ModuleNotFoundError", "No module named 'numpy'"]
    assert out["left_behind"] == []
    assert out["plain"] and out["copied"]


def test_create_step_copies_spec_attributes(module_dir):
    """The create step copies loader, origin, parent and the search
    locations from whatever spec it is given; an attribute that fails to be
    read fails the step, and a normal import still works afterwards."""
    out, _ = run_python("""
        import _imp, importlib.util
        origin = importlib.util.find_spec("pulsaro").origin

        class Spec:
            name = "somewhere.pulsaro"
            loader = "the loader"
            parent = "somewhere"
            submodule_search_locations = ["a", "b"]
        Spec.origin = origin

        class BrokenSpec(Spec):
            @property
            def parent(self):
                raise ValueError("no parent here")

        made = _imp.create_dynamic(Spec())
        copied = {key: vars(made).get(key) for key in
                  ("__name__", "__loader__", "__file__", "__package__", "__path__")}
        try:
            _imp.create_dynamic(BrokenSpec())
            broken = None
        except BaseException as exc:
            broken = [type(exc).__name__, str(exc)]
        import pulsaro
        report(copied=copied, broken=broken, distinct=pulsaro is not made,
               file=pulsaro.__file__ == origin, has_path=hasattr(pulsaro, "__path__"))
        """, path=[module_dir])
    assert out["copied"] == {
        "__name__": "somewhere.pulsaro",
        "__loader__": "the loader",
        "__file__": out["copied"]["__file__"],
        "__package__": "somewhere",
        "__path__": ["a", "b"],
    }
    assert Path(out["copied"]["__file__"]).parent == module_dir
    assert out["broken"] == ["ValueError", "no parent here"]
    assert out["distinct"] and out["file"] and not out["has_path"]
