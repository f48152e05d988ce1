"""Output files written whole or not at all.

Every file the tools write (tables, plots, JSON) goes to a temporary file in
the target's own folder and is renamed over the target only once it is
complete, so a crash or an error part-way leaves neither a half-written file
nor the temporary one behind.  The temporary file's data reach the disk
(``fsync``) before the rename, and the folder's entry after it, so a power
loss leaves the old file or the whole new one, never a renamed empty one.

What the target names decides how it is written (:func:`output_target`):

* a regular file, or nothing yet: the atomic write above;
* a symbolic link (or a chain of them): the file it ends in gets the atomic
  write, and the link stays a link; a dangling link creates the file it
  points to;
* a character device or a FIFO (``/dev/null``, ``/dev/stdout``, a pipe being
  read): written into directly, no temporary file, no rename;
* anything else (a folder, a socket, a block device): refused.

The temporary file is named ``.pulsaro-<target>-<host>-<pid>-<random>.tmp``
with short hashes of the target's name and of the machine, so its name is
of one length whatever the target's, and a later write to the same target
can tell the leftovers of a killed writer from the file of one still at
work: a writer holds a lock on its temporary file for as long as it lives,
and a leftover is removed only when no one holds its lock and its writer's
process is gone (or, from another machine, it has not changed for a minute).
"""

import contextlib
import errno
import hashlib
import os
import socket
import stat
import time
from pathlib import Path
from typing import Iterator, NamedTuple, Optional, Tuple, Union

try:
    import fcntl
except ImportError:   # no advisory locks: leftovers are then left alone
    fcntl = None      # type: ignore[assignment]

PathLike = Union[str, "os.PathLike[str]"]

TEMPORARY_PREFIX = ".pulsaro-"
_TEMPORARY_SUFFIX = ".tmp"
_MAX_KEPT_SUFFIX = 8             # a longer suffix of the target is not copied onto the temporary name
_STALE_AFTER = 60.0              # seconds: an unlocked temporary from another machine is a leftover


class OutputTarget(NamedTuple):
    """Where and how a write to a path goes (see :func:`output_target`).

    Attributes
    ----------
    path : pathlib.Path
        The file that is written: the path itself, or where its links end.
    direct : bool
        True for a device or a FIFO, written into directly; False for a
        regular file (or a new one), written by an atomic rename.
    descriptor : int or None
        For a name of one of the process's own descriptors that is a regular
        file (``/dev/stdout`` redirected to a file): that descriptor, which
        the output is written through once complete.
    """

    path: Path
    direct: bool
    descriptor: Optional[int] = None   # the process's own descriptor the path names, if a regular file


_STANDARD = {"/dev/stdin": 0, "/dev/stdout": 1, "/dev/stderr": 2}


def _descriptor(name: str) -> Optional[int]:
    """The descriptor of this process that ``name`` names (``/dev/stdout``,
    ``/dev/fd/3``, ``/proc/self/fd/3``), or None."""
    absolute = os.path.abspath(name)
    if absolute in _STANDARD:
        return _STANDARD[absolute]
    for folder in ("/dev/fd/", "/proc/self/fd/", "/proc/%d/fd/" % os.getpid()):
        number = absolute[len(folder):]
        if absolute.startswith(folder) and number.isdigit() and len(number) < 10:
            return int(number)
    return None


