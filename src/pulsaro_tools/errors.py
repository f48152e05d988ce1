"""The one error type the tools raise for bad input, and how the console
commands report it: the prefix of their messages and their exit statuses."""

from typing import Optional

PROG = "pulsaro"       # the console command; its messages start "pulsaro: "
EXIT_BAD_INPUT = 2     # a recording or an option could not be used
EXIT_BUG = 1           # an unexpected error inside the tools


def printable(text: str) -> str:
    r"""``text`` safe to print on one line of a terminal: control characters
    and other non-printables (a newline, an escape, a byte that was not UTF-8
    in a file name) shown escaped, as Python writes them in a string.

    Parameters
    ----------
    text : str
        A file name or a message.

    Returns
    -------
    str
        The same text where every character is printable; ordinary text
        (spaces, accents, backslashes) as it was.

    Examples
    --------
    >>> print(printable("walk\n\x1b[2J.csv"))
    walk\n\x1b[2J.csv
    >>> print(printable(b"caf\xe9.csv".decode("utf-8", "surrogateescape")))
    caf\xe9.csv
    >>> printable("café 2.csv")
    'café 2.csv'
    """
    if text.isprintable():
        return text
    return "".join(c if c.isprintable() else _escaped(c) for c in text)


def _escaped(char: str) -> str:
    if "\udc80" <= char <= "\udcff":   # a byte os.fsdecode could not decode
        return "\\x%02x" % (ord(char) - 0xDC00)
    return repr(char)[1:-1]


def one_line(text: str) -> str:
    r"""A message as the console prints it: its whitespace runs as single
    spaces, the rest :func:`printable`.

    Parameters
    ----------
    text : str
        The message.

    Returns
    -------
    str
        One line, with no control characters.

    Examples
    --------
    >>> print(one_line("a.csv:\n  row 2\tis short\x07"))
    a.csv: row 2 is short\x07
    """
    return printable(" ".join(text.split()))


class RecordingError(Exception):
    """A recording (or an option given for it) cannot be used.

    ``str()`` is the file, then the problem, e.g. ``"walk.csv: column 'ppg' missing (found: t, red, ir)"``;
    the file's name as :func:`printable` shows it (``source`` keeps it as given).
    ``option`` names the console option that settles the problem (e.g.
    ``"--ppg COL"``), when there is one; the console command adds it to the
    line, since the Python API sets the same thing by a keyword instead.

    Parameters
    ----------
    source : str
        The file (or option, or folder) the problem is in.
    problem : str
        What is wrong with it, in words.
    option : str, optional
        The console option that settles it.

    Examples
    --------
    >>> error = RecordingError("walk.csv", "column 'ppg' missing (found: t, red, ir)", option="--ppg COL")
    >>> str(error)
    "walk.csv: column 'ppg' missing (found: t, red, ir)"
    >>> error.console_line()
    "walk.csv: column 'ppg' missing (found: t, red, ir); set it with --ppg COL"
    >>> import pickle
    >>> pickle.loads(pickle.dumps(error)).option
    '--ppg COL'
    """

    def __init__(self, source: str, problem: str, option: Optional[str] = None) -> None:
        super().__init__(f"{printable(source)}: {problem}")
        self.source = source
        self.problem = problem
        self.option = option

    def console_line(self) -> str:
        """The error as the console prints it: the message, then the option."""
        text = str(self)
        return text if self.option is None else f"{text}; set it with {self.option}"

    def __reduce__(self):  # type: ignore[no-untyped-def]
        # crosses process boundaries intact (a Dask worker's error reaches
        # the client as the same type and message)
        return (type(self), (self.source, self.problem, self.option))


class RecordingWarning(UserWarning):
    """Something in a recording looks wrong but the run can go on (a resting
    accelerometer level that suggests other units, a gap in the timestamps).

    Examples
    --------
    >>> import warnings
    >>> with warnings.catch_warnings(record=True) as caught:
    ...     warnings.simplefilter("always")
    ...     warnings.warn("walk.csv: a 3 s gap in the timestamps", RecordingWarning)
    >>> caught[0].category is RecordingWarning, str(caught[0].message)
    (True, 'walk.csv: a 3 s gap in the timestamps')
    >>> issubclass(RecordingWarning, UserWarning)
    True
    """
