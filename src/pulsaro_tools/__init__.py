"""Tools around the ``pulsaro`` extension: read real recordings, resample them
to the analyzer's 50 Hz clock, run them, plot and score them, and spread many
recordings over a Dask cluster.

The value types live at the top: :class:`Recording` (as read from disk),
:class:`Resampled` (on the 50 Hz clock, accelerometer in m/s²) and
:class:`Reference` (a reference heart-rate track). The work is done by the
submodules: ``readers``, ``resample``, ``runner``, ``tracker``,
``pipeline``, ``accuracy``, ``table``, ``plot``, ``batch`` and ``cli``.

Examples
--------
>>> import tempfile
>>> from pathlib import Path
>>> from pulsaro_tools import synthetic
>>> from pulsaro_tools.pipeline import load
>>> from pulsaro_tools.runner import analyze
>>> path = Path(tempfile.mkdtemp()) / "example.csv"
>>> synthetic.write_csv(str(path), *synthetic.example_recording())
>>> track = analyze(load(path), "both", show_progress=False)
>>> len(track), track.methods
(300, ('exact', 'tracker'))
>>> round(float(track.hr("exact")[59]), 1), bool(track.worn[110]), bool(track.moving[205])
(77.9, False, True)
"""

from .recording import Recording, Reference, Resampled

__all__ = ["Recording", "Reference", "Resampled"]
