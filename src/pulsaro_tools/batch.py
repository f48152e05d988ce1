"""Every recording of a folder, one task each, on a Dask distributed cluster.

By default the cluster is a local one of single-threaded worker processes
(the analyzer holds the interpreter lock, so threads would not run side by
side); ``scheduler`` names a running one instead.  Each task takes a path,
reads, runs and writes that recording's table on the worker exactly as
``pulsaro run`` would (:func:`pipeline.process`) and sends back only a
small :class:`Outcome`; a recording that fails comes back as its error
message, and the others go on.

dask.distributed is an optional dependency (``pip install "pulsaro[dask]"``).
"""

import contextlib
import logging
import sys
import warnings
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Iterator, List, Optional, Sequence, Tuple, Union

from .errors import EXIT_BAD_INPUT, EXIT_BUG, PROG, RecordingError, RecordingWarning
from .pipeline import ReadOptions, Summary, process
from .readers import SUFFIXES, format_of
from .runner import method_names
from .table import TABLE_SUFFIX, default_table_path
from .text_table import aligned

PathLike = Union[str, Path]
RECORDING_SUFFIXES = SUFFIXES                 # the suffixes `pulsaro run` reads
_BY_CONTENT = (".txt", "")                    # suffixes also used by other files: read the head


@dataclass(frozen=True)
class Outcome:
    """What came back for one recording: its summary, or why it failed.

    Attributes
    ----------
    name : str
        The recording's file name.
    summary : Summary or None
        The run's summary; None when it failed.
    error : str or None
        Why it failed, one line: ``"<file>: <problem>"``.
    bad_input : bool
        Whether the failure was the input's (False: a bug in the tools).
    notes : tuple of str
        The remarks on the input, printed by the client as warnings.

    Examples
    --------
    >>> exit_status([Outcome("a.csv", summary=None, error="a.csv: empty file")])
    2
    """

    name: str
    summary: Optional[Summary] = None
    error: Optional[str] = None       # one line: "<file>: <problem>"
    bad_input: bool = True            # False: an unexpected error (a bug)
    notes: Tuple[str, ...] = ()       # the remarks on the input, for the client to print


def recordings_in(folder: PathLike) -> List[Path]:
    """The recordings of ``folder``: every file whose suffix ``pulsaro run``
    reads (:data:`RECORDING_SUFFIXES`) and E4 export folders (holding
    ``BVP.csv``); a ``.txt`` file or one without a suffix only when its
    first lines look like a recording (a delimited header with a PPG column,
    or the first bytes of an EDF, Parquet or Avro file);
    hidden files and the tables this command writes are skipped.

    Parameters
    ----------
    folder : str or Path
        The folder to list (not its sub-folders, except E4 exports).

    Returns
    -------
    list of Path
        Sorted by name.

    Raises
    ------
    OSError
        When ``folder`` cannot be listed (missing, not a folder, no access).

    Examples
    --------
    >>> import os, tempfile
    >>> folder = tempfile.mkdtemp()
    >>> for name in ("b.csv", "a.npz", "a.hr.csv", ".hidden.csv", "README.txt"):
    ...     _ = open(os.path.join(folder, name), "w").write("notes\\n")
    >>> [p.name for p in recordings_in(folder)]
    ['a.npz', 'b.csv']
    """
    folder = Path(folder)
    found = []
    for entry in sorted(folder.iterdir()):
        if entry.name.startswith(".") or entry.name.endswith(TABLE_SUFFIX):
            continue
        suffix = entry.suffix.lower()
        if entry.is_file() and suffix in _BY_CONTENT:
            if _looks_like_a_recording(entry):
                found.append(entry)
        elif entry.is_file() and suffix in RECORDING_SUFFIXES:
            found.append(entry)
        elif entry.is_dir() and (entry / "BVP.csv").is_file():
            found.append(entry)
    return found


