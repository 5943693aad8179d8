"""Speech detection on live audio: segments as they become final.

    >>> from korvanel_tools import Stream
    >>> with Stream() as stream:
    ...     for block in blocks:              # 16 kHz mono int16, any sizes
    ...         for segment in stream.feed(block):
    ...             print(segment.start_seconds, segment.end_seconds)
    ...     rest = stream.finish()

The segments a stream gives, in order, with their levels, are exactly those
`detect` finds in the whole signal, however the signal is cut into blocks;
`do_sad` after `finish()` is `korvanel.do_sad`'s result. A segment comes out
once nothing later can change it: at most 7645 samples (478 ms) after its end
has arrived, unless a voiced run that may still merge into it is open (it
then waits for that run to close), and never before the first 16000 samples.
`tentative_onset` tells, within 2945 samples (184 ms), that a voiced run has
opened: an early hint that may come to nothing.

`Stream(rate, preset="natural")` runs that preset's cell-by-cell decision
whole, with the same exactness against `detect(..., preset="natural")`; its
segments come out `latency` samples after their end (3.24 s with the
default step; see korvanel_tools.refine.frame_stream).

A stream made with live_frames=True also hands out its frames (start, energy,
voiced, score, fundamental) as each becomes final, a decision per frame as
webrtcvad's is_speech gives one:

    >>> with Stream(live_frames=True) as stream:
    ...     for block in blocks:
    ...         stream.feed(block)
    ...         frames = stream.take_frames()
    ...         for start, voiced in zip(frames.start, frames.voiced): ...

Concatenated, the frames taken are exactly detection().frames of a
keep_frames stream, however the signal is cut into blocks.

A thread that serves many streams feeds them together, in one native call:

    >>> from korvanel_tools import feed_streams
    >>> for blocks in blocks_of_every_stream:     # one block per stream, in order
    ...     for stream, new in zip(streams, feed_streams(streams, blocks)):
    ...         ...
"""

from __future__ import annotations

import threading
from collections.abc import Buffer, Sequence
from contextlib import ExitStack
from operator import attrgetter
from types import TracebackType
from typing import Any, NoReturn

import numpy as np
import numpy.typing as npt

from korvanel_tools import _native
from korvanel_tools.audio import BlockConverter, Int16Array, sample_array
from korvanel_tools.channels import channel_column, checked_channel
from korvanel_tools.detector import frame_trace
from korvanel_tools.refine.frame_stream import DEFAULT_STEP_SECONDS, FrameStream
from korvanel_tools.refine.presets import Preset, resolve
from korvanel_tools.results import DETECTOR_RATE, Detection, FrameTrace, Segment, detector_segment
from korvanel_tools.settings import SadConfig, settings_or_default


