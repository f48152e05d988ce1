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
    """The archive at ``source``, or a RecordingError saying why it is none."""
    try:
        return zipfile.ZipFile(source)
    except DAMAGED as exc:
        raise RecordingError(source, "not a readable zip (%s)" % (exc,)) from None


def check_claims(source: str, archive: zipfile.ZipFile, members: List[zipfile.ZipInfo]) -> None:
    """Refuse members whose stated lengths add up to more than the bound.

    Raises
    ------
    RecordingError
        Naming the claimed total and the bound.
    """
    claimed = sum(info.file_size for info in members)
    cap = limit(source)
    if claimed > cap:
        raise RecordingError(source, "its members claim %d bytes uncompressed, more than the %d this "
                             "%d-byte archive may hold (%dx its size)"
                             % (claimed, cap, os.path.getsize(source), RATIO))


def limit(source: str) -> int:
    """Bytes the archive at ``source`` may hold uncompressed."""
    return max(FLOOR, RATIO * os.path.getsize(source))


@contextlib.contextmanager
def member(source: str, archive: zipfile.ZipFile, info: zipfile.ZipInfo) -> Iterator[IO[bytes]]:
    """The member's stream; any damage met while it is open is a RecordingError."""
    try:
        with archive.open(info) as stream:
            yield stream
    except RecordingError:
        raise
    except DAMAGED as exc:
        raise RecordingError(source, "member %s is damaged (%s)" % (info.filename, _reason(exc))) from None


def read_member(source: str, archive: zipfile.ZipFile, info: zipfile.ZipInfo) -> bytes:
    """The whole member (its stated length was bounded by :func:`check_claims`)."""
    with member(source, archive, info) as stream:
        data = stream.read(info.file_size + 1)
    if len(data) != info.file_size:
        raise RecordingError(source, "member %s is damaged (%d bytes, %d stated)"
                             % (info.filename, len(data), info.file_size))
    return data


def _reason(exc: BaseException) -> str:
    text = str(exc) or type(exc).__name__
    return text if len(text) < 120 else text[:117] + "..."


def members_by_name(archive: zipfile.ZipFile) -> List[Tuple[str, zipfile.ZipInfo]]:
    """(name, info) of the archive's files, folders left out."""
    return [(info.filename, info) for info in archive.infolist() if not info.is_dir()]
