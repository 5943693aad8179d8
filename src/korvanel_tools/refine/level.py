"""An energy threshold relative to the signal's own level.

The detector scores a frame for pitch only when its spectral energy reaches a
fixed threshold (5500, the energy of a frame of a constant 10.6). Speech
recorded 40 dB below normal level falls below it in every quiet syllable.
`RelativeThreshold` places the threshold a fixed distance below the signal's
reference level instead, a high percentile of its frame energies, so that a
quiet recording is analysed as its normal-level copy would be; it never
raises the threshold above the configured one, so loud recordings are
analysed exactly as before.

The reference comes from a cheap first look at the samples (numpy, a frame
every `REFERENCE_HOP` samples), not from a detection pass: a frame's spectral energy
is the norm of the windowed frame's DFT over bins 1 .. n-1, which Parseval's
theorem gives from the windowed samples' sum of squares less bins 0 and n.
It agrees with the detector's own energies to rounding, which is all a
threshold needs; the detection then runs once with the threshold found.
"""

from __future__ import annotations

import dataclasses
import math
from dataclasses import dataclass

import numpy as np
import numpy.typing as npt

from korvanel_tools.results import FRAME_LENGTH

# Every 64th detector frame, a quarter of the samples: enough for a high percentile (it moves by about
# 3 % against every frame's) at about 2 % of the detector's own time.
REFERENCE_HOP = 8192


@dataclass(frozen=True)
class RelativeThreshold:
    """The energy threshold `below_db` under the `percentile`-th percentile
    of the signal's frame energies, at most the configured threshold and at
    least `lowest`. The defaults give the shipped threshold for speech at
    about -26 dBFS (RMS over its sentences) and follow quieter speech down."""

    below_db: float = 55.0
    percentile: float = 99.0
    lowest: float = 5.5

    def __post_init__(self) -> None:
        _check("below_db", self.below_db, 0.0, 200.0)
        _check("percentile", self.percentile, 0.0, 100.0)
        _check("lowest", self.lowest, 0.0, math.inf, open_low=True)

    def threshold(self, pcm: npt.NDArray[np.int16], configured: float) -> float:
        """The threshold for these 16 kHz samples, given the configured one."""
        energies = frame_energies(pcm, REFERENCE_HOP)
        if energies.size == 0:
            return configured
        reference = float(np.percentile(energies, self.percentile))
        relative = reference * 10.0 ** (-self.below_db / 20.0)
        return min(configured, max(self.lowest, relative))

    def to_dict(self) -> dict[str, float]:
        return dataclasses.asdict(self)


def _check(name: str, value: object, low: float, high: float, *, open_low: bool = False) -> None:
    number = value if isinstance(value, int | float) and not isinstance(value, bool) else math.nan
    inside = (low < number if open_low else low <= number) and number <= high
    if not inside:
        left = "(" if open_low else "["
        raise ValueError(f"{name} must be a number in {left}{low}, {high}], got {value!r}")


def frame_energies(pcm: npt.NDArray[np.int16], hop: int) -> npt.NDArray[np.float64]:
    """The spectral energy of the detector frames that start every `hop`
    samples and fit (start + FRAME_LENGTH < len(pcm)), from Parseval's theorem."""
    usable = pcm.size - 1  # the detector measures a frame only when it ends before the last sample
    if usable < FRAME_LENGTH:
        return np.zeros(0)
    frames = np.lib.stride_tricks.sliding_window_view(pcm[:usable], FRAME_LENGTH)[::hop].astype(np.float64)
    total = (frames * frames) @ _WINDOW_SQUARED * FRAME_LENGTH  # N times the windowed sum of squares
    bin0 = frames @ _WINDOW
    bin_half = frames @ _WINDOW_ALTERNATING
    # |X_k| = |X_{N-k}| for real frames: bins 1..n-1 hold half of what bins 0 and n leave.
    energies: npt.NDArray[np.float64] = np.sqrt(np.maximum(total - bin0**2 - bin_half**2, 0.0) / 2.0)
    return energies


def _blackman_harris(length: int) -> npt.NDArray[np.float64]:
    """The detector's periodic four-term Blackman-Harris window."""
    phase = 2.0 * np.pi * np.arange(length) / length
    window: npt.NDArray[np.float64] = (
        0.35875 - 0.48829 * np.cos(phase) + 0.14128 * np.cos(2 * phase) - 0.01168 * np.cos(3 * phase)
    )
    return window


_WINDOW = _blackman_harris(FRAME_LENGTH)
_WINDOW_SQUARED = _WINDOW * _WINDOW
_WINDOW_ALTERNATING = _WINDOW * np.where(np.arange(FRAME_LENGTH) % 2 == 0, 1.0, -1.0)
