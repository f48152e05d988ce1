"""Output files written whole or not at all.

Every file the tools write (tables, plots, JSON) goes to a temporary file in
the target's own folder and is renamed over the target only once it is
complete, so a crash or an error part-way leaves neither a half-written file
nor the temporary one behind.  The temporary file's data reach the disk
(``fsync``) before the rename, and the folder's entry after it, so a power
loss leaves the old file or the whole new one, never a renamed empty one.
"""

import contextlib
import os
import tempfile
from pathlib import Path
from typing import Iterator, Union

PathLike = Union[str, "os.PathLike[str]"]


@contextlib.contextmanager
def atomic_path(target: PathLike) -> Iterator[Path]:
    """Yield a temporary path beside ``target``; rename it to ``target`` on success.

    The caller writes the temporary file by name (e.g. ``savefig``).  If the
    block raises, the temporary file is removed and ``target`` is untouched.
    The temporary name keeps the target's suffix, so writers that pick the
    format from the name still pick the right one.  On success the file is
    synced to disk, renamed, and the folder synced (so a crash of the
    machine leaves the old file or the whole new one).

    Parameters
    ----------
    target : str or os.PathLike
        The file to write; its folder must exist.

    Yields
    ------
    pathlib.Path
        The temporary file to write, in ``target``'s folder, with the mode a
        plain ``open()`` would give.

    Raises
    ------
    OSError
        When the temporary file cannot be made (naming ``target``), or the
        rename fails.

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
    """
    target = Path(target)
    try:
        fd, tmp_name = tempfile.mkstemp(dir=str(target.parent), prefix="." + target.name + ".",
                                        suffix=".tmp" + target.suffix)
    except OSError as exc:   # name the file the caller asked for, not the temporary one
        raise type(exc)(exc.errno, exc.strerror, str(target)) from None
    os.close(fd)
    tmp = Path(tmp_name)
    try:
        # mkstemp makes the file private (0600); give it the mode a plain open() would
        os.chmod(tmp_name, 0o666 & ~_umask())
        yield tmp
        _sync_file(tmp)
        os.replace(str(tmp), str(target))
        _sync_folder(target.parent)
    except BaseException:
        with contextlib.suppress(OSError):
            tmp.unlink()
        raise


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


def _umask() -> int:
    mask = os.umask(0)
    os.umask(mask)
    return mask


def write_text_atomic(target: PathLike, text: str) -> None:
    """Write ``text`` to ``target`` whole or not at all.

    Parameters
    ----------
    target : str or os.PathLike
        The file to (over)write.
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