def _looks_like_a_recording(path: Path) -> bool:
    """Whether a file's head reads as a recording's: an EDF, Parquet or Avro
    file's first bytes, or a text table's header (notes, logs and READMEs
    beside the recordings are left alone)."""
    from .readers.csv_file import looks_like_a_recording

    try:
        name = format_of(str(path))
    except RecordingError:
        return False
    return name in ("edf", "parquet", "avro") or (name == "csv" and looks_like_a_recording(str(path)))


def table_names(paths: Sequence[Path]) -> List[str]:
    """The name ``pulsaro run`` gives each recording's table
    (:func:`table.default_table_path`); the whole name where two of those meet.

    Parameters
    ----------
    paths : sequence of Path
        The recordings, as :func:`recordings_in` lists them.

    Returns
    -------
    list of str
        One file name per recording, in the same order.

    Examples
    --------
    >>> table_names([Path("walk.csv"), Path("run.csv")])
    ['walk.hr.csv', 'run.hr.csv']
    >>> table_names([Path("walk.csv"), Path("walk.npz")])
    ['walk.csv.hr.csv', 'walk.npz.hr.csv']
    """
    names = [default_table_path(p).name for p in paths]
    return [name if names.count(name) == 1 else path.name + TABLE_SUFFIX for name, path in zip(names, paths)]


def run_one(path: str, table: str, method: str, options: ReadOptions, offline: bool = False) -> Outcome:
    """The task: one recording start to end, as :func:`pipeline.process`.

    Parameters
    ----------
    path : str
        The recording.
    table : str
        Where its per-second table goes.
    method : str
        ``exact``, ``tracker`` or ``both``.
    options : ReadOptions
        How to read it.
    offline : bool
        The tracker's track smoothed over the whole recording.

    Returns
    -------
    Outcome
        The summary and the notes, or the error as one line; a bad recording
        or a bug is reported there, never raised.

    Examples
    --------
    >>> import os, tempfile
    >>> folder = tempfile.mkdtemp()
    >>> with open(os.path.join(folder, "a.csv"), "w") as f:
    ...     _ = f.write("t,ppg,acc_x,acc_y\\n0,1,2,3\\n")
    >>> run_one(os.path.join(folder, "a.csv"), os.path.join(folder, "a.hr.csv"), "exact", ReadOptions()).bad_input
    True
    """
    name = Path(path).name
    try:
        with warnings.catch_warnings():
            # they travel back as notes and are printed once, by the client
            warnings.simplefilter("ignore", RecordingWarning)
            done = process(path, method, table=table, options=options, show_progress=False, offline=offline)
        return Outcome(name, summary=done.summary, notes=done.notes)
    except RecordingError as exc:
        return Outcome(name, error=" ".join(exc.console_line().split()))
    except OSError as exc:
        return Outcome(name, error=f"{exc.filename or path}: {exc.strerror or exc}")
    except Exception as exc:   # a bug, reported without taking the batch down
        return Outcome(name, error=f"{path}: {type(exc).__name__}: {exc}", bad_input=False)