class Stream:
    """One live signal. feed() the samples as they come, then finish().

    sample_rate: the input's rate, 1000 to 768000 Hz. config: detector
    settings (default: the shipped configuration). preset: a name from
    korvanel_tools.PRESETS or a Preset (config, when given, replaces its
    detector settings). A preset that decides cell by cell (`natural`) runs
    whole: the segments and do_sad are exactly `detect`'s with it, each
    segment given by the time its end plus `latency` samples of detector
    input have arrived (the look-ahead of 2.66 s, the frame lag and one
    step: 3.24 s with the default step_seconds of 0.5; a longer step costs
    less work, see korvanel_tools.refine.frame_stream). Of other presets
    (`recommended`) the stream takes only the detector settings: what they do
    beyond them needs the whole signal (the relative energy threshold, tone
    rejection, moved starts, shaping) and is left to `detect` and
    `detect_file`, and a stream's segments stay exactly the whole-signal
    ones of its settings. keep_frames: keep the per-frame trace for
    detection().frames (its memory grows with the stream; without it a stream
    holds only a few thousand samples, the open voiced run and the segments,
    and detection().frames is None). live_frames: hand out each frame as it
    becomes final, through take_frames() (the frames not yet taken are held;
    a stream without it keeps no frame and does no work for them). channel:
    a channel number from 1, whose column of every block alone is detected
    (its segments carry the number), or None for the channels mixed; for
    every channel on its own see korvanel_tools.ChannelStreams.

    Blocks are the arrays `detect` reads, read the same way and refused with
    the same errors (korvanel_tools.audio.sample_columns, the one rule for
    both): numpy arrays of shape (frames,) or (frames, channels) of int16,
    int32, uint8, floating point on the -1..1 scale or other integers holding
    16-bit values, in either byte order; array.array('h'), memoryviews and
    other buffers as their format says. Python sequences and raw bytes are
    refused with TypeError, and the two tests that need the whole signal
    (channels first, int32 holding only 16-bit values) are detect's alone.
    Blocks become detector input through korvanel_tools.audio.BlockConverter,
    as files do: channels mixed by their mean, other rates resampled with
    soxr's streaming resampler, rounded and clipped; 16 kHz mono int16 is
    read in place. Segments count samples of the input at its own rate.

    Threads: the native detector runs without the interpreter lock (a block
    that decides no frame is only stored, keeping it), so streams in
    different threads run in parallel. Calls on one stream from several
    threads take turns, each block whole, and the segments (and frames) come
    out in time order. A thread with many streams feeds them together with
    feed_streams. A stream is one live signal: copy, deepcopy and pickle
    refuse it.
    """

    def __init__(
        self,
        sample_rate: int = DETECTOR_RATE,
        *,
        config: SadConfig | None = None,
        keep_frames: bool = False,
        live_frames: bool = False,
        preset: str | Preset | None = None,
        channel: int | None = None,
        step_seconds: float | None = None,
    ) -> None:
        chosen = checked_channel(channel)
        if isinstance(chosen, str):  # each
            raise ValueError('a Stream detects one channel or the mix: for "each" use ChannelStreams')
        self.channel = chosen
        self._converter = BlockConverter(sample_rate)
        self.sample_rate = sample_rate
        resolved = None if preset is None else resolve(preset, config=config)
        self.config = settings_or_default(config if resolved is None else resolved.config)
        self._keep_frames = keep_frames
        self._live_frames = live_frames
        # The cell-by-cell decision, for a preset that makes one.
        self._cells: FrameStream | None = None
        if resolved is not None and resolved.frame_rules is not None:
            self._cells = FrameStream(
                resolved.frame_rules,
                self.config,
                step_seconds=DEFAULT_STEP_SECONDS if step_seconds is None else step_seconds,
                keep_frames=keep_frames,
                live_frames=live_frames,
            )
            self._detector = self._cells.detector
        elif step_seconds is not None:
            raise ValueError("step_seconds applies to a preset that decides cell by cell (natural)")
        else:
            self._detector = _native.StreamDetector(self.config.native(), keep_frames, live_frames)
        # Held by every call that converts a block or ends the stream, from the
        # block's conversion (the resampler's state) until its segments are
        # recorded; 16 kHz blocks read in place take only the native
        # detector's own lock.
        self._lock = threading.Lock()
        self._segments: list[Segment] = []
        self._record_lock = threading.Lock()  # held while segments are added to _segments
        self._ended = False  # finish() was called: no block may reach the converter
        # 16 kHz: detector input blocks go to the detector as they are, past
        # the converter, which then only counts the frames it is given (the
        # detector counts them all).
        self._in_place = sample_rate == DETECTOR_RATE and chosen is None and self._cells is None

    def feed(self, samples: Buffer | npt.NDArray[Any]) -> list[Segment]:
        """Takes the next block; returns the segments that just became final."""
        if self._in_place and not self._ended:
            # 16 kHz blocks read in place need no converter, so not the
            # stream's lock either (taking it cost half of what a 20 ms block
            # adds to its own work): the native detector lets one feed in at a
            # time, and _final keeps the record in time order.
            found = self._detector.feed_in_place(samples)
            if found is not None:
                return self._final(found) if found else []
        with self._lock:  # other blocks, a finished stream or a cell decision, through the converter
            if self._cells is not None:
                return self._decided(self._cells.feed(self._converter.take(self._prepared(samples))))
            found = self._detector.feed(self._converter.take(self._prepared(samples)))
            return self._final(found) if found else []

    def finish(self) -> list[Segment]:
        """Ends the signal; returns the segments not yet given. Once only."""
        with self._lock:
            if self._ended:
                return self._final(self._detector.finish())  # the detector's own refusal
            self._ended = True
            rest = self._converter.finish()  # what the resampler still holds
            if self._cells is not None:
                given = self._decided(self._cells.feed(rest)) if rest.size else []
                return given + self._decided(self._cells.finish())
            found = self._detector.feed(rest) if rest.size else []
            return self._final(found + self._detector.finish())

    def take_frames(self) -> FrameTrace:
        """With live_frames: the frames that became final since the last
        call, in time order (start on the 16 kHz axis, as detection().frames).

        A frame starting at b is given by the time b + 2945 samples of
        detector input have arrived (184 ms; the frames are decided eight at a
        time, the later ones of a batch sooner after their start), and never
        before the first 16000 (a stream that ends shorter has no frames); the
        rest come with finish(). At other rates than 16 kHz the resampler
        holds back part of the input as well (soxr's streaming HQ filter, fed
        20 ms blocks: 6 to 37 ms at 44.1 and 48 kHz, up to 115 ms at 8 kHz)."""
        if not self._live_frames:
            raise RuntimeError("take_frames needs a stream made with live_frames=True")
        with self._lock:
            if self._cells is not None:
                return self._cells.take_frames()
            start, energy, voiced, score, f0 = self._detector.take_frames()
        return FrameTrace(start=start, energy=energy, voiced=voiced, score=score, f0=f0)

    @property
    def finished(self) -> bool:
        return self._detector.finished

    @property
    def latency(self) -> int:
        """Samples of detector input (16 kHz) after a segment's end by which
        it is given (beyond the resampler's own hold at other rates); for
        the detector alone, unless a voiced run that may merge is open."""
        return self._detector.emission_lag if self._cells is None else self._cells.latency

    @property
    def num_samples(self) -> int:
        """Samples (frames, at the input's rate) fed so far."""
        return self._detector.sample_count if self._in_place else self._converter.frames_in

    @property
    def segments(self) -> tuple[Segment, ...]:
        """Every segment given so far, in time order."""
        return tuple(self._segments)

    @property
    def tentative_onset(self) -> int | None:
        """Sample position of the first voiced frame of the voiced run open
        now, or None. Tentative: the run may yet be too short or have a pitch
        track unlike speech, and then gives no segment."""
        return self._detector.tentative_onset

    @property
    def do_sad(self) -> tuple[int, ...]:
        """After finish(): (first start, last end, mean level) or (0,), exactly
        korvanel.do_sad's result on the whole signal."""
        self._require_finished()
        if self._cells is not None:
            return self._cells.detection().do_sad
        return tuple(self._detector.result)

    def detection(self) -> Detection:
        """After finish(): the whole result, as detect gives it (frames only
        with keep_frames)."""
        self._require_finished()
        frames = None
        if self._keep_frames:
            frames = (
                frame_trace(self._detector.trace) if self._cells is None else self._cells.detection().frames
            )
        return Detection(
            sample_rate=self.sample_rate,
            num_samples=self.num_samples,
            segments=self.segments,
            do_sad=self.do_sad,
            frames=frames,
            channel=self.channel,
        )

    def __reduce_ex__(self, protocol: Any) -> NoReturn:
        raise TypeError("a Stream cannot be copied or pickled: it is one live signal, its detector's state")

    def __enter__(self) -> Stream:
        return self

    def __exit__(
        self, exc_type: type[BaseException] | None, exc: BaseException | None, tb: TracebackType | None
    ) -> None:
        """Finishes the stream (its last segments go to `segments`) unless the
        block ended by an exception or finish() was called."""
        if exc_type is None and not self.finished:
            self.finish()

    def _prepared(self, samples: Buffer | npt.NDArray[Any]) -> npt.NDArray[Any]:
        """One input block checked and mixed to mono, the stream unchanged;
        the converter's take() makes it the detector's input (16 kHz mono
        int16). Blocks that already are pass unchanged, without a copy."""
        if self._ended:
            raise RuntimeError("the stream is finished")
        if self._in_place:  # positions in the converter's errors count every frame
            self._converter.frames_in = self._detector.sample_count
        if type(samples) is np.ndarray:  # the common case first
            return self._converter.prepare(self._chosen(samples))
        return self._converter.prepare(self._chosen(sample_array(samples, sequences=False)))

    def _chosen(self, block: npt.NDArray[Any]) -> npt.NDArray[Any]:
        return block if self.channel is None else channel_column(block, self.channel)

    def _decided(self, found: list[Segment]) -> list[Segment]:
        """Segments the cell-by-cell decision gave (16 kHz axis), recorded on the input's."""
        return self._final([(s.detector_start, s.detector_end, s.level) for s in found])

    def _final(self, found: list[tuple[int, int, float]]) -> list[Segment]:
        segments = [
            detector_segment(start, end, level, self.sample_rate, self.num_samples, self.channel)
            for start, end, level in found
        ]
        with self._record_lock:
            self._segments.extend(segments)
            # Feeds of blocks in place, which skip the stream's lock, may come back out of turn.
            earlier = len(self._segments) - len(segments) - 1
            if segments and earlier >= 0 and self._segments[earlier].start > segments[0].start:
                self._segments.sort(key=attrgetter("start"))
        return segments

    def _require_finished(self) -> None:
        if not self.finished:
            raise RuntimeError("the stream's result is known only after finish()")


