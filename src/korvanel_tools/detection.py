"""Speech detection on files and arrays, with every segment and frame.

`detect` takes samples with their sample rate, `detect_file` a path. Both run
the detector on the 16 kHz mono int16 version of the signal (see
`korvanel_tools.audio`) and report its segments on the input's own time axis.
`detect_file` reads the file block by block into a stream detector, so that
its memory does not grow with the file's length. The outer span and mean
level are the detector's own reduction, the very values `korvanel.do_sad`
returns for the same 16 kHz samples.
"""

from __future__ import annotations

import os
from collections.abc import Callable
from typing import Any, Protocol

import numpy as np
import numpy.typing as npt

from korvanel_tools.audio import (
    MAX_DETECTOR_SAMPLES,
    Audio,
    AudioError,
    Block,
    BlockConverter,
    Int16Array,
    open_audio,
    to_detector_input,
    too_long_reason,
    whole_hertz,
)
from korvanel_tools.detector import analyse
from korvanel_tools.refine.presets import Preset, resolve
from korvanel_tools.results import DETECTOR_RATE, Detection, Segment
from korvanel_tools.settings import SadConfig
from korvanel_tools.stream import Stream

FLOAT_LIMIT = 4.0
"""The largest magnitude a float sample may have: float audio is on the -1..1
scale, and a little beyond it is audio that clips (12 dB of headroom here);
far beyond it are 16-bit values stored as floats, which would be misread."""


def detect(
    samples: npt.ArrayLike,
    sample_rate: int,
    *,
    config: SadConfig | None = None,
    preset: str | Preset | None = None,
) -> Detection:
    """Finds speech in an array of samples taken at sample_rate Hz.

    samples has shape (frames,) or (frames, channels), the layout soundfile
    returns; channels are mixed by their mean. What a sample means depends on
    its dtype (either byte order):

    - int16: 16-bit PCM, used as it is (16 kHz mono reaches the detector
      unchanged, so the result is do_sad's);
    - int32: 32-bit PCM, full scale 2**31 (soundfile's dtype="int32");
    - uint8: 8-bit unsigned PCM, 128 being silence (8-bit WAV);
    - floating point: the -1..1 scale, clipped beyond it;
    - int64 and the other integer types but int8 (what numpy makes of a list
      of ints), and lists of ints: 16-bit sample values.

    Refused, because they would be misread: an array with more columns than
    rows (channels first: pass samples.T); int32 samples all within the 16-bit
    range (16-bit values stored wide, which as 32-bit PCM would lie below
    -96 dBFS: pass samples.astype(np.int16)); float samples beyond
    FLOAT_LIMIT (16-bit values as floats: divide them by 32768), NaN or
    infinite; integer samples of other types outside -32768..32767. These
    raise ValueError, as does a shape of other than one or two dimensions;
    dtypes that say nothing about a scale (bool, int8, complex, objects) raise
    TypeError. config: the detector settings (default: the shipped
    configuration). preset: a name from korvanel_tools.PRESETS (default
    "exact", the specified detector) or a Preset; config, when given,
    replaces its detector settings (see korvanel_tools.refine.presets).
    """
    sample_rate = whole_hertz(sample_rate)
    if sample_rate <= 0:
        raise ValueError(f"sample_rate must be positive, got {sample_rate}")
    columns = _sample_columns(np.asarray(samples))
    if columns.dtype == np.int16 and columns.shape[1] == 1 and sample_rate == DETECTOR_RATE:
        pcm = np.ascontiguousarray(columns[:, 0])  # no round trip through floats
        if preset is not None:
            return _preset(preset, config).analyse(pcm, DETECTOR_RATE, int(pcm.size))
        return analyse(pcm, DETECTOR_RATE, int(pcm.size), config=config)
    return detect_audio(Audio(_to_16bit_scale(columns), int(sample_rate)), config=config, preset=preset)


Progress = Callable[[int, int | None], None]
"""Called after each block with the frames read so far and the total (None: unknown)."""


def detect_file(
    path: str | os.PathLike[str],
    *,
    keep_frames: bool = False,
    progress: Progress | None = None,
    raw_rate: int | None = None,
    on_segment: Callable[[Segment], None] | None = None,
    config: SadConfig | None = None,
    preset: str | Preset | None = None,
) -> Detection:
    """Finds speech in a sound file, a FIFO or standard input ("-"), read in
    blocks (see korvanel_tools.audio.open_audio; raw_rate reads headerless
    16-bit mono PCM). keep_frames keeps the per-frame trace; on_segment is
    called with each segment as soon as it is final; progress after each
    block; config and preset as for `detect`. Raises AudioError or OSError
    naming the reason."""
    chosen = None if preset is None else _preset(preset, config)
    with open_audio(path, raw_rate=raw_rate) as reader:
        stream = _file_stream(
            reader.format.sample_rate, keep_frames=keep_frames, config=config, preset=chosen
        )
        total = reader.format.frames
        for block in reader.blocks():
            final = stream.feed(block)
            if on_segment is not None:
                for segment in final:
                    on_segment(segment)
            if progress is not None:
                progress(stream.num_samples, total)
        final = stream.finish()
    if on_segment is not None:
        for segment in final:
            on_segment(segment)
    return stream.detection()


def detect_audio(
    audio: Audio,
    *,
    keep_frames: bool = True,
    config: SadConfig | None = None,
    preset: str | Preset | None = None,
) -> Detection:
    """Finds speech in decoded audio (see korvanel_tools.audio); config and
    preset as for `detect`."""
    pcm = to_detector_input(audio)
    if preset is None:
        return analyse(pcm, audio.sample_rate, audio.frames, keep_frames=keep_frames, config=config)
    return _preset(preset, config).analyse(pcm, audio.sample_rate, audio.frames, keep_frames=keep_frames)