def output_target(target: PathLike) -> OutputTarget:
    """Check that ``target`` can take an output file, and say how it is written.

    Nothing is created or opened, so this can be called before a long run.

    Parameters
    ----------
    target : str or os.PathLike
        The file to write.

    Returns
    -------
    OutputTarget
        The file to write (links resolved) and whether it is written directly.

    Raises
    ------
    OSError
        Naming ``target``: for a folder, a socket, a block device, a loop of
        links, or a file whose folder is missing or cannot be written.

    Examples
    --------
    >>> import os, tempfile
    >>> from pathlib import Path
    >>> folder = Path(tempfile.mkdtemp())
    >>> os.symlink("real.csv", folder / "link.csv")
    >>> output_target(folder / "link.csv")[:2] == (folder.resolve() / "real.csv", False)
    True
    >>> output_target("/dev/null")
    OutputTarget(path=PosixPath('/dev/null'), direct=True, descriptor=None)
    >>> output_target(folder)  # doctest: +ELLIPSIS
    Traceback (most recent call last):
        ...
    IsADirectoryError: [Errno 21] a folder, not a file to write: '...'
    """
    name = os.fspath(target)
    try:
        mode: Optional[int] = os.stat(name).st_mode
    except FileNotFoundError:
        mode = None
    except OSError as exc:   # a loop of links, a folder on the way that is a file
        raise OSError(exc.errno, exc.strerror, name) from None
    if mode is not None and (stat.S_ISCHR(mode) or stat.S_ISFIFO(mode)):
        return OutputTarget(Path(name), True)
    descriptor = _descriptor(name) if mode is not None and stat.S_ISREG(mode) else None
    if descriptor is not None:
        # a descriptor the process holds (/dev/stdout redirected to a file):
        # written through that descriptor, at its place in the file; a rename
        # would leave the rest of the output in a file no longer in the
        # folder, and opening the name anew would write over what came before
        return OutputTarget(Path(name), True, descriptor)
    if mode is not None and not stat.S_ISREG(mode):
        kind = ("a folder" if stat.S_ISDIR(mode) else "a socket" if stat.S_ISSOCK(mode)
                else "a block device" if stat.S_ISBLK(mode) else "not a regular file")
        raise OSError(errno.EISDIR if stat.S_ISDIR(mode) else errno.EINVAL, f"{kind}, not a file to write", name)
    real = Path(os.path.realpath(name))
    if mode is not None and not _same_file(real, name):
        # a link the system resolves by itself (/dev/stdout to a redirected file): write where it goes
        return OutputTarget(Path(name), True)
    folder = real.parent
    if not folder.is_dir():
        raise OSError(errno.ENOENT, "its folder does not exist", name)
    if not os.access(folder, os.W_OK | os.X_OK):
        raise OSError(errno.EACCES, "its folder cannot be written", name)
    return OutputTarget(real, False)


def _same_file(a: PathLike, b: PathLike) -> bool:
    try:
        return os.path.samefile(a, b)
    except OSError:
        return False


def file_identity(path: PathLike) -> Union[Tuple[int, int], str]:
    """What tells two names of one file apart from names of two files.

    Parameters
    ----------
    path : str or os.PathLike
        A file that may or may not exist yet.

    Returns
    -------
    tuple of int or str
        The device and inode of an existing file (the same through links and
        hard links), else the absolute path the name resolves to.

    Examples
    --------
    >>> import os, tempfile
    >>> from pathlib import Path
    >>> folder = Path(tempfile.mkdtemp())
    >>> (folder / "walk.csv").write_text("t,ppg")
    5
    >>> os.link(folder / "walk.csv", folder / "same.csv")
    >>> file_identity(folder / "walk.csv") == file_identity(folder / "same.csv")
    True
    >>> file_identity(folder / "new.csv") == file_identity(str(folder) + "/./new.csv")
    True
    """
    try:
        info = os.stat(path)
    except OSError:
        return os.path.realpath(path)
    return (info.st_dev, info.st_ino)