def feed_streams(
    streams: Sequence[Stream], blocks: Sequence[Buffer | npt.NDArray[Any]]
) -> list[list[Segment]]:
    """Feeds each stream its block, as stream.feed(block) would, in one native
    call that releases the interpreter lock once for the whole group: the way
    for a thread that serves many streams (a feed per stream hands the lock
    to another thread and back every time). Returns the segments each stream
    just gave, in the streams' order; they are exactly what feeding each
    stream alone gives. Streams of any rates and settings may share a group.

    Every block is checked (and every stream: none finished, none twice)
    before any stream takes its block. While the group is fed no other thread
    feeds any of its streams; groups that share streams, in any order, take
    turns. Should a stream fail while fed (MemoryError), the call raises, the
    streams before it have taken their blocks (their segments are in
    `segments`) and those after it have not.
    """
    if len(streams) != len(blocks):
        raise ValueError(
            f"feed_streams takes one block per stream: got {len(streams)} streams and {len(blocks)} blocks"
        )
    for i, stream in enumerate(streams):
        if not isinstance(stream, Stream):
            raise TypeError(f"stream {i} of the group is a {type(stream).__name__}, not a Stream")
    if len({id(stream) for stream in streams}) != len(streams):
        raise ValueError("a stream appears twice in the group")
    with ExitStack() as held:
        # In one order, so that groups sharing streams take turns instead of deadlocking.
        for stream in sorted(streams, key=id):
            held.enter_context(stream._lock)
        return _feed_held(streams, blocks)


