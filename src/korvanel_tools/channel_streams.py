"""Every channel of one live signal, each detected on its own.

    >>> from korvanel_tools import ChannelStreams
    >>> with ChannelStreams(2, 8000) as streams:      # a stereo call at 8 kHz
    ...     for block in blocks:                       # shape (frames, 2)
    ...         for segment in streams.feed(block):
    ...             print(segment.channel, segment.start_seconds, segment.end_seconds)

One `Stream` per channel (channel=1, 2, ...), fed the same blocks: each
channel's segments are exactly those `detect(..., channel=N)` finds, and
detection() is `detect(..., channel="each")`'s result for the whole signal.
"""

from __future__ import annotations

from collections.abc import Buffer
from types import TracebackType
from typing import Any

import numpy as np
import numpy.typing as npt

from korvanel_tools.channels import channel_count
from korvanel_tools.refine.presets import Preset
from korvanel_tools.results import DETECTOR_RATE, Detection, Segment, combine_channels
from korvanel_tools.settings import SadConfig
from korvanel_tools.stream import Stream


def _in_time_order(segments: list[Segment]) -> list[Segment]:
    return sorted(segments, key=lambda s: (s.detector_start, s.channel or 0))


class ChannelStreams:
    """channels streams of one signal at sample_rate; config, keep_frames,
    preset and step_seconds as for Stream. Every block must have shape (frames, channels)
    (or (frames,) for one channel). feed() and finish() return the segments
    that just became final on any channel, in time order among themselves
    (a channel's segment may come out after a later one of another channel:
    each channel decides on its own); `segments` holds all in time order."""

    def __init__(
        self,
        channels: int,
        sample_rate: int = DETECTOR_RATE,
        *,
        config: SadConfig | None = None,
        keep_frames: bool = False,
        preset: str | Preset | None = None,
        step_seconds: float | None = None,
    ) -> None:
        if isinstance(channels, bool) or not isinstance(channels, int) or channels < 1:
            raise ValueError(f"channels must be a channel count of at least 1, got {channels!r}")
        self.streams = tuple(
            Stream(
                sample_rate,
                config=config,
                keep_frames=keep_frames,
                preset=preset,
                channel=number,
                step_seconds=step_seconds,
            )
            for number in range(1, channels + 1)
        )

    @property
    def channels(self) -> int:
        return len(self.streams)

    def feed(self, samples: Buffer | npt.NDArray[Any]) -> list[Segment]:
        """Takes the next block of every channel; returns the segments that just became final."""
        block = samples if isinstance(samples, np.ndarray) else np.asarray(memoryview(samples))
        if block.ndim in (1, 2) and channel_count(block) != self.channels:
            raise ValueError(
                f"blocks of these streams have {self.channels} channels, got one of {channel_count(block)}"
            )
        return _in_time_order([segment for stream in self.streams for segment in stream.feed(block)])

    def finish(self) -> list[Segment]:
        """Ends the signal; returns the segments not yet given. Once only."""
        return _in_time_order([segment for stream in self.streams for segment in stream.finish()])

    @property
    def finished(self) -> bool:
        return all(stream.finished for stream in self.streams)

    @property
    def num_samples(self) -> int:
        return self.streams[0].num_samples

    @property
    def segments(self) -> tuple[Segment, ...]:
        """Every segment given so far, on every channel, in time order."""
        return tuple(_in_time_order([segment for stream in self.streams for segment in stream.segments]))

    def detection(self) -> Detection:
        """After finish(): the whole result, as detect(..., channel="each") gives it."""
        return combine_channels([stream.detection() for stream in self.streams])

    def __enter__(self) -> ChannelStreams:
        return self

    def __exit__(
        self, exc_type: type[BaseException] | None, exc: BaseException | None, tb: TracebackType | None
    ) -> None:
        if exc_type is None and not self.finished:
            self.finish()
