"""Report formats that other tools load: RTTM, Kaldi segments, Praat TextGrid, WebVTT, SRT.

Each format renders one file's detection. RTTM and Kaldi `segments` hold many
recordings by design, so all inputs go into one report (stdout or --output),
each input named by its recording id: the file name without its suffix, with
whitespace replaced by "_", and "-2", "-3", ... added when a name repeats.
TextGrid, WebVTT and SRT describe one recording each and go beside every
input as NAME.TextGrid, NAME.vtt and NAME.srt (players pick subtitles up by
that name), written atomically; the report then lists the files written.

With a channel chosen (--channel N or each), each format says which channel
a segment is on, numbered from 1: RTTM in its channel field (the second)
and in the speaker name, "channel_N" (so that readers that key turns by
speaker and skip the channel field keep the channels apart too); Kaldi as one recording per
channel, RECORDING-chN (its utterances RECORDING-chN-NNNN), the way Kaldi
names the sides of a stereo call; TextGrid as one tier per channel, named
"channel N"; WebVTT and SRT in the cue text, "speech, channel N". Without a
choice (the channels mixed) every format is as it always was.

Times are the segments' seconds (see korvanel_tools.results.Segment): in
RTTM, Kaldi and TextGrid as decimals exact for positions on the detector's
16 kHz axis (seven places); in WebVTT and SRT as the nearest millisecond,
their cue-time resolution.

The writers are a few lines of fixed text each and are written here rather
than taken from a subtitle or TextGrid package: the package would be a
dependency of every install for that, and the tests read every format back
with an independent parser (praatio, srt, webvtt-py, kaldiio), which a writer
from the same package would not check.
"""

from __future__ import annotations

import os
import re
from collections.abc import Callable
from dataclasses import dataclass, field
from pathlib import Path

from korvanel_tools.reports.records import LABEL, segment_label
from korvanel_tools.results import DETECTOR_RATE, Detection, Segment


def rttm(recording: str, detection: Detection) -> str:
    """NIST RTTM: one SPEAKER line per segment (channel 1, speaker "speech";
    for a chosen channel N, channel N and speaker "channel_N")."""
    return "".join(
        f"SPEAKER {recording} {s.channel or 1} {_decimal(s.start_seconds)} "
        f"{_decimal(s.end_seconds - s.start_seconds)} <NA> <NA> "
        f"{LABEL if s.channel is None else f'channel_{s.channel}'} <NA> <NA>\n"
        for s in detection.segments
    )


def kaldi_segments(recording: str, detection: Detection) -> str:
    """Kaldi `segments`: utterance id, recording id, start and end in seconds.
    Utterance ids are RECORDING-NNNN, numbered from 1 with as many digits as
    the count needs (at least four), so that they sort in time order. A
    chosen channel N is its own recording, RECORDING-chN."""
    lines: list[str] = []
    for part in detection.channel_parts:
        name = recording if part.channel is None else f"{recording}-ch{part.channel}"
        width = max(4, len(str(len(part.segments))))
        lines += (
            f"{name}-{number:0{width}d} {name} {_decimal(s.start_seconds)} {_decimal(s.end_seconds)}\n"
            for number, s in enumerate(part.segments, start=1)
        )
    return "".join(lines)


def textgrid(detection: Detection) -> str:
    """A Praat TextGrid (long text format) with one interval tier "speech"
    (with a chosen channel, one tier "channel N" for each channel N):
    intervals labelled "speech" for the segments and empty intervals between
    them, covering the whole file from 0 to its duration."""
    duration = _quantised(detection.duration_seconds)
    parts = detection.channel_parts
    lines = [
        'File type = "ooTextFile"',
        'Object class = "TextGrid"',
        "",
        "xmin = 0",
        f"xmax = {_decimal(duration)}",
        "tiers? <exists>",
        f"size = {len(parts)}",
        "item []:",
    ]
    for tier, part in enumerate(parts, start=1):
        intervals = _intervals(part.segments, duration)
        lines += [
            f"    item [{tier}]:",
            '        class = "IntervalTier"',
            f'        name = "{LABEL if part.channel is None else f"channel {part.channel}"}"',
            "        xmin = 0",
            f"        xmax = {_decimal(duration)}",
            f"        intervals: size = {len(intervals)}",
        ]
        for number, (start, end, text) in enumerate(intervals, start=1):
            lines += [
                f"        intervals [{number}]:",
                f"            xmin = {_decimal(start)}",
                f"            xmax = {_decimal(end)}",
                f'            text = "{text}"',
            ]
    return "\n".join(lines) + "\n"


