"""The command's own report records: table rows, JSON objects, CSV rows, Audacity labels.

Each function renders one file's detection or one segment; the writers
(korvanel_tools.reports.writers) put them on a stream or into files.
"""

from __future__ import annotations

from korvanel_tools.results import Detection, Segment

# Labels of take.wav go to take.wav.labels.txt: inputs that differ only in
# their extension (take.wav, take.flac) never share a label file.
LABEL_SUFFIX = ".labels.txt"
CSV_FIELDS = ("file", "segment", "start", "end", "start_seconds", "end_seconds", "level")
# With a channel chosen (--channel), each row says the segment's channel after the file.
CHANNEL_CSV_FIELDS = ("file", "channel", *CSV_FIELDS[1:])
LABEL = "speech"
TABLE_HEADER = f"  {'#':>3}  {'start (s)':>10}  {'end (s)':>10}  {'length (s)':>10}  {'level':>12}\n"
CHANNEL_TABLE_HEADER = TABLE_HEADER[:-1] + f"  {'channel':>7}\n"


def csv_fields(by_channel: bool = False) -> tuple[str, ...]:
    """The CSV header; the batch report adds "error", the reason a file failed
    (one row, its other fields empty)."""
    return CHANNEL_CSV_FIELDS if by_channel else CSV_FIELDS


def segment_label(segment: Segment) -> str:
    """What labels, cues and RTTM-less formats call a segment: "speech", or
    "speech, channel N" for a segment of a chosen channel."""
    return LABEL if segment.channel is None else f"{LABEL}, channel {segment.channel}"


def table_header(by_channel: bool = False) -> str:
    """The table's header; by_channel: with the channel column of a chosen channel."""
    return CHANNEL_TABLE_HEADER if by_channel else TABLE_HEADER


def table_row(number: int, segment: Segment) -> str:
    """One segment's line in the table (after table_header; a channel column when chosen)."""
    channel = "" if segment.channel is None else f"  {segment.channel:>7}"
    return (
        f"  {number:>3}  {segment.start_seconds:>10.3f}  {segment.end_seconds:>10.3f}  "
        f"{segment.duration_seconds:>10.3f}  {segment.level:>12.1f}{channel}\n"
    )


def csv_row(name: str, number: int, segment: Segment, by_channel: bool = False) -> tuple[object, ...]:
    """One segment's CSV row, in csv_fields(by_channel) order (floats in full precision)."""
    return (
        name,
        *((segment.channel,) if by_channel else ()),
        number,
        segment.start,
        segment.end,
        repr(segment.start_seconds),
        repr(segment.end_seconds),
        repr(segment.level),
    )


def summary(detection: Detection) -> str:
    """The detection in one line: its segments' count and the span they cover."""
    count = len(detection.segments)
    if not detection.segments:
        return f"no speech ({detection.duration_seconds:.3f} s at {detection.sample_rate} Hz)"
    first = detection.segments[0]
    end = max(s.end_seconds for s in detection.segments)  # the last one's but with channels
    noun = "segment" if count == 1 else "segments"
    where = f" on {len(detection.channels)} channels" if detection.channels else ""
    return (
        f"{count} {noun}{where}, speech {first.start_seconds:.3f} s to {end:.3f} s, "
        f"mean level {detection.mean_level}"
    )


def segment_fields(segment: Segment) -> dict[str, int | float]:
    """A segment's JSON fields; "channel" (from 1) only for a chosen channel."""
    fields: dict[str, int | float] = {
        "start": segment.start,
        "end": segment.end,
        "start_seconds": segment.start_seconds,
        "end_seconds": segment.end_seconds,
        "level": segment.level,
    }
    if segment.channel is not None:
        fields["channel"] = segment.channel
    return fields


def channel_fields(detection: Detection) -> dict[str, object]:
    """What a detection's JSON record says of its channels: nothing for the
    mix; "channel" for one channel; "channels", each channel's own result,
    for every channel on its own."""
    if detection.channel is not None:
        return {"channel": detection.channel}
    if not detection.channels:
        return {}
    return {
        "channels": [
            {"channel": part.channel, "speech_found": part.speech_found, "do_sad": list(part.do_sad)}
            for part in detection.channels
        ]
    }


def to_json(path: str, detection: Detection, settings: dict[str, object]) -> dict[str, object]:
    """One file's JSON report; settings: what decided the result (see
    korvanel_tools.refine.presets.Preset.to_dict)."""
    return {
        "file": path,
        "sample_rate": detection.sample_rate,
        "num_samples": detection.num_samples,
        "speech_found": detection.speech_found,
        "do_sad": list(detection.do_sad),
        "segments": [segment_fields(segment) for segment in detection.segments],
        **channel_fields(detection),
        "settings": settings,
    }


def label_path(path: str) -> str:
    """Where the Audacity labels of an input go: NAME.labels.txt beside the input NAME."""
    return path + LABEL_SUFFIX


def audacity_labels(detection: Detection) -> str:
    """One tab-separated line per segment: start, end (seconds), label (segment_label)."""
    return "".join(
        f"{s.start_seconds:.6f}\t{s.end_seconds:.6f}\t{segment_label(s)}\n" for s in detection.segments
    )
