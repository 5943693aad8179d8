"""Detector settings: the analysis configuration as an immutable value.

    >>> from korvanel_tools.settings import SadConfig
    >>> SadConfig(score_threshold=0.35).to_dict()["score_threshold"]
    0.35

`SadConfig()` is the shipped configuration: with it every result is
bit-identical to `korvanel.do_sad`. Construction checks the values by the
core's own rules (a ValueError names the field and its allowed range); the
frame length, hop and sample rate are fixed.
"""

from __future__ import annotations

import operator
from dataclasses import asdict, dataclass
from numbers import Real

from korvanel_tools import _native

_DEFAULT = _native.AnalysisConfig()


@dataclass(frozen=True, slots=True)
class SadConfig:
    """energy_threshold: frame energy at or above which a frame is scored for
    pitch. score_threshold: harmonic score a voiced frame must exceed.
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