def _intervals(segments: tuple[Segment, ...], duration: float) -> list[tuple[float, float, str]]:
    """Speech and empty intervals that tile [0, duration] without gaps."""
    intervals: list[tuple[float, float, str]] = []
    cursor = 0.0
    for segment in segments:
        start = min(_quantised(segment.start_seconds), duration)
        end = min(_quantised(segment.end_seconds), duration)
        if start > cursor:
            intervals.append((cursor, start, ""))
        if end > max(start, cursor):
            intervals.append((max(start, cursor), end, LABEL))
            cursor = end
    if cursor < duration or not intervals:
        intervals.append((cursor, duration, ""))
    return intervals


def webvtt(detection: Detection) -> str:
    """WebVTT: a cue "speech" per segment ("speech, channel N" for a chosen channel)."""
    return "WEBVTT\n\n" + "".join(f"{_cue_times(s, '.')}\n{segment_label(s)}\n\n" for s in detection.segments)


def srt(detection: Detection) -> str:
    """SubRip: a numbered cue "speech" per segment ("speech, channel N" for a chosen channel)."""
    return "".join(
        f"{number}\n{_cue_times(s, ',')}\n{segment_label(s)}\n\n"
        for number, s in enumerate(detection.segments, start=1)
    )


def _cue_times(segment: Segment, separator: str) -> str:
    start = _milliseconds(segment.detector_start)
    end = max(_milliseconds(segment.detector_end), start + 1)  # a cue must not be empty
    return f"{_clock(start, separator)} --> {_clock(end, separator)}"


def _milliseconds(position: int) -> int:
    """A 16 kHz position as the nearest millisecond (halves round up)."""
    return (position * 1000 + DETECTOR_RATE // 2) // DETECTOR_RATE


def _clock(milliseconds: int, separator: str) -> str:
    seconds, fraction = divmod(milliseconds, 1000)
    minutes, seconds = divmod(seconds, 60)
    hours, minutes = divmod(minutes, 60)
    return f"{hours:02d}:{minutes:02d}:{seconds:02d}{separator}{fraction:03d}"


_PLACES = 7  # 1 / 16000 s = 0.0000625 s: every 16 kHz position in seconds has at most seven places


def _quantised(seconds: float) -> float:
    return round(seconds, _PLACES)


def _decimal(seconds: float) -> str:
    """Seconds as a plain decimal, without exponent or trailing zeros."""
    text = f"{_quantised(seconds):.{_PLACES}f}".rstrip("0").rstrip(".")
    return "0" if text in ("", "-0") else text


@dataclass(frozen=True)
class Format:
    """A report format: its help text, the suffix of the file it writes beside
    each input (None: it goes into the report), and its renderer, given the
    recording id and the detection."""

    help: str
    suffix: str | None
    render: Callable[[str, Detection], str]
    sorted_lines: bool = False  # the report's lines sorted over all inputs (Kaldi's rule for its tables)


FORMATS: dict[str, Format] = {
    "rttm": Format("RTTM lines, all inputs in one report", None, rttm),
    "kaldi": Format(
        "a Kaldi segments file, all inputs in one report", None, kaldi_segments, sorted_lines=True
    ),
    "textgrid": Format(
        "Praat TextGrid NAME.TextGrid beside each input", ".TextGrid", lambda _, d: textgrid(d)
    ),
    "webvtt": Format("WebVTT cues NAME.vtt beside each input", ".vtt", lambda _, d: webvtt(d)),
    "srt": Format("SRT cues NAME.srt beside each input", ".srt", lambda _, d: srt(d)),
}
BESIDE_INPUT = tuple(name for name, writer in FORMATS.items() if writer.suffix is not None)
HELP = ", ".join(f"{name} ({writer.help})" for name, writer in FORMATS.items())


def beside_input(path: str | os.PathLike[str], suffix: str) -> Path:
    """NAME + suffix beside the input; NAME.EXT + suffix when that would be the input itself."""
    source = Path(path)
    target = source.with_name(source.stem + suffix)
    if target.name == source.name or _same_file(target, source):
        target = source.with_name(source.name + suffix)
    return target


def _same_file(one: Path, other: Path) -> bool:
    try:
        return os.path.samefile(one, other)
    except OSError:
        return False


@dataclass
class RecordingIds:
    """Recording ids from file names, unique within one report."""

    used: set[str] = field(default_factory=set)

    def new(self, path: str) -> str:
        base = re.sub(r"\s", "_", Path(path).stem) or "recording"
        name, number = base, 1
        while name in self.used:
            number += 1
            name = f"{base}-{number}"
        self.used.add(name)
        return name
