"""A picture of a run: heart-rate tracks over time, and the PPG they came from.

Top panel: every heart-rate track the run made, the reference beside them,
stretches off the wrist and stretches of movement shaded.  Bottom panel: the
PPG as the analyzer received it (on the 50 Hz clock), drawn as a per-second
min/max band when it is too long to draw sample by sample.

matplotlib is an optional dependency (``pip install matplotlib``, or the
``plot`` extra: ``pip install ".[plot]"`` in a clone); it is imported only
here, with the file-only Agg backend and the object-oriented API (no pyplot
state), so plotting works on machines without a display.
"""

from pathlib import Path
from typing import Any, List, Optional, Tuple, Union

import numpy as np

from .atomic import atomic_path
from .errors import RecordingError
from .recording import ANALYZER_RATE, Resampled
from .runner import Track

PathLike = Union[str, Path]
_MAX_SAMPLES_DRAWN = 200_000          # beyond this the PPG is drawn as a min/max band
_COLOURS = {"exact": "tab:blue", "tracker": "tab:green"}
_LABELS = {"exact": "exact analyzer", "tracker": "tracker"}


class PlotUnavailable(RuntimeError):
    """matplotlib is not installed, so no plot can be drawn.

    Examples
    --------
    >>> issubclass(PlotUnavailable, RuntimeError)   # the command reports it as bad input
    True
    """


def require_matplotlib() -> None:
    """Check that plots can be drawn, before a long run rather than after it.

    Raises
    ------
    PlotUnavailable
        When matplotlib is not installed (``pip install matplotlib``).

    Examples
    --------
    >>> require_matplotlib()   # with matplotlib installed: nothing to say
    """
    _figure_class()


def plot_format(path: PathLike) -> str:
    """The image format a plot written to ``path`` gets: its suffix, or PNG
    without one (``/dev/stdout``); checked before a long run.

    Parameters
    ----------
    path : str or pathlib.Path
        The image to write.

    Returns
    -------
    str
        The format's name, as ``savefig`` takes it (``png``, ``svg``, ...).

    Raises
    ------
    PlotUnavailable
        When matplotlib is not installed.
    RecordingError
        When matplotlib cannot write images of that suffix (naming the ones it can).

    Examples
    --------
    >>> plot_format("walk.SVG"), plot_format("/dev/stdout")
    ('svg', 'png')
    >>> plot_format("walk.txt")  # doctest: +ELLIPSIS
    Traceback (most recent call last):
        ...
    pulsaro_tools.errors.RecordingError: walk.txt: cannot draw a '.txt' image; formats: .avif, .eps, ...
    """
    _figure_class()
    from matplotlib.backends.backend_agg import FigureCanvasAgg

    suffix = Path(path).suffix
    fmt = suffix[1:].lower() if suffix else "png"
    # what the Agg canvas writes itself or hands to another of matplotlib's backends
    formats = FigureCanvasAgg.get_supported_filetypes()
    if fmt not in formats:
        raise RecordingError(str(path), "cannot draw a %r image; formats: %s"
                             % (suffix, ", ".join("." + f for f in sorted(formats))))
    return fmt


def _figure_class() -> Any:
    try:
        from matplotlib.backends.backend_agg import FigureCanvasAgg  # noqa: F401  (the Agg backend)
        from matplotlib.figure import Figure
    except ImportError as exc:
        raise PlotUnavailable('plotting needs matplotlib: pip install matplotlib '
                              '(in a clone: pip install ".[plot]")') from exc
    return Figure


def _time_scale(seconds: float) -> Tuple[float, str]:
    if seconds <= 900:
        return 1.0, "s"
    if seconds <= 3 * 3600:
        return 60.0, "min"
    return 3600.0, "h"


def draw(track: Track, resampled: Union[Resampled, "PpgSketch"]) -> Any:
    """Draw a run onto a new figure.

    Parameters
    ----------
    track : Track
        The run's per-second track: every method's heart rate (bpm), the
        reference, and the worn and moving flags, shaded.
    resampled : Resampled or PpgSketch
        The recording it was made from, or its :class:`PpgSketch` (what a
        streamed run keeps); its PPG (50 Hz) is the lower panel.

    Returns
    -------
    matplotlib.figure.Figure
        A figure of its own (no pyplot state), with the Agg canvas.

    Raises
    ------
    PlotUnavailable
        When matplotlib is not installed.

    Examples
    --------
    >>> import tempfile
    >>> from pathlib import Path
    >>> from pulsaro_tools import synthetic
    >>> from pulsaro_tools.pipeline import load
    >>> from pulsaro_tools.runner import analyze
    >>> path = Path(tempfile.mkdtemp()) / "rest.csv"
    >>> synthetic.write_csv(str(path), *synthetic.make_recording(seed=1, duration=30.0))
    >>> recording = load(path)
    >>> fig = draw(analyze(recording, "both", show_progress=False), recording)
    >>> [axes.get_ylabel() for axes in fig.axes]
    ['heart rate (bpm)', 'PPG (as fed, 50 Hz)']
    """
    Figure = _figure_class()
    fig = Figure(figsize=(11, 6), layout="constrained")
    hr_axes, ppg_axes = fig.subplots(2, 1, sharex=True, gridspec_kw={"height_ratios": [3, 2]})
    scale, unit = _time_scale(float(track.time[-1]) if len(track) else 0.0)
    t = track.time / scale
    # each row covers the second that ends at its time
    edges = np.concatenate([[0.0], track.time]) / scale

    for axes in (hr_axes, ppg_axes):
        span = axes.get_xaxis_transform()
        axes.fill_between(edges[1:], 0, 1, where=~track.worn, step="pre", transform=span,
                          color="0.75", alpha=0.6, linewidth=0, label="not worn" if axes is hr_axes else None)
        axes.fill_between(edges[1:], 0, 1, where=track.moving & track.worn, step="pre", transform=span,
                          color="tab:orange", alpha=0.2, linewidth=0, label="moving" if axes is hr_axes else None)

    if track.reference is not None:
        hr_axes.plot(t, track.reference, color="black", linewidth=1.2, linestyle="--", label="reference")
    for method in track.methods:
        hr_axes.plot(t, track.hr(method), color=_COLOURS[method], linewidth=1.2, label=_LABELS[method])
    hr_axes.set_ylabel("heart rate (bpm)")
    hr_axes.set_title(Path(track.source).name, loc="left")
    # above the axes, so it never hides the track
    hr_axes.legend(loc="lower right", bbox_to_anchor=(1.0, 1.0), fontsize="small", ncol=5, frameon=False)
    hr_axes.grid(True, alpha=0.3)

    _draw_ppg(ppg_axes, resampled if isinstance(resampled, PpgSketch) else PpgSketch.of(resampled.ppg), scale)
    ppg_axes.set_ylabel("PPG (as fed, 50 Hz)")
    ppg_axes.set_xlabel(f"time ({unit})")
    ppg_axes.set_xlim(0, max(edges[-1], 1e-9))
    return fig


