"""Draw the guide's figures into docs/: ``python docs/make_figures.py``.

Needs the installed package with matplotlib (``pip install ".[plot]"``).
Every input is committed or synthetic and seeded, so the figures come out
the same on every run; commit them after a change to the estimators.

- ``hr.png``: the committed example recording through both estimators
  (the default ``--method both``), what
  ``pulsaro run examples/data/recording.csv --plot hr.png`` draws;
- ``motion.png``: ten minutes of synthetic walks and runs (seed 1), where the
  exact analyzer loses the rate and the tracker keeps it.
"""

import tempfile
from pathlib import Path

from pulsaro_tools import synthetic
from pulsaro_tools.pipeline import load
from pulsaro_tools.plot import write_plot
from pulsaro_tools.runner import analyze

HERE = Path(__file__).resolve().parent
RECORDING = HERE.parent / "examples" / "data" / "recording.csv"


def main() -> None:
    example = load(RECORDING)
    write_plot(analyze(example, "both", show_progress=False), example, HERE / "hr.png")
    with tempfile.TemporaryDirectory() as folder:
        path = Path(folder) / "synthetic-motion-seed-1.csv"
        synthetic.write_csv(str(path), *synthetic.motion_recording(1))
        motion = load(path)
        write_plot(analyze(motion, "both", show_progress=False), motion, HERE / "motion.png")
    for name in ("hr.png", "motion.png"):
        print(HERE / name)


if __name__ == "__main__":
    main()