@contextlib.contextmanager
def atomic_path(target: PathLike) -> Iterator[Path]:
    """Yield a temporary path beside ``target``; rename it to ``target`` on success.

    The caller writes the temporary file by name (e.g. ``savefig``).  If the
    block raises, the temporary file is removed and ``target`` is untouched.
    The temporary name keeps the target's suffix when it is short, so writers
    that pick the format from the name still pick the right one (better: pass
    the format).  On success the file is synced to disk, renamed, and the
    folder synced (so a crash of the machine leaves the old file or the whole
    new one).  Leftover temporary files of a killed writer of the same target
    are removed first.

    A ``target`` that is a symbolic link gets its final file written; one that
    is a device or a FIFO is yielded itself, to be written directly.

    Parameters
    ----------
    target : str or os.PathLike
        The file to write; its folder must exist.

    Yields
    ------
    pathlib.Path
        The file to write: a temporary one in the folder of the file ``target``
        names, with the mode a plain ``open()`` would give; or ``target``
        itself for a device or a FIFO.

    Raises
    ------
    OSError
        When ``target`` cannot take a file (:func:`output_target`), the
        temporary file cannot be made (naming ``target``), or the rename fails.

    Examples
    --------
    >>> import tempfile
    >>> from pathlib import Path
    >>> folder = Path(tempfile.mkdtemp())
    >>> with atomic_path(folder / "table.csv") as tmp:
    ...     _ = tmp.write_text("time,hr")
    >>> sorted(p.name for p in folder.iterdir())
    ['table.csv']
    >>> try:
    ...     with atomic_path(folder / "plot.png") as tmp:
    ...         _ = tmp.write_text("half a plot")
    ...         raise RuntimeError("the drawing failed")
    ... except RuntimeError:
    ...     pass
    >>> sorted(p.name for p in folder.iterdir())   # no plot, no temporary file
    ['table.csv']
    >>> with atomic_path("/dev/null") as tmp:      # a device is written as it is
    ...     print(tmp)
    /dev/null
    """
    where = output_target(target)
    if where.descriptor is not None:
        yield from _through_descriptor(where.descriptor, where.path.suffix)
        return
    if where.direct:
        yield where.path
        return
    real = where.path
    remove_leftovers(real)
    fd = -1
    tmp: Optional[Path] = None
    try:
        fd, tmp = _create_temporary(real, os.fspath(target))
        yield tmp
        _sync_file(tmp)
        os.replace(str(tmp), str(real))
        tmp = None
        _sync_folder(real.parent)
    finally:
        if tmp is not None:
            with contextlib.suppress(OSError):
                tmp.unlink()
        if fd >= 0:
            os.close(fd)   # after the rename or the removal: the lock says "still at work" until then


def _target_key(real: Path) -> str:
    return hashlib.sha256(os.fsencode(real.name)).hexdigest()[:8]


def _host_key() -> str:
    return hashlib.sha256(socket.gethostname().encode("utf-8", "surrogateescape")).hexdigest()[:4]


def _create_temporary(real: Path, name: str) -> Tuple[int, Path]:
    """Make the temporary file of ``real`` (named ``name`` in errors); return
    its descriptor, locked while this process writes it, and its path."""
    suffix = real.suffix if len(real.suffix) <= _MAX_KEPT_SUFFIX else ""
    stem = f"{TEMPORARY_PREFIX}{_target_key(real)}-{_host_key()}-{os.getpid()}-"
    flags = os.O_RDWR | os.O_CREAT | os.O_EXCL | getattr(os, "O_CLOEXEC", 0)
    for _ in range(100):
        tmp = real.parent / f"{stem}{os.urandom(4).hex()}{_TEMPORARY_SUFFIX}{suffix}"
        try:
            # 0o666 less the umask, as a plain open() gives, without reading or setting the umask
            fd = os.open(str(tmp), flags, 0o666)
        except FileExistsError:
            continue
        except OSError as exc:   # name the file the caller asked for, not the temporary one
            raise OSError(exc.errno, exc.strerror, name) from None
        if fcntl is not None:
            with contextlib.suppress(OSError):   # a file system without locks: the pid alone tells
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        return fd, tmp
    raise FileExistsError(errno.EEXIST, "no free temporary name", name)


def remove_leftovers(target: PathLike) -> int:
    """Remove the temporary files that killed writers of ``target`` left.

    A temporary file is a leftover when no process holds its lock and the
    process that made it is gone (when made on this machine) or it has not
    changed for a minute (when made on another one).  The temporary files of
    other targets, and of writers still at work, are left alone.

    Parameters
    ----------
    target : str or os.PathLike
        The file whose folder is searched (links not resolved).

    Returns
    -------
    int
        How many files were removed.

    Examples
    --------
    >>> import tempfile
    >>> from pathlib import Path
    >>> target = Path(tempfile.mkdtemp()) / "table.csv"
    >>> with atomic_path(target) as tmp:     # a writer at work: its temporary file stays
    ...     remove_leftovers(target), tmp.exists()
    (0, True)
    """
    if fcntl is None:
        return 0
    target = Path(target)
    prefix = f"{TEMPORARY_PREFIX}{_target_key(target)}-"
    removed = 0
    try:
        entries = [e.name for e in os.scandir(target.parent) if e.name.startswith(prefix)]
    except OSError:
        return 0
    for name in entries:
        if _remove_if_left_over(target.parent / name, name[len(prefix):]):
            removed += 1
    return removed


