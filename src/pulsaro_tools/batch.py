"""Every recording of a folder, one task each, on a Dask distributed cluster.

By default the cluster is a local one of single-threaded worker processes
(the analyzer holds the interpreter lock, so threads would not run side by
side); ``scheduler`` names a running one instead.  Each task takes a path,
reads, runs and writes that recording's table on the worker exactly as
``pulsaro run`` would (:func:`pipeline.process`) and sends back only a
small :class:`Outcome`; a recording that fails comes back as its error
message, and the others go on -- also one that kills its worker (a crash,
the memory running out), which is reported by name.  File names are
printed escaped (:func:`errors.printable`), one line per recording, and a
link out of the folder is not followed.

dask.distributed is an optional dependency (``pip install "dask[distributed]"``,
or the ``dask`` extra: ``pip install ".[dask]"`` in a clone).
"""

import contextlib
import errno
import logging
import os
import stat
import sys
import unicodedata
import warnings
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Dict, Iterator, List, Optional, Sequence, Set, Tuple, Union

from .errors import EXIT_BAD_INPUT, EXIT_BUG, PROG, RecordingError, RecordingWarning, one_line, printable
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
    reads (:data:`RECORDING_SUFFIXES`) and export folders (an E4 export
    holding ``BVP.csv``, or another device's told by its files' header lines,
    each folder one recording); a ``.txt`` file or one without a suffix only when its
    first lines look like a recording (a delimited header with a PPG column,
    or the first bytes of an EDF, Parquet or Avro file); hidden files and the
    tables this command writes are skipped, and so is what :func:`survey`
    reports.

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
    return survey(folder)[0]


def survey(folder: PathLike) -> Tuple[List[Path], List[str]]:
    """The recordings of ``folder`` (as :func:`recordings_in`), and what was
    left out that is named like one: a symbolic link that leads out of the
    folder (the batch reads what is in the folder, nothing it points to
    elsewhere), a dangling link or a loop of links, a FIFO, a socket or a
    device.

    Parameters
    ----------
    folder : str or Path
        The folder to list.

    Returns
    -------
    recordings : list of Path
        Sorted by name.
    skipped : list of str
        One line per entry left out, ``"<path>: <why>"``, the path printable.

    Raises
    ------
    OSError
        When ``folder`` cannot be listed.

    Examples
    --------
    >>> import os, tempfile
    >>> folder = tempfile.mkdtemp()
    >>> _ = open(os.path.join(folder, "a.csv"), "w").write("t,ppg\\n")
    >>> os.symlink(os.path.dirname(folder), os.path.join(folder, "b.csv"))
    >>> os.symlink("gone.csv", os.path.join(folder, "c.csv"))
    >>> recordings, skipped = survey(folder)
    >>> [p.name for p in recordings]
    ['a.csv']
    >>> [line[len(folder) + 1:] for line in skipped]  # doctest: +ELLIPSIS
    ['b.csv: a symbolic link out of the folder (to ...)', 'c.csv: a dangling symbolic link']
    """
    folder = Path(folder)
    root = folder.resolve()
    found: List[Path] = []
    skipped: List[str] = []
    for entry in sorted(folder.iterdir()):
        if entry.name.startswith(".") or entry.name.endswith(TABLE_SUFFIX):
            continue
        suffix = entry.suffix.lower()
        named_like_one = suffix in RECORDING_SUFFIXES or suffix in _BY_CONTENT
        why = _left_out(entry, root)
        if why is not None:
            if named_like_one or entry.is_dir():
                skipped.append(f"{printable(str(entry))}: {why}")
            continue
        if entry.is_file() and suffix in _BY_CONTENT:
            if _looks_like_a_recording(entry):
                found.append(entry)
        elif entry.is_file() and suffix in RECORDING_SUFFIXES:
            found.append(entry)
        elif entry.is_dir() and ((entry / "BVP.csv").is_file() or _an_export(entry)):
            found.append(entry)
    return found, skipped


def _left_out(entry: Path, root: Path) -> Optional[str]:
    """Why ``entry`` is not read (None: it may be), before anything opens it:
    opening a FIFO waits for a writer, a device never ends, and a link may
    lead anywhere."""
    try:
        mode = os.stat(entry).st_mode
    except OSError as exc:
        if entry.is_symlink():
            return ("a symbolic link loop" if exc.errno == errno.ELOOP else "a dangling symbolic link"
                    if exc.errno == errno.ENOENT else f"a symbolic link that cannot be followed ({exc.strerror})")
        return f"cannot be read ({exc.strerror})"
    if entry.is_symlink():
        target = Path(os.path.realpath(entry))
        if target != root and root not in target.parents:
            return f"a symbolic link out of the folder (to {printable(str(target))})"
    if stat.S_ISDIR(mode) or stat.S_ISREG(mode):
        return None
    kind = ("a FIFO" if stat.S_ISFIFO(mode) else "a socket" if stat.S_ISSOCK(mode)
            else "a device" if stat.S_ISCHR(mode) or stat.S_ISBLK(mode) else "an unknown kind of file")
    return f"{kind}, not a regular file"


