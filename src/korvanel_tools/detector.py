"""The raw detection: the native detector run once on 16 kHz mono int16 samples.

`analyse` gives the detector's own segments, its do_sad reduction and,
when asked, its per-frame trace, on the input's time axis; nothing here
refines them (see korvanel_tools.refine) or reads audio (see
korvanel_tools.audio).
"""

from __future__ import annotations

import numpy as np

from korvanel_tools import _native
from korvanel_tools.audio import MAX_DETECTOR_SAMPLES, AudioError, Int16Array, too_long_reason
from korvanel_tools.results import Detection, FrameTrace, detector_segment
from korvanel_tools.settings import SadConfig, settings_or_default


def analyse(
    pcm: Int16Array,
    sample_rate: int,
    num_samples: int,
    *,
    keep_frames: bool = True,
    config: SadConfig | None = None,
) -> Detection:
    """Runs the detector on 16 kHz mono int16 samples that stand for
    num_samples samples of a signal at sample_rate Hz, with the given settings
    (default: the shipped configuration, whose results are do_sad's). The
    interpreter lock is released while the detector runs."""
    if pcm.size > MAX_DETECTOR_SAMPLES:
        raise AudioError(too_long_reason(pcm.size))
    pcm = np.ascontiguousarray(pcm, dtype=np.int16)
    native_config = settings_or_default(config).native()
    native_segments, native_trace = _native.detect(pcm, int(pcm.size), native_config, keep_frames)
    segments = tuple(
        detector_segment(start, end, level, sample_rate, num_samples)
        for start, end, level in zip(
            native_segments.starts, native_segments.ends, native_segments.levels, strict=True
        )
    )
    return Detection(
        sample_rate=sample_rate,
        num_samples=num_samples,
        segments=segments,
        do_sad=tuple(_native.reduce_segments(native_segments)),
        frames=frame_trace(native_trace) if keep_frames else None,
    )


def frame_trace(native: _native.FrameTrace) -> FrameTrace:
    """The detector's per-frame record as arrays."""
    return FrameTrace(
        start=np.array(native.starts, dtype=np.int32),
        energy=np.array(native.energies, dtype=np.float64),
        voiced=np.array(native.voiced, dtype=np.bool_),
        score=np.array(native.scores, dtype=np.float64),
        f0=np.array(native.f0s, dtype=np.float64),
    )
