# Type stub for the companion extension built from module/trace_module.cpp.
from collections.abc import Buffer, Sequence
from typing import Final

import numpy as np
import numpy.typing as npt

SAMPLE_RATE: Final[int]
FRAME_LENGTH: Final[int]
HOP: Final[int]

class SegmentList:
    @property
    def count(self) -> int: ...
    @property
    def starts(self) -> list[int]: ...
    @property
    def ends(self) -> list[int]: ...
    @property
    def levels(self) -> list[float]: ...

class FrameTrace:
    @property
    def starts(self) -> list[int]: ...
    @property
    def energies(self) -> list[float]: ...
    @property
    def voiced(self) -> list[int]: ...
    @property
    def scores(self) -> list[float]: ...
    @property
    def f0s(self) -> list[float]: ...

class AnalysisConfig:
    def __init__(
        self,
        *,
        energy_threshold: float = 5500.0,
        score_threshold: float = 0.27,
        f0_min: int = 75,
        f0_max: int = 555,
        f0_step: int = 5,
    ) -> None: ...
    @property
    def energy_threshold(self) -> float: ...
    @property
    def score_threshold(self) -> float: ...
    @property
    def f0_min(self) -> int: ...
    @property
    def f0_max(self) -> int: ...
    @property
    def f0_step(self) -> int: ...
    @property
    def sample_rate(self) -> int: ...
    @property
    def half_size(self) -> int: ...
    @property
    def hop(self) -> int: ...

def detect(
    samples: Buffer, limit: int, config: AnalysisConfig, keep_trace: bool
) -> tuple[SegmentList, FrameTrace]: ...
def run_detection(samples: Buffer, limit: int) -> tuple[SegmentList, FrameTrace]: ...
def reduce_segments(segments: SegmentList) -> list[int]: ...

class StreamDetector:
    def __init__(self, config: AnalysisConfig, keep_trace: bool, live_frames: bool = False) -> None: ...
    def feed(self, samples: Buffer) -> list[tuple[int, int, float]]: ...
    def feed_in_place(self, samples: object, /) -> list[tuple[int, int, float]] | tuple[()] | None: ...
    def finish(self) -> list[tuple[int, int, float]]: ...
    @property
    def finished(self) -> bool: ...
    @property
    def sample_count(self) -> int: ...
    @property
    def tentative_onset(self) -> int | None: ...
    @property
    def result(self) -> list[int]: ...
    @property
    def trace(self) -> FrameTrace: ...
    def take_frames(
        self,
    ) -> tuple[
        npt.NDArray[np.int32],
        npt.NDArray[np.float64],
        npt.NDArray[np.bool_],
        npt.NDArray[np.float64],
        npt.NDArray[np.float64],
    ]: ...
    @property
    def decision_lag(self) -> int: ...
    @property
    def emission_lag(self) -> int: ...

def feed_streams(
    detectors: Sequence[StreamDetector], blocks: Sequence[object], out: list[list[tuple[int, int, float]]]
) -> bool: ...

_Floats = npt.NDArray[np.float64]

def band_powers(
    samples: npt.NDArray[np.int16],
    window: _Floats,
    cosines: _Floats,
    sines: _Floats,
    edges: npt.NDArray[np.int64],
) -> _Floats: ...
def window_energies(
    samples: npt.NDArray[np.int16], cell_samples: int, window_samples: int, lead: int
) -> _Floats: ...
def window_sums(values: _Floats, lead: int, width: int, before: float | None = 0.0) -> _Floats: ...
def centred_counts(flags: npt.NDArray[np.bool_], half: int) -> _Floats: ...
def seed_runs(
    seed: npt.NDArray[np.bool_], runs: npt.NDArray[np.bool_]
) -> tuple[npt.NDArray[np.int64], npt.NDArray[np.int64], npt.NDArray[np.bool_], npt.NDArray[np.bool_]]: ...
def sliding_extremes(values: _Floats, window: int, largest: bool) -> _Floats: ...
def worst_correlations(motion: _Floats) -> _Floats: ...

class CellNetwork:
    def __init__(
        self,
        mean: _Floats,
        scale: _Floats,
        hidden: _Floats,
        hidden_bias: _Floats,
        output: _Floats,
        output_bias: float,
    ) -> None: ...
    def logits(
        self,
        levels: _Floats,
        since: _Floats,
        until: _Floats,
        reach: _Floats,
        flags: _Floats,
        margin: _Floats,
        score: _Floats,
        wanted: npt.NDArray[np.bool_],
    ) -> _Floats: ...
    @staticmethod
    def feature_rows(
        levels: _Floats,
        since: _Floats,
        until: _Floats,
        reach: _Floats,
        flags: _Floats,
        margin: _Floats,
        score: _Floats,
        first: int,
        cells: int,
    ) -> _Floats: ...
