# The tracker's native core (src/tracker/boundary.cpp). Arrays are C-contiguous
# float64: ppg of shape (n,) or (n, channels), acc of shape (n, 3), as
# pulsaro_tools.tracker prepares them.
from typing import Dict, Tuple, final

import numpy as np
import numpy.typing as npt

_Array = npt.NDArray[np.float64]

@final
class TrackerCore:
    def __new__(cls, channels: int = 1, keep: bool = False) -> "TrackerCore": ...
    def update(self, ppg: _Array, acc: _Array, /) -> Tuple[float, float]: ...
    def run(
        self, ppg: _Array, acc: _Array, batch: int, bpm: _Array, confidence: _Array, /
    ) -> None: ...
    def smooth(self, bpm: _Array, confidence: _Array, /) -> None: ...
    def kept(self) -> Tuple[int, int]: ...
    def drain(self, dt: _Array, rows: _Array, before: _Array, /) -> None: ...
    def smooth_chunk(
        self, dt: _Array, rows: _Array, before: _Array, backward: _Array, bpm: _Array,
        confidence: _Array, /
    ) -> None: ...

STATES: int
ROW_WIDTH: int

def design() -> Dict[str, Tuple[float, ...]]: ...
def screen(ppg: _Array, acc: _Array, /) -> Tuple[bool, bool, bool, float]: ...
