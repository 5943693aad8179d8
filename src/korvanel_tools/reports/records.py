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
# The batch report adds the reason a file failed (one row, its other fields empty).
CSV_REPORT_FIELDS = (*CSV_FIELDS, "error")
TABLE_HEADER = f"  {'#':>3}  {'start (s)':>10}  {'end (s)':>10}  {'length (s)':>10}  {'level':>12}\n"


def table_row(number: int, segment: Segment) -> str:
    """One segment's line in the table (after TABLE_HEADER)."""
    return (
        f"  {number:>3}  {segment.start_seconds:>10.3f}  {segment.end_seconds:>10.3f}  "
        f"{segment.duration_seconds:>10.3f}  {segment.level:>12.1f}\n"
    )


def csv_row(name: str, number: int, segment: Segment) -> tuple[object, ...]:
    """One segment's CSV row, in CSV_FIELDS order (floats in full precision)."""
    return (
        name,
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
    first, last = detection.segments[0], detection.segments[-1]
    noun = "segment" if count == 1 else "segments"
    return (
        f"{count} {noun}, speech {first.start_seconds:.3f} s to {last.end_seconds:.3f} s, "
        f"mean level {detection.mean_level}"
    )


def segment_fields(segment: Segment) -> dict[str, int | float]:
    return {
        "start": segment.start,
        "end": segment.end,
        "start_seconds": segment.start_seconds,
        "end_seconds": segment.end_seconds,
        "level": segment.level,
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
        "settings": settings,
    }


def label_path(path: str) -> str:
    """Where the Audacity labels of an input go: NAME.labels.txt beside the input NAME."""
    return path + LABEL_SUFFIX


def audacity_labels(detection: Detection) -> str:
    """One tab-separated line per segment: start, end (seconds), label."""
    return "".join(f"{s.start_seconds:.6f}\t{s.end_seconds:.6f}\tspeech\n" for s in detection.segments)