def _preset(preset: str | Preset, config: SadConfig | None) -> Preset:
    return resolve(preset, config=config)


class DetectorStream(Protocol):
    """What detect_file feeds: blocks of audio at the input's rate."""

    @property
    def num_samples(self) -> int: ...

    def feed(self, samples: Block) -> list[Segment]: ...

    def finish(self) -> list[Segment]: ...

    def detection(self) -> Detection: ...


def _file_stream(
    sample_rate: int, *, keep_frames: bool, config: SadConfig | None, preset: Preset | None
) -> DetectorStream:
    """What a file is fed to: the streaming detector, or, for a preset that
    needs the whole signal or every frame (its relative threshold, tone
    rejection, moved starts, shaping), the whole signal gathered first."""
    if preset is None or preset.is_exact:
        chosen = config if preset is None else preset.config
        return Stream(sample_rate, config=chosen, keep_frames=keep_frames)
    return _WholeSignal(sample_rate, keep_frames=keep_frames, config=config, preset=preset)


class _WholeSignal:
    """Collects the converted blocks and detects on the whole signal at finish."""

    def __init__(
        self, sample_rate: int, *, keep_frames: bool, config: SadConfig | None, preset: Preset | None = None
    ) -> None:
        self.sample_rate = sample_rate
        self.keep_frames = keep_frames
        self.config = config
        self.preset = preset
        self._converter = BlockConverter(sample_rate)
        self._blocks: list[Int16Array] = []
        self._detected = 0
        self._result: Detection | None = None

    @property
    def num_samples(self) -> int:
        frames: int = self._converter.frames_in
        return frames

    def feed(self, samples: Block) -> list[Segment]:
        block = self._converter.convert(samples)
        self._detected += block.size
        if self._detected > MAX_DETECTOR_SAMPLES:
            raise AudioError(too_long_reason(self._detected))
        self._blocks.append(block.copy())
        return []

    def finish(self) -> list[Segment]:
        self._blocks.append(self._converter.finish())
        pcm = np.concatenate(self._blocks)
        self._blocks = []
        if self.preset is None:
            self._result = analyse(
                pcm, self.sample_rate, self.num_samples, keep_frames=self.keep_frames, config=self.config
            )
        else:
            self._result = self.preset.analyse(
                pcm, self.sample_rate, self.num_samples, keep_frames=self.keep_frames
            )
        return list(self._result.segments)

    def detection(self) -> Detection:
        if self._result is None:
            raise RuntimeError("detection() is available after finish()")
        return self._result


def _sample_columns(samples: npt.NDArray[Any]) -> npt.NDArray[Any]:
    """samples as (frames, channels) in native byte order, checked as detect describes;
    integer samples other than int32 and uint8 become int16."""
    if samples.ndim not in (1, 2):
        raise ValueError(f"samples must have shape (frames,) or (frames, channels), got {samples.shape}")
    if samples.ndim == 2 and 0 < samples.shape[0] < samples.shape[1]:
        raise ValueError(
            f"samples of shape {samples.shape} have more channels than frames: channels first? "
            "detect takes (frames, channels); pass samples.T"
        )
    columns = samples[:, np.newaxis] if samples.ndim == 1 else samples
    if not columns.dtype.isnative:
        columns = columns.astype(columns.dtype.newbyteorder("="))
    kind = columns.dtype
    if kind in (np.dtype(np.int16), np.dtype(np.uint8)):
        return columns
    if kind == np.dtype(np.int32):
        if columns.size and columns.any() and int(np.abs(columns.astype(np.int64)).max()) <= 32768:
            raise ValueError(
                "int32 samples are 32-bit PCM (full scale 2**31), and these all lie within the 16-bit "
                "range (below -96 dBFS as 32-bit PCM): for 16-bit values pass samples.astype(np.int16)"
            )
        return columns
    if np.issubdtype(kind, np.floating):
        if not np.isfinite(columns).all():
            raise ValueError("samples hold NaN or infinite values")
        peak = float(np.abs(columns).max()) if columns.size else 0.0
        if peak > FLOAT_LIMIT:
            raise ValueError(
                f"float samples are on the -1..1 scale, and these reach {peak:g}: for 16-bit values "
                "pass int16, or divide them by 32768"
            )
        return columns
    if np.issubdtype(kind, np.integer) and kind != np.dtype(np.int8):
        if columns.size and (int(columns.min()) < -32768 or int(columns.max()) > 32767):
            raise ValueError(
                f"{kind} samples are read as 16-bit values, which must lie in -32768..32767; "
                f"these reach {int(columns.min())}..{int(columns.max())}"
            )
        return columns.astype(np.int16)
    raise TypeError(
        "samples must be int16, int32 (32-bit PCM), uint8 (8-bit PCM), floating point (-1..1) "
        f"or other integers holding 16-bit values, got {kind}"
    )


def _to_16bit_scale(columns: npt.NDArray[Any]) -> npt.NDArray[np.float64]:
    """Checked columns (see _sample_columns) as floats on the 16-bit scale."""
    scale = _SCALES.get(columns.dtype)
    if scale is not None:
        return columns.astype(np.float64) * scale
    if columns.dtype == np.uint8:
        return (columns.astype(np.float64) - 128.0) * 256.0
    return columns.astype(np.float64) * 32768.0  # floating point


_SCALES: dict[np.dtype[Any], float] = {
    np.dtype(np.int16): 1.0,
    np.dtype(np.int32): 1.0 / 65536.0,
}