class PpgSketch:
    """What the plot draws of a recording's 50 Hz PPG, gathered piece by piece.

    The samples themselves while there are at most ``_MAX_SAMPLES_DRAWN``;
    beyond that each second's lowest and highest sample (of every channel),
    drawn as a band, so a long run's plot needs no 50 Hz array.

    Examples
    --------
    >>> sketch = PpgSketch()
    >>> sketch.add(np.arange(75.0))
    >>> sketch.add(np.arange(25.0))
    >>> sketch.samples.shape, sketch.low.tolist(), sketch.high.tolist()
    ((100,), [0.0, 0.0], [49.0, 74.0])
    """

    def __init__(self) -> None:
        self._parts: Optional[List[np.ndarray]] = []
        self._count = 0
        self._low: List[np.ndarray] = []
        self._high: List[np.ndarray] = []
        self._rest: Optional[np.ndarray] = None

    @classmethod
    def of(cls, ppg: np.ndarray) -> "PpgSketch":
        """The sketch of a whole PPG array."""
        sketch = cls()
        sketch.add(ppg)
        return sketch

    def add(self, ppg: np.ndarray) -> None:
        """The next piece of the PPG, shape (k,) or (k, channels)."""
        self._count += len(ppg)
        if self._parts is not None:
            self._parts.append(ppg)
            if self._count > _MAX_SAMPLES_DRAWN:
                self._parts = None
        if self._rest is not None:
            ppg = np.concatenate([self._rest, ppg])
        per = int(ANALYZER_RATE)
        seconds = len(ppg) // per
        blocks = ppg[:seconds * per].reshape(seconds, per * (1 if ppg.ndim == 1 else ppg.shape[1]))
        self._low.append(blocks.min(axis=1))
        self._high.append(blocks.max(axis=1))
        self._rest = ppg[seconds * per:]

    @property
    def samples(self) -> Optional[np.ndarray]:
        """The samples, or None once there are too many to draw one by one."""
        return None if self._parts is None else np.concatenate(self._parts) if self._parts else np.zeros(0)

    @property
    def low(self) -> np.ndarray:
        """Each whole second's lowest sample."""
        return np.concatenate(self._low) if self._low else np.zeros(0)

    @property
    def high(self) -> np.ndarray:
        """Each whole second's highest sample."""
        return np.concatenate(self._high) if self._high else np.zeros(0)


def _draw_ppg(axes: Any, sketch: PpgSketch, scale: float) -> None:
    rate = ANALYZER_RATE
    ppg = sketch.samples
    if ppg is not None:
        axes.plot(np.arange(len(ppg)) / rate / scale, ppg, color="tab:red", linewidth=0.5)
        return
    low = sketch.low
    t = (np.arange(len(low)) + 0.5) / scale
    axes.fill_between(t, low, sketch.high, color="tab:red", linewidth=0)


def write_plot(track: Track, resampled: Union[Resampled, PpgSketch], path: PathLike, dpi: int = 110) -> Path:
    """Draw a run (see :func:`draw`) and save it, whole or not at all.

    Parameters
    ----------
    track : Track
        The run's per-second track.
    resampled : Resampled or PpgSketch
        The recording it was made from, or its PPG's sketch.
    path : str or pathlib.Path
        The image; its suffix names the format (``.png``, ``.svg``, ``.pdf``).
    dpi : int, default 110
        Resolution of raster formats, dots per inch.

    Returns
    -------
    pathlib.Path
        ``path``.

    Raises
    ------
    PlotUnavailable
        When matplotlib is not installed.
    RecordingError
        When matplotlib cannot write images of the suffix of ``path``.
    OSError
        When the file cannot be written; it is then unchanged.

    Examples
    --------
    >>> import tempfile
    >>> from pathlib import Path
    >>> from pulsaro_tools import synthetic
    >>> from pulsaro_tools.pipeline import load
    >>> from pulsaro_tools.runner import analyze
    >>> folder = Path(tempfile.mkdtemp())
    >>> synthetic.write_csv(str(folder / "rest.csv"), *synthetic.make_recording(seed=1, duration=30.0))
    >>> recording = load(folder / "rest.csv")
    >>> path = write_plot(analyze(recording, "exact", show_progress=False), recording, folder / "rest.png")
    >>> path.read_bytes()[1:4]
    b'PNG'
    """
    path = Path(path)
    fmt = plot_format(path)
    fig = draw(track, resampled)
    with atomic_path(path) as tmp:
        fig.savefig(str(tmp), dpi=dpi, format=fmt)
    return path
