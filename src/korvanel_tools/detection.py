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

import dataclasses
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
    sample_array,
    sample_columns,
    to_16bit_scale,
    to_detector_input,
    too_long_reason,
    whole_hertz,
)
from korvanel_tools.channels import EACH, ChannelChoice, channel_column, channel_numbers, checked_channel
from korvanel_tools.detector import analyse
from korvanel_tools.refine.presets import Preset, resolve
from korvanel_tools.results import DETECTOR_RATE, Detection, Segment, combine_channels, on_channel
from korvanel_tools.settings import SadConfig
from korvanel_tools.stream import Stream


def detect(
    samples: npt.ArrayLike,
    sample_rate: int,
    *,
    config: SadConfig | None = None,
    preset: str | Preset | None = None,
    channel: ChannelChoice = None,
) -> Detection:
    """Finds speech in an array of samples taken at sample_rate Hz.

    samples has shape (frames,) or (frames, channels), the layout soundfile
    returns; channels are mixed by their mean, unless channel chooses one
    (a number from 1) or "each" (every channel on its own: see
    korvanel_tools.channels). What a sample means depends on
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
    korvanel_tools.audio.FLOAT_LIMIT (16-bit values as floats: divide them
    by 32768), NaN or infinite; integer samples of other types outside
    -32768..32767. These raise ValueError (an AudioError too), as do a shape
    of other than one or two dimensions and no channels; raw bytes and
    dtypes that say nothing about a scale (bool, int8, complex, objects) raise
    TypeError. config: the detector settings (default: the shipped
    configuration). preset: a name from korvanel_tools.PRESETS (default
    "exact", the specified detector) or a Preset; config, when given,
    replaces its detector settings (see korvanel_tools.refine.presets).
    """
    sample_rate = whole_hertz(sample_rate)
    if sample_rate <= 0:
        raise ValueError(f"sample_rate must be positive, got {sample_rate}")
    chosen = checked_channel(channel)
    array = sample_array(samples, sequences=True)
    columns = sample_columns(array, sample_rate=sample_rate, whole_signal=True)
    if chosen is None:
        return _detect_columns(columns, sample_rate, config, preset)
    if isinstance(chosen, str):  # each
        if columns.shape[1] == 0:
            raise ValueError("the samples have no channels")
        return combine_channels(
            [
                on_channel(_detect_columns(columns[:, [index]], sample_rate, config, preset), index + 1)
                for index in range(columns.shape[1])
            ]
        )
    column = channel_column(columns, chosen)[:, np.newaxis]
    return on_channel(_detect_columns(column, sample_rate, config, preset), chosen)


def _detect_columns(
    columns: npt.NDArray[Any], sample_rate: int, config: SadConfig | None, preset: str | Preset | None
) -> Detection:
    """detect on checked columns (see korvanel_tools.audio.sample_columns), their channels mixed."""
    if columns.dtype == np.int16 and columns.shape[1] == 1 and sample_rate == DETECTOR_RATE:
        pcm = np.ascontiguousarray(columns[:, 0])  # no round trip through floats
        if preset is not None:
            return _preset(preset, config).analyse(pcm, DETECTOR_RATE, int(pcm.size))
        return analyse(pcm, DETECTOR_RATE, int(pcm.size), config=config)
    return detect_audio(Audio(to_16bit_scale(columns), int(sample_rate)), config=config, preset=preset)


FILE_STEP_SECONDS = 60.0
"""Seconds of cells a file's cell-by-cell decision settles at a time: each
step decides its history (4.3 s) and look-ahead (1.9 s) again, a tenth
more than deciding the whole signal at once, in about 15 MB of working arrays."""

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
    channel: ChannelChoice = None,
) -> Detection:
    """Finds speech in a sound file, a FIFO or standard input ("-"), read in
    blocks (see korvanel_tools.audio.open_audio; raw_rate reads headerless
    16-bit mono PCM). keep_frames keeps the per-frame trace; on_segment is
    called with each segment as soon as it is final (with "each", each
    channel's in its own time order); progress after each block; config,
    preset and channel as for `detect` (a channel the file does not have is an
    AudioError). The file is read in blocks with every preset but those that
    need the whole signal (`recommended`); with `natural`, on_segment is
    told each segment within the stream's latency (see Stream). Raises
    AudioError or OSError naming the reason."""
    chosen = None if preset is None else _preset(preset, config)
    wanted = checked_channel(channel)
    with open_audio(path, raw_rate=raw_rate) as reader:
        numbers = channel_numbers(wanted, reader.format.channels)
        live = on_segment is not None  # segments wanted as they come: short steps
        streams = [
            _file_stream(
                reader.format.sample_rate, keep_frames=keep_frames, config=config, preset=chosen, live=live
            )
            for _ in numbers
        ]
        total = reader.format.frames
        for block in reader.blocks():
            for number, stream in zip(numbers, streams, strict=True):
                final = stream.feed(block if number is None else channel_column(block, number))
                _tell(on_segment, final, number)
            if progress is not None:
                progress(streams[0].num_samples, total)
        for number, stream in zip(numbers, streams, strict=True):
            _tell(on_segment, stream.finish(), number)
    found = [
        stream.detection() if number is None else on_channel(stream.detection(), number)
        for number, stream in zip(numbers, streams, strict=True)
    ]
    return combine_channels(found) if wanted == EACH else found[0]


def _tell(on_segment: Callable[[Segment], None] | None, final: list[Segment], number: int | None) -> None:
    if on_segment is None:
        return
    for segment in final:
        on_segment(segment if number is None else dataclasses.replace(segment, channel=number))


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
    sample_rate: int, *, keep_frames: bool, config: SadConfig | None, preset: Preset | None, live: bool
) -> DetectorStream:
    """What a file is fed to: the streaming detector, the cell-by-cell
    decision streamed (in long steps unless live: a whole file needs no
    short latency), or,
    for a preset that needs the whole signal or every frame (its relative
    threshold, tone rejection, moved starts, shaping), the whole signal
    gathered first."""
    if preset is None or preset.is_exact:
        chosen = config if preset is None else preset.config
        return Stream(sample_rate, config=chosen, keep_frames=keep_frames)
    if preset.frame_rules is not None:
        step = None if live else FILE_STEP_SECONDS
        return Stream(sample_rate, preset=preset, keep_frames=keep_frames, step_seconds=step)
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
