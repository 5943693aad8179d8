"""Detector settings: the analysis configuration as an immutable value.

    >>> from korvanel_tools.settings import SadConfig
    >>> SadConfig(score_threshold=0.35).to_dict()["score_threshold"]
    0.35

`SadConfig()` is the shipped configuration: with it every result is
bit-identical to `korvanel.do_sad`. Construction checks the values by the
core's own rules (a ValueError names the field and its allowed range); the
frame length, hop and sample rate are fixed.

The energy threshold in decibels. A frame's energy is the Euclidean norm of
bins 1 to 1023 of the unscaled DFT of its 2048 samples (on the 16-bit scale,
-32768..32767) times a periodic four-term Blackman-Harris window
(coefficients a0..a3 = 0.35875, 0.48829, 0.14128, 0.01168). A sine of
amplitude A whose period fits the frame gives A x 1024 x sqrt(a0**2 +
(a1**2 + a2**2 + a3**2) / 2) = A x 520.09 (the window spreads it over seven
bins). `FULL_SCALE_ENERGY`, the energy of a full-scale sine (A = 32768), is
0 dBFS, the usual reference of a full-scale sine:

    energy = FULL_SCALE_ENERGY x 10 ** (dBFS / 20)      (dbfs_to_energy)
    dBFS   = 20 x log10(energy / FULL_SCALE_ENERGY)     (energy_to_dbfs)

with FULL_SCALE_ENERGY = 17042327.23 (A x 520.0906 at A = 32768), so the
shipped 5500 is -69.82 dBFS: a sine quieter than that (amplitude below 10.58
of 32768) is never scored.
By Parseval's theorem the same holds on average for any signal without a
constant part whose level is given the same way (its RMS relative to a
full-scale sine's, 32768 / sqrt(2)): noise at -69.82 dBFS RMS has frame
energies about the threshold.
"""

from __future__ import annotations

import math
import operator
from dataclasses import asdict, dataclass
from numbers import Real

from korvanel_tools import _native

_DEFAULT = _native.AnalysisConfig()
_WINDOW = (0.35875, 0.48829, 0.14128, 0.01168)  # the detector's periodic Blackman-Harris window
FULL_SCALE_ENERGY: float = (
    32768.0
    * (_native.FRAME_LENGTH / 2)
    * math.sqrt(_WINDOW[0] ** 2 + (_WINDOW[1] ** 2 + _WINDOW[2] ** 2 + _WINDOW[3] ** 2) / 2)
)
"""The frame energy of a full-scale sine (amplitude 32768): 0 dBFS."""


def dbfs_to_energy(dbfs: float) -> float:
    """The detector's frame energy of a level in dBFS (see the module's text)."""
    if isinstance(dbfs, bool) or not isinstance(dbfs, Real) or not math.isfinite(dbfs):
        raise ValueError(f"a level in dBFS must be a finite number, got {dbfs!r}")
    try:
        energy = FULL_SCALE_ENERGY * 10.0 ** (float(dbfs) / 20.0)
    except OverflowError:
        energy = math.inf
    if not math.isfinite(energy):
        raise ValueError(f"{dbfs!r} dBFS is beyond any frame energy")
    return energy


def energy_to_dbfs(energy: float) -> float:
    """A frame energy in dBFS; -inf for 0 (see the module's text)."""
    if isinstance(energy, bool) or not isinstance(energy, Real) or not energy >= 0.0:
        raise ValueError(f"a frame energy must be a number of at least 0, got {energy!r}")
    return -math.inf if energy == 0.0 else 20.0 * math.log10(float(energy) / FULL_SCALE_ENERGY)


@dataclass(frozen=True, slots=True)
class SadConfig:
    """energy_threshold: frame energy at or above which a frame is scored for
    pitch (in dBFS: energy_threshold_dbfs, dbfs_to_energy). score_threshold:
    harmonic score a voiced frame must exceed.
    f0_min, f0_max, f0_step: the range of fundamental candidates in whole Hz
    (f0_min, f0_min + f0_step, ... below f0_max, at most 96 of them; f0_max is
    also the upper bound of an accepted fundamental)."""

    energy_threshold: float = _DEFAULT.energy_threshold
    score_threshold: float = _DEFAULT.score_threshold
    f0_min: int = _DEFAULT.f0_min
    f0_max: int = _DEFAULT.f0_max
    f0_step: int = _DEFAULT.f0_step

    def __post_init__(self) -> None:
        for name in ("energy_threshold", "score_threshold"):
            value = getattr(self, name)
            if isinstance(value, bool) or not isinstance(value, Real):
                raise TypeError(f"{name} must be a number, got {value!r}")
            object.__setattr__(self, name, float(value))
        for name in ("f0_min", "f0_max", "f0_step"):
            value = getattr(self, name)
            if isinstance(value, bool):
                raise TypeError(f"{name} must be an integer, got {value!r}")
            try:
                object.__setattr__(self, name, operator.index(value))
            except TypeError:
                raise TypeError(f"{name} must be an integer, got {value!r}") from None
        self.native()

    def native(self) -> _native.AnalysisConfig:
        """The core's configuration record (raises ValueError when refused)."""
        return _native.AnalysisConfig(
            energy_threshold=self.energy_threshold,
            score_threshold=self.score_threshold,
            f0_min=self.f0_min,
            f0_max=self.f0_max,
            f0_step=self.f0_step,
        )

    @property
    def energy_threshold_dbfs(self) -> float:
        """energy_threshold in dBFS (energy_to_dbfs): -69.82 for the shipped 5500.
        SadConfig(energy_threshold=dbfs_to_energy(level)) sets it in dBFS."""
        return energy_to_dbfs(self.energy_threshold)

    def to_dict(self) -> dict[str, float | int]:
        """The settings by field name, for reports."""
        return asdict(self)


def settings_or_default(config: object) -> SadConfig:
    """config when it is a SadConfig, the shipped configuration for None;
    TypeError naming what was given otherwise (every entry point takes its
    config= through here)."""
    if config is None:
        return SadConfig()
    if not isinstance(config, SadConfig):
        raise TypeError(f"config must be a korvanel_tools.SadConfig, got {config!r}")
    return config