def _length(seconds: float) -> str:
    whole = int(round(seconds))
    return "%d:%02d:%02d" % (whole // 3600, whole // 60 % 60, whole % 60)


def _percent(share: float) -> str:
    return "-" if share != share else "%.0f%%" % (100 * share)


def format_summary(outcomes: Sequence[Outcome], methods: Sequence[str]) -> str:
    """The closing table: per recording, length, share worn, and per method the
    share of seconds with an estimate and the MAE where there is a reference.

    Parameters
    ----------
    outcomes : sequence of Outcome
        What came back, one per recording; a failed one gets a ``failed`` row.
    methods : sequence of str
        The estimators run (``exact``, ``tracker``), one pair of columns each.

    Returns
    -------
    str
        The aligned table, one line per recording under a header line; the
        length as h:mm:ss, shares in percent, the MAE in bpm (``-``: none).

    Examples
    --------
    >>> print(format_summary([Outcome("a.csv", error="a.csv: empty file")], ["exact"]), end="")
    recording  length  worn  exact estimates  exact MAE
    a.csv      failed
    """
    header = ["recording", "length", "worn"]
    for m in methods:
        header += [f"{m} estimates", f"{m} MAE"]
    rows = []
    for outcome in outcomes:
        s = outcome.summary
        if s is None:
            rows.append([outcome.name, "failed"] + [""] * (len(header) - 2))
            continue
        mae = {a.method: a.mae for a in s.accuracy}
        row = [outcome.name, _length(s.seconds), _percent(s.worn_share)]
        for m in methods:
            row += [_percent(s.estimate_share[m]), "-" if m not in mae or mae[m] != mae[m] else "%.2f" % mae[m]]
        rows.append(row)
    return "\n".join(aligned([header] + rows)) + "\n"


@contextlib.contextmanager
def _client(workers: Optional[int], scheduler: Optional[str]) -> Iterator[Any]:
    try:
        from dask.distributed import Client, LocalCluster
    except ImportError as exc:
        raise RecordingError("batch", 'needs dask.distributed: pip install "pulsaro[dask]"') from exc
    if scheduler:
        try:
            client = Client(scheduler, timeout="15s")
        except (OSError, TimeoutError) as exc:
            raise RecordingError(scheduler, f"cannot reach a Dask scheduler there ({exc})") from None
        with client:
            yield client
        return
    # No dashboard, and the scheduler's own HTTP endpoint (which some versions
    # start on port 8787 of every interface even without one) on a free port
    # of this machine only; workers and scheduler listen on it alone too.
    quiet = {"dashboard": False, "dashboard_address": "127.0.0.1:0"}
    with LocalCluster(n_workers=workers, processes=True, threads_per_worker=1, host="127.0.0.1",
                      dashboard_address=None, scheduler_kwargs=quiet,
                      silence_logs=logging.WARNING) as cluster, Client(cluster) as client:
        try:
            yield client
        finally:
            _quiet_shutdown()


def _quiet_shutdown() -> None:
    """Silence the cluster's loggers while it stops: the work is done, and a
    heartbeat or stream closing on the way out is no news to the user."""
    for name in ("distributed", "tornado", "asyncio"):
        logging.getLogger(name).setLevel(logging.CRITICAL + 1)


def run_on(client: Any, folder: PathLike, out: PathLike, method: str = "both",
           options: ReadOptions = ReadOptions(), echo: bool = True,
           paths: Optional[Sequence[Path]] = None, offline: bool = False) -> List[Outcome]:
    """Run every recording of ``folder`` on ``client``; tables go to ``out``.

    Outcomes come back in the folder's order.  With ``echo``, one line per
    recording is printed as it finishes (errors on stderr).  ``paths``: the
    folder's recordings when the caller has listed them already.

    Parameters
    ----------
    client : dask.distributed.Client
        The cluster's client; one task per recording is mapped on it.
    folder : str or Path
        The folder of recordings (see :func:`recordings_in`).
    out : str or Path
        The folder for the per-second tables (made when missing), named as
        :func:`table_names` says.
    method : str
        ``exact``, ``tracker`` or ``both``.
    options : ReadOptions
        How to read each recording.
    echo : bool
        Print one line per recording as it finishes.
    paths : sequence of Path, optional
        The recordings to run; None: :func:`recordings_in` of ``folder``.
    offline : bool
        The tracker's track smoothed over the whole recording.

    Returns
    -------
    list of Outcome
        One per recording, in the folder's order; a recording that failed
        is reported there, not raised.

    Raises
    ------
    ValueError
        For an unknown ``method``, before any task is sent.

    Examples
    --------
    >>> run_on(None, ".", ".", method="fastest", paths=[])
    Traceback (most recent call last):
        ...
    ValueError: unknown method 'fastest' (choose from exact, tracker, both)
    """
    from dask.distributed import as_completed

    method_names(method)   # a wrong method fails here, not once per task
    if paths is None:
        paths = recordings_in(folder)
    out = Path(out)
    out.mkdir(parents=True, exist_ok=True)
    tables = [str(out / name) for name in table_names(paths)]
    futures = client.map(run_one, [str(p) for p in paths], tables, method=method, options=options,
                         offline=offline, pure=False)
    order = {f.key: i for i, f in enumerate(futures)}
    outcomes: List[Optional[Outcome]] = [None] * len(paths)
    for future in as_completed(futures):
        outcome: Outcome = future.result()
        outcomes[order[future.key]] = outcome
        if echo:
            _echo(outcome)
    return [o for o in outcomes if o is not None]


def _echo(outcome: Outcome) -> None:
    if outcome.summary is None:
        kind = "error" if outcome.bad_input else "internal error"
        print(f"{PROG}: {kind}: {outcome.error}", file=sys.stderr)
        return
    for message in outcome.notes:
        print(f"{PROG}: warning: {message}", file=sys.stderr)
    print(f"{outcome.name}: done -> {outcome.summary.table}")


def exit_status(outcomes: Sequence[Outcome]) -> int:
    """0 when every recording ran; 2 when some had bad input; 1 when one hit a bug.

    Parameters
    ----------
    outcomes : sequence of Outcome
        What came back for each recording.

    Returns
    -------
    int
        0, :data:`~pulsaro_tools.errors.EXIT_BAD_INPUT` (2) or
        :data:`~pulsaro_tools.errors.EXIT_BUG` (1), the bug winning.

    Examples
    --------
    >>> bad = Outcome("a.csv", error="a.csv: empty file")
    >>> bug = Outcome("b.csv", error="b.csv: KeyError: 'x'", bad_input=False)
    >>> exit_status([]), exit_status([bad]), exit_status([bad, bug])
    (0, 2, 1)
    """
    failed = [o for o in outcomes if o.summary is None]
    if any(not o.bad_input for o in failed):
        return EXIT_BUG
    return EXIT_BAD_INPUT if failed else 0


def run_batch(folder: PathLike, out: PathLike, method: str = "both", options: ReadOptions = ReadOptions(),
              workers: Optional[int] = None, scheduler: Optional[str] = None, offline: bool = False) -> int:
    """The ``pulsaro batch`` command: run, print the summary table, return the exit status.

    Parameters
    ----------
    folder : str or Path
        The folder of recordings (see :func:`recordings_in`).
    out : str or Path
        The folder for the per-second tables.
    method : str
        ``exact``, ``tracker`` or ``both``.
    options : ReadOptions
        How to read each recording.
    workers : int, optional
        Processes of the local cluster; None: one per core.
    scheduler : str, optional
        The address of a running Dask scheduler to use instead.
    offline : bool
        The tracker's track smoothed over the whole recording.

    Returns
    -------
    int
        The exit status, as :func:`exit_status`.

    Raises
    ------
    RecordingError
        For a ``folder`` that is not a folder or holds no recordings, a
        ``workers`` below 1, a scheduler that cannot be reached, or a missing
        dask.distributed -- all before any recording is run.

    Examples
    --------
    >>> import tempfile
    >>> run_batch(tempfile.mkdtemp(), tempfile.mkdtemp())  # doctest: +ELLIPSIS
    Traceback (most recent call last):
        ...
    pulsaro_tools.errors.RecordingError: ...: holds no recordings (.csv, ... files or E4 folders)
    """
    folder = Path(folder)
    if not folder.is_dir():
        raise RecordingError(str(folder), "not a folder")
    paths = recordings_in(folder)
    if not paths:
        raise RecordingError(str(folder), "holds no recordings (%s files or E4 folders)"
                             % ", ".join(RECORDING_SUFFIXES))
    if workers is not None and workers < 1:
        raise RecordingError("--workers", f"must be at least 1, not {workers}")
    with _client(workers, scheduler) as client:
        outcomes = run_on(client, folder, out, method, options, paths=paths, offline=offline)
    print()
    print(format_summary(outcomes, method_names(method)), end="")
    failed = [o for o in outcomes if o.summary is None]
    if failed:
        print(f"{len(failed)} of {len(outcomes)} recordings failed:")
        for o in failed:
            print(f"  {o.error}")
    return exit_status(outcomes)