def _an_export(folder: Path) -> bool:
    """Whether a folder holds a device's export (told by its files' header
    lines: :func:`readers.multi_file.find_export`); one missing a stream
    counts, so that its run names what is missing."""
    from .readers.multi_file import find_export

    try:
        return find_export(str(folder)) is not None
    except RecordingError:
        return True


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
    (:func:`table.default_table_path`); the whole name where two of those
    meet; and where names still meet, a counter before the suffix for all
    but the first (``x.csv.2.hr.csv``).  Names that differ only in case or
    Unicode normalisation meet too: on some file systems they are one file.

    The names depend on the recordings alone, never on what is in the
    output folder, so a second run of the same batch writes the same files
    over its first run's.

    Parameters
    ----------
    paths : sequence of Path
        The recordings, as :func:`recordings_in` lists them (sorted, so the
        counters follow the names' order).

    Returns
    -------
    list of str
        One file name per recording, in the same order, no two alike.

    Examples
    --------
    >>> table_names([Path("walk.csv"), Path("run.csv")])
    ['walk.hr.csv', 'run.hr.csv']
    >>> table_names([Path("walk.csv"), Path("walk.npz")])
    ['walk.csv.hr.csv', 'walk.npz.hr.csv']
    >>> table_names([Path("x.csv"), Path("x.csv.tsv"), Path("x.npz")])
    ['x.csv.hr.csv', 'x.csv.2.hr.csv', 'x.npz.hr.csv']
    """
    names = [default_table_path(p).name for p in paths]
    keys = [_same_file_key(name) for name in names]
    names = [name if keys.count(key) == 1 else path.name + TABLE_SUFFIX
             for name, key, path in zip(names, keys, paths)]
    wanted = {_same_file_key(name) for name in names}
    taken: Set[str] = set()
    unique = []
    for name in names:
        stem, candidate, counter = name[:-len(TABLE_SUFFIX)], name, 1
        # a counted name is neither an earlier table's nor a later recording's own
        while _same_file_key(candidate) in taken or (counter > 1 and _same_file_key(candidate) in wanted):
            counter += 1
            candidate = f"{stem}.{counter}{TABLE_SUFFIX}"
        taken.add(_same_file_key(candidate))
        unique.append(candidate)
    return unique


def _same_file_key(name: str) -> str:
    """Names that may be one file on a case-insensitive or normalising file system share a key."""
    return unicodedata.normalize("NFC", name).casefold()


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
        return Outcome(name, error=one_line(exc.console_line()))
    except OSError as exc:
        return Outcome(name, error=f"{printable(str(exc.filename or path))}: {one_line(exc.strerror or str(exc))}")
    except Exception as exc:   # a bug, reported without taking the batch down
        return Outcome(name, error=f"{printable(path)}: {type(exc).__name__}: {one_line(str(exc))}", bad_input=False)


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
            rows.append([printable(outcome.name), "failed"] + [""] * (len(header) - 2))
            continue
        mae = {a.method: a.mae for a in s.accuracy}
        row = [printable(outcome.name), _length(s.seconds), _percent(s.worn_share)]
        for m in methods:
            row += [_percent(s.estimate_share[m]), "-" if m not in mae or mae[m] != mae[m] else "%.2f" % mae[m]]
        rows.append(row)
    return "\n".join(aligned([header] + rows)) + "\n"


# The cluster's loggers, quiet while a batch runs: what goes wrong is
# reported per recording, and a worker dying, a stream closing or a result
# being recomputed is no news to the user.
_DASK_LOGGERS = ("distributed", "tornado", "asyncio")
_SILENT = logging.CRITICAL + 10
# A recording whose worker dies is tried once more elsewhere (the death may
# have been another process's doing, e.g. the kernel's out-of-memory killer),
# then reported; one task per worker at a time (see run_on), so no other
# recording shares its fate.
_ALLOWED_FAILURES = 1


@contextlib.contextmanager
def _quiet_dask_logs() -> Iterator[None]:
    """Silence the cluster's loggers in this process, as they were after."""
    loggers = [logging.getLogger(name) for name in _DASK_LOGGERS]
    loggers += [logger for name, logger in list(logging.root.manager.loggerDict.items())
                if isinstance(logger, logging.Logger) and name.split(".")[0] in _DASK_LOGGERS]
    levels = [logger.level for logger in loggers]
    for logger in loggers:
        logger.setLevel(_SILENT)
    try:
        yield
    finally:
        for logger, level in zip(loggers, levels):
            logger.setLevel(level)


def _local_cluster_config() -> Dict[str, Any]:
    """Dask settings for the local cluster: a poisonous recording fails fast,
    and the worker processes (which set up their logging as they start, from
    the environment) log nothing either."""
    import dask

    quiet_logs = {name: _SILENT for name in ("distributed", "distributed.client", "distributed.gc",
                                             "distributed.worker", "tornado", "tornado.application",
                                             "asyncio")}
    environment = dict(dask.config.get("distributed.nanny.pre-spawn-environ", {}), DASK_LOGGING=repr(quiet_logs))
    return {"distributed.scheduler.allowed-failures": _ALLOWED_FAILURES,
            "distributed.nanny.pre-spawn-environ": environment}


@contextlib.contextmanager
def _client(workers: Optional[int], scheduler: Optional[str]) -> Iterator[Any]:
    try:
        import dask
        from dask.distributed import Client, LocalCluster
    except ImportError as exc:
        raise RecordingError("batch", 'needs dask.distributed: pip install "dask[distributed]" '
                             '(in a clone: pip install ".[dask]")') from exc
    if scheduler:
        with _quiet_dask_logs():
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
    with _quiet_dask_logs(), dask.config.set(_local_cluster_config()), \
            LocalCluster(n_workers=workers, processes=True, threads_per_worker=1, host="127.0.0.1",
                         dashboard_address=None, scheduler_kwargs=quiet, silence_logs=_SILENT) as cluster, \
            Client(cluster) as client:
        yield client


def run_on(client: Any, folder: PathLike, out: PathLike, method: str = "both",
           options: ReadOptions = ReadOptions(), echo: bool = True,
           paths: Optional[Sequence[Path]] = None, offline: bool = False) -> List[Outcome]:
    """Run every recording of ``folder`` on ``client``; tables go to ``out``.

    Outcomes come back in the folder's order.  With ``echo``, one line per
    recording is printed as it finishes (errors on stderr).  ``paths``: the
    folder's recordings when the caller has listed them already.  Tasks are
    handed out one per worker thread as the workers free up, so a recording
    that kills its worker takes no other with it; it comes back as an error.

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
        (or whose worker died) is reported there, not raised.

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
    outcomes: List[Optional[Outcome]] = [None] * len(paths)
    running: Dict[Any, int] = {}      # future key -> recording
    pending = as_completed()
    waiting = iter(range(len(paths)))

    def submit_while_a_worker_is_free() -> None:
        # one task per worker thread: a task queued on a worker behind
        # another dies with it when that one kills the worker
        while len(running) < max(1, sum(client.nthreads().values())):
            i = next(waiting, None)
            if i is None:
                return
            future = client.submit(run_one, str(paths[i]), tables[i], method=method, options=options,
                                   offline=offline, pure=False)
            running[future.key] = i
            pending.add(future)

    submit_while_a_worker_is_free()
    for future in pending:
        i = running.pop(future.key)
        outcome = _collected(future, paths[i])
        future.release()   # done with: not recomputed if its worker dies later
        outcomes[i] = outcome
        if echo:
            _echo(outcome)
        submit_while_a_worker_is_free()
    return [o for o in outcomes if o is not None]


def _collected(future: Any, path: Path) -> Outcome:
    """A task's outcome; a task that the cluster lost (its worker died,
    or worse), reported as the recording's failure."""
    from dask.distributed import KilledWorker

    try:
        outcome: Outcome = future.result()
        return outcome
    except KilledWorker:
        return Outcome(path.name, error=f"{printable(str(path))}: its worker died (memory or signal)")
    except Exception as exc:
        return Outcome(path.name, error=f"{printable(str(path))}: the cluster lost its task ({type(exc).__name__}: "
                                        f"{one_line(str(exc))})", bad_input=False)


def _echo(outcome: Outcome) -> None:
    if outcome.summary is None:
        kind = "error" if outcome.bad_input else "internal error"
        print(f"{PROG}: {kind}: {outcome.error}", file=sys.stderr)
        return
    for message in outcome.notes:
        print(f"{PROG}: warning: {one_line(message)}", file=sys.stderr)
    print(f"{printable(outcome.name)}: done -> {printable(str(outcome.summary.table))}")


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
    paths, skipped = survey(folder)
    for line in skipped:
        print(f"{PROG}: warning: {line}; skipped", file=sys.stderr)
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