def _remove_if_left_over(path: Path, rest: str) -> bool:
    host, _, rest = rest.partition("-")
    pid_text, _, _ = rest.partition("-")
    if not pid_text.isdigit():
        return False                 # not a name this module makes
    flags = os.O_RDONLY | os.O_NONBLOCK | getattr(os, "O_NOFOLLOW", 0) | getattr(os, "O_CLOEXEC", 0)
    try:
        fd = os.open(str(path), flags)   # O_NONBLOCK: a FIFO of that name does not hold us up
    except OSError:
        return False                 # renamed or removed meanwhile, or a link: not ours
    try:
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            locks = True
        except OSError as exc:
            if exc.errno in (errno.EWOULDBLOCK, errno.EAGAIN, errno.EACCES):
                return False         # its writer is at work
            locks = False            # a file system without locks
        info = os.fstat(fd)
        if host == _host_key():
            gone = not _process_alive(int(pid_text))
        else:                        # another machine's pid says nothing here; without locks, keep it
            gone = locks and time.time() - info.st_mtime > _STALE_AFTER
        if not gone or not stat.S_ISREG(info.st_mode) or file_identity(path) != (info.st_dev, info.st_ino):
            return False             # the name no longer is the file that was checked
        with contextlib.suppress(OSError):
            os.unlink(str(path))
            return True
        return False
    finally:
        os.close(fd)


def _process_alive(pid: int) -> bool:
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except OSError:   # alive, another user's
        return True
    return True


def _through_descriptor(descriptor: int, suffix: str) -> Iterator[Path]:
    """A temporary file to write, copied into ``descriptor`` once complete."""
    import sys
    import tempfile

    fd, name = tempfile.mkstemp(prefix=TEMPORARY_PREFIX, suffix=_TEMPORARY_SUFFIX + suffix[:_MAX_KEPT_SUFFIX])
    os.close(fd)
    tmp = Path(name)
    try:
        yield tmp
        for stream in (sys.stdout, sys.stderr):   # what the process printed before comes first
            with contextlib.suppress(Exception):
                stream.flush()
        with open(tmp, "rb") as written:
            for block in iter(lambda: written.read(1 << 20), b""):
                view = memoryview(block)
                while view:
                    view = view[os.write(descriptor, view):]
    finally:
        with contextlib.suppress(OSError):
            tmp.unlink()


def _sync_file(path: Path) -> None:
    """Flush the file's data to the disk (the writer closed it already)."""
    fd = os.open(str(path), os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def _sync_folder(folder: Path) -> None:
    """Flush the folder's entries (the rename) to the disk, where the system
    lets a folder be opened and synced."""
    try:
        fd = os.open(str(folder), os.O_RDONLY | getattr(os, "O_DIRECTORY", 0))
    except OSError:
        return
    try:
        with contextlib.suppress(OSError):   # some file systems refuse fsync on a folder
            os.fsync(fd)
    finally:
        os.close(fd)


def write_text_atomic(target: PathLike, text: str) -> None:
    """Write ``text`` to ``target`` whole or not at all.

    Parameters
    ----------
    target : str or os.PathLike
        The file to (over)write; a device or a FIFO is written directly.
    text : str
        Written as UTF-8, line endings as they are.

    Raises
    ------
    OSError
        When the file cannot be written; ``target`` is then unchanged.

    Examples
    --------
    >>> import tempfile
    >>> from pathlib import Path
    >>> path = Path(tempfile.mkdtemp()) / "accuracy.json"
    >>> write_text_atomic(path, '{"mae": 1.5}')
    >>> path.read_text()
    '{"mae": 1.5}'
    """
    with atomic_path(target) as tmp:
        with open(tmp, "w", encoding="utf-8", newline="") as f:
            f.write(text)
