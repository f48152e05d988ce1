"""Plain-text tables for the console: the first column left-aligned, the rest
right-aligned, two spaces between columns."""

from typing import List, Sequence


def aligned(rows: Sequence[Sequence[str]]) -> List[str]:
    """Lay out rows of cells as lines of equal-width columns.

    The first column is left-aligned, the others right-aligned, two spaces
    apart; trailing blanks are cut.

    Parameters
    ----------
    rows : sequence of sequence of str
        The rows, header first; every row has as many cells as the first.

    Returns
    -------
    list of str
        One line per row, without line breaks.

    Examples
    --------
    >>> for line in aligned([["method", "MAE bpm"], ["exact", "5.63"], ["tracker", "0.29"]]):
    ...     print(line)
    method   MAE bpm
    exact       5.63
    tracker     0.29
    """
    widths = [max(len(row[i]) for row in rows) for i in range(len(rows[0]))]
    return ["  ".join(cell.ljust(w) if i == 0 else cell.rjust(w) for i, (cell, w) in enumerate(zip(row, widths)))
            .rstrip() for row in rows]