def _feed_held(streams: Sequence[Stream], blocks: Sequence[Buffer | npt.NDArray[Any]]) -> list[list[Segment]]:
    """feed_streams with every stream's lock held."""
    for i, stream in enumerate(streams):
        if stream._ended:
            raise RuntimeError(f"stream {i} of the group is finished")
    detectors = [stream._detector for stream in streams]
    found: list[list[tuple[int, int, float]]] = []
    converted: list[Int16Array | None] = [None] * len(streams)  # in place: no stream decides cells
    try:
        # 16 kHz int16 blocks are read in place; otherwise every block is checked, then converted.
        if not (
            all(stream._in_place for stream in streams) and _native.feed_streams(detectors, blocks, found)
        ):
            prepared = [stream._prepared(block) for stream, block in zip(streams, blocks, strict=True)]
            converted = [
                stream._converter.take(block) for stream, block in zip(streams, prepared, strict=True)
            ]
            if not _native.feed_streams(detectors, converted, found):  # converted blocks are detector input
                raise RuntimeError("a converted block is not 16 kHz mono int16")
    finally:
        given = [
            _given(stream, new, block) for stream, new, block in zip(streams, found, converted, strict=False)
        ]
    return given


def _given(stream: Stream, found: list[tuple[int, int, float]], block: Int16Array | None) -> list[Segment]:
    """What a stream of a group gives once its detector took its converted block."""
    if stream._cells is not None:  # the detector's own segments are not this stream's
        assert block is not None
        stream._cells.store(block)
        return stream._decided(stream._cells.advance())
    return stream._final(found) if found else []
