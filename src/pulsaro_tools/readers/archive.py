"""Zip members read under a bound, for the ``.npz`` and wristband readers.

A zip member states its own uncompressed length, and reading never goes past
it (the stream is cut there and its checksum tested).  What is bounded is the
total those lengths may claim: at most :data:`RATIO` times the archive's own
size on disk, and never less than :data:`FLOOR` -- recordings compress a few
times over, while a small archive claiming gigabytes (a "zip bomb") is
refused before a byte of it is inflated.  Every way a member can be damaged
(checksum, broken deflate stream, unknown method, encryption, truncation) is
one :class:`RecordingError` naming the member.
"""

import lzma
import os
import struct
import zipfile
import zlib
from typing import IO, Iterator, List, Tuple
import contextlib

from ..errors import RecordingError

RATIO = 100               # uncompressed bytes per byte on disk, at most
FLOOR = 64 << 20          # bytes any archive may hold uncompressed, whatever its size

# What zipfile and its decompressors raise for a damaged archive or member.
DAMAGED = (zipfile.BadZipFile, zlib.error, lzma.LZMAError, NotImplementedError, RuntimeError,
           EOFError, OSError, ValueError, struct.error, OverflowError)


def open_zip(source: str) -> zipfile.ZipFile:
    """The archive at ``source``, or a RecordingError saying why it is none.

    Parameters
    ----------
    source : str
        The path of the zip file.

    Returns
    -------
    zipfile.ZipFile
        The open archive (the caller closes it).

    Raises
    ------
    RecordingError
        When the file is missing, unreadable or no zip.

    Examples
    --------
    >>> import os, tempfile, zipfile
    >>> path = os.path.join(tempfile.mkdtemp(), "export.zip")
    >>> with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
    ...     z.writestr("BVP.csv", "1.0\\n64.0\\n")
    ...     z.writestr("data/", "")
    >>> archive = open_zip(path)
    >>> archive.namelist()
    ['BVP.csv', 'data/']
    >>> notes = os.path.join(tempfile.mkdtemp(), "notes.zip")
    >>> _ = open(notes, "w").write("not a zip\\n")
    >>> open_zip(notes)  # doctest: +ELLIPSIS
    Traceback (most recent call last):
        ...
    pulsaro_tools.errors.RecordingError: /...notes.zip: not a readable zip (File is not a zip file)
    """
    try:
        return zipfile.ZipFile(source)
    except DAMAGED as exc:
        raise RecordingError(source, "not a readable zip (%s)" % (exc,)) from None


def check_claims(source: str, archive: zipfile.ZipFile, members: List[zipfile.ZipInfo]) -> None:
    """Refuse members whose stated lengths add up to more than the bound.

    Parameters
    ----------
    source : str
        The archive's path (its size on disk sets the bound, :func:`limit`).
    archive : zipfile.ZipFile
        The open archive.
    members : list of zipfile.ZipInfo
        The members about to be read.

    Raises
    ------
    RecordingError
        Naming the claimed total and the bound.

    Examples
    --------
    >>> import os, tempfile, zipfile
    >>> path = os.path.join(tempfile.mkdtemp(), "export.zip")
    >>> with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
    ...     z.writestr("BVP.csv", "1.0\\n64.0\\n")
    ...     z.writestr("data/", "")
    >>> archive = open_zip(path)
    >>> check_claims(path, archive, archive.infolist())   # 9 bytes: well within
    >>> bomb = zipfile.ZipInfo("BVP.csv")
    >>> bomb.file_size = 1 << 40
    >>> check_claims(path, archive, [bomb])  # doctest: +ELLIPSIS
    Traceback (most recent call last):
        ...
    pulsaro_tools.errors.RecordingError: /...export.zip: its members claim 1099511627776 bytes uncompressed, more than the 67108864 this ...-byte archive may hold (100x its size)
    """
    claimed = sum(info.file_size for info in members)
    cap = limit(source)
    if claimed > cap:
        raise RecordingError(source, "its members claim %d bytes uncompressed, more than the %d this "
                             "%d-byte archive may hold (%dx its size)"
                             % (claimed, cap, os.path.getsize(source), RATIO))


def limit(source: str) -> int:
    """Bytes the archive at ``source`` may hold uncompressed.

    Parameters
    ----------
    source : str
        The archive's path.

    Returns
    -------
    int
        :data:`RATIO` times its size on disk in bytes, at least :data:`FLOOR`.

    Raises
    ------
    OSError
        When the file's size cannot be read.

    Examples
    --------
    >>> import os, tempfile
    >>> small = os.path.join(tempfile.mkdtemp(), "small.zip")
    >>> _ = open(small, "wb").write(b"\\0" * 1000)
    >>> limit(small) == FLOOR
    True
    """
    return max(FLOOR, RATIO * os.path.getsize(source))


@contextlib.contextmanager
def member(source: str, archive: zipfile.ZipFile, info: zipfile.ZipInfo) -> Iterator[IO[bytes]]:
    """The member's stream; any damage met while it is open is a RecordingError.

    Parameters
    ----------
    source : str
        The archive's path, named in the error.
    archive : zipfile.ZipFile
        The open archive.
    info : zipfile.ZipInfo
        The member.

    Yields
    ------
    file object
        The member's uncompressed bytes, read no further than its stated
        length.

    Raises
    ------
    RecordingError
        Naming the member, for a bad checksum, a broken stream, an unknown
        method, encryption or truncation.

    Examples
    --------
    >>> import os, tempfile, zipfile
    >>> path = os.path.join(tempfile.mkdtemp(), "export.zip")
    >>> with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
    ...     z.writestr("BVP.csv", "1.0\\n64.0\\n")
    ...     z.writestr("data/", "")
    >>> archive = open_zip(path)
    >>> with member(path, archive, archive.getinfo("BVP.csv")) as stream:
    ...     stream.readline()
    b'1.0\\n'
    """
    try:
        with archive.open(info) as stream:
            yield stream
    except RecordingError:
        raise
    except DAMAGED as exc:
        raise RecordingError(source, "member %s is damaged (%s)" % (info.filename, _reason(exc))) from None


def _reason(exc: BaseException) -> str:
    text = str(exc) or type(exc).__name__
    return text if len(text) < 120 else text[:117] + "..."


def members_by_name(archive: zipfile.ZipFile) -> List[Tuple[str, zipfile.ZipInfo]]:
    """(name, info) of the archive's files, folders left out.

    Parameters
    ----------
    archive : zipfile.ZipFile
        The open archive.

    Returns
    -------
    list of (str, zipfile.ZipInfo)
        In the archive's order.

    Examples
    --------
    >>> import os, tempfile, zipfile
    >>> path = os.path.join(tempfile.mkdtemp(), "export.zip")
    >>> with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
    ...     z.writestr("BVP.csv", "1.0\\n64.0\\n")
    ...     z.writestr("data/", "")
    >>> archive = open_zip(path)
    >>> [name for name, info in members_by_name(archive)]
    ['BVP.csv']
    """
    # (not ZipInfo.is_dir(), which fails on a member whose name is empty)
    return [(info.filename, info) for info in archive.infolist() if not info.filename.endswith("/")]
