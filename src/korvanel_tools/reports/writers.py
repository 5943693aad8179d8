"""Report writers: each input's detection onto the report stream or into a file beside it.

`writer(name, ...)` makes the writer of any format the command knows: the
table for people, JSON lines, CSV rows, Audacity labels, and the exchange
formats of korvanel_tools.reports.exchange (RTTM, Kaldi, TextGrid, WebVTT,
SRT). `follower(name, ...)` makes the writer for live input, which prints
each segment as it becomes final. Names meant for people (the table, lists
of files written) are escaped (korvanel_tools.names); JSON keeps them
lossless. A file beside an input that cannot be written raises OutputError
for that input alone; the report stream's own errors propagate.
"""

from __future__ import annotations

import csv
import json
import os
import re
from collections.abc import Callable
from typing import IO, Protocol

from korvanel_tools.atomic import atomic_text
from korvanel_tools.failures import ReasonError, os_reason
from korvanel_tools.names import shown
from korvanel_tools.reports import exchange
from korvanel_tools.reports.records import (
    CSV_FIELDS,
    CSV_REPORT_FIELDS,
    TABLE_HEADER,
    audacity_labels,
    csv_row,
    label_path,
    segment_fields,
    summary,
    table_row,
    to_json,
)
from korvanel_tools.results import Detection, Segment

NameStyle = Callable[[str], str]
# The command's own formats, then the exchange formats.
OWN_FORMATS = ("table", "json", "csv", "labels")
FORMATS = (*OWN_FORMATS, *exchange.FORMATS)
BESIDE_INPUT = ("labels", *exchange.BESIDE_INPUT)  # formats that write a file beside each input
_LABEL_LINE = re.compile(r"\d+\.\d{6}\t\d+\.\d{6}\tspeech\n")
_LABEL_FILE_LIMIT = 64 * 1024 * 1024  # bytes; a label file this command wrote is smaller


class OutputError(ReasonError):
    """One input's output file cannot be written; the message says why."""


class ReportWriter(Protocol):
    def write(self, path: str, detection: Detection) -> None: ...

    def write_error(self, path: str, reason: str) -> None: ...

    def close(self) -> None:
        """Writes what the format holds back until every input is in (sorted lines)."""


def writer(name: str, stream: IO[str], names: NameStyle, settings: dict[str, object]) -> ReportWriter:
    """The writer of format `name`; names styles the file names in CSV rows
    (shown, or lossless for a file or a program); lists of files written are
    always escaped, as the table is; settings go into JSON."""
    if name == "json":
        return _JsonWriter(stream, settings)
    if name == "csv":
        return _CsvWriter(stream, names)
    if name == "labels":
        return _LabelWriter(stream)
    if name == "table":
        return _TableWriter(stream)
    return _ExchangeWriter(exchange.FORMATS[name], stream)


def beside_input(name: str) -> Callable[[str], str] | None:
    """Where format `name` writes its file for an input, or None when it writes none."""
    if name == "labels":
        return label_path
    chosen = exchange.FORMATS.get(name)
    if chosen is None or chosen.suffix is None:
        return None
    suffix = chosen.suffix
    return lambda path: os.fspath(exchange.beside_input(path, suffix))


class _TableWriter:
    """For people: names shown with control characters and undecodable bytes escaped."""

    def __init__(self, stream: IO[str]) -> None:
        self.stream = stream

    def write(self, path: str, detection: Detection) -> None:
        self.stream.write(f"{shown(path)}: {summary(detection)}\n")
        if detection.segments:
            self.stream.write(TABLE_HEADER)
        for number, segment in enumerate(detection.segments, start=1):
            self.stream.write(table_row(number, segment))
        self.stream.flush()

    def write_error(self, path: str, reason: str) -> None:
        pass  # stderr has it; a table is read next to it

    def close(self) -> None:
        pass


class _JsonWriter:
    """JSON lines; names are JSON strings in which a byte that is not UTF-8
    appears as the escape \\udcXX (Python's surrogateescape), so that
    os.fsencode(json.loads(line)["file"]) gives back the name's bytes."""

    def __init__(self, stream: IO[str], settings: dict[str, object]) -> None:
        self.stream = stream
        self.settings = settings

    def write(self, path: str, detection: Detection) -> None:
        self._line(to_json(path, detection, self.settings))

    def write_error(self, path: str, reason: str) -> None:
        self._line({"file": path, "error": reason})

    def _line(self, record: dict[str, object]) -> None:
        self.stream.write(json.dumps(record) + "\n")
        self.stream.flush()

    def close(self) -> None:
        pass


class _CsvWriter:
    def __init__(self, stream: IO[str], names: NameStyle) -> None:
        self.stream = stream
        self.names = names
        self.rows = csv.writer(stream, lineterminator="\n")
        self.rows.writerow(CSV_REPORT_FIELDS)

    def write(self, path: str, detection: Detection) -> None:
        name = self.names(path)
        for number, segment in enumerate(detection.segments, start=1):
            self.rows.writerow((*csv_row(name, number, segment), ""))  # no error
        self.stream.flush()

    def write_error(self, path: str, reason: str) -> None:
        self.rows.writerow((self.names(path), "", "", "", "", "", "", reason))
        self.stream.flush()

    def close(self) -> None:
        pass


class _LabelWriter:
    """Label files beside the inputs; the report lists them for people (names escaped)."""

    def __init__(self, stream: IO[str]) -> None:
        self.stream = stream

    def write(self, path: str, detection: Detection) -> None:
        target = label_path(path)
        _refuse_foreign_labels(target)
        _write_beside(target, audacity_labels(detection))
        self.stream.write(f"{shown(target)}\n")
        self.stream.flush()

    def write_error(self, path: str, reason: str) -> None:
        pass

    def close(self) -> None:
        pass


class _ExchangeWriter:
    """A format of korvanel_tools.reports.exchange. RTTM and Kaldi lines go
    into the report (Kaldi's sorted by utterance id, once every input is in);
    the others into a file beside each input, whose name the report lists.
    These formats have no place for failures."""

    def __init__(self, chosen: exchange.Format, stream: IO[str]) -> None:
        self.format = chosen
        self.stream = stream
        self.recordings = exchange.RecordingIds()
        self.held: list[str] = []

    def write(self, path: str, detection: Detection) -> None:
        text = self.format.render(self.recordings.new(path), detection)
        if self.format.sorted_lines:
            self.held.extend(text.splitlines(keepends=True))
            return
        if self.format.suffix is None:
            self.stream.write(text)
        else:
            target = os.fspath(exchange.beside_input(path, self.format.suffix))
            _write_beside(target, text)
            self.stream.write(f"{shown(target)}\n")
        self.stream.flush()

    def write_error(self, path: str, reason: str) -> None:
        pass

    def close(self) -> None:
        self.stream.write("".join(sorted(self.held)))
        self.stream.flush()
        self.held = []


def _write_beside(target: str, text: str) -> None:
    try:
        with atomic_text(target) as file:
            file.write(text)
    except OSError as error:
        if isinstance(error, BrokenPipeError):
            raise
        raise OutputError(f"cannot write {shown(target)} ({os_reason(error)})") from None


def _refuse_foreign_labels(target: str) -> None:
    """A file already at target is replaced only when it reads as a label
    file this command writes; anything else is someone's data."""
    try:
        size = os.lstat(target).st_size
    except FileNotFoundError:
        return
    except OSError as error:
        raise OutputError(f"cannot look at {shown(target)} ({os_reason(error)})") from None
    refusal = OutputError(f"{shown(target)} exists and is not a label file of this command; left alone")
    if os.path.islink(target) or not os.path.isfile(target) or size > _LABEL_FILE_LIMIT:
        raise refusal
    try:
        with open(target, encoding="utf-8", newline="") as file:
            if not all(_LABEL_LINE.fullmatch(line) for line in file):
                raise refusal
    except (OSError, UnicodeDecodeError):
        raise refusal from None


# Live input: segments as they become final.


class Follower(Protocol):
    def segment(self, segment: Segment) -> None: ...

    def end(self, detection: Detection) -> None: ...


def follower(name: str, stream: IO[str], path: str, settings: dict[str, object]) -> Follower:
    """The live writer of format `name` (table, json or csv) for the input path."""
    if name == "json":
        return _JsonFollower(stream, path, settings)
    if name == "csv":
        return _CsvFollower(stream, path)
    return _TableFollower(stream, path)


class _TableFollower:
    """The table's rows as they come, then the summary line."""

    def __init__(self, stream: IO[str], path: str) -> None:
        self.stream, self.path, self.count = stream, path, 0

    def segment(self, segment: Segment) -> None:
        if self.count == 0:
            self.stream.write(TABLE_HEADER)
        self.count += 1
        self.stream.write(table_row(self.count, segment))
        self.stream.flush()

    def end(self, detection: Detection) -> None:
        self.stream.write(f"{shown(self.path)}: {summary(detection)}\n")
        self.stream.flush()


class _JsonFollower:
    """One object per segment, then one for the input without its segments."""

    def __init__(self, stream: IO[str], path: str, settings: dict[str, object]) -> None:
        self.stream, self.path, self.settings, self.count = stream, path, settings, 0

    def segment(self, segment: Segment) -> None:
        self.count += 1
        record = {"file": self.path, "segment": self.count, **segment_fields(segment)}
        self.stream.write(json.dumps(record) + "\n")
        self.stream.flush()

    def end(self, detection: Detection) -> None:
        record = {
            "file": self.path,
            "sample_rate": detection.sample_rate,
            "num_samples": detection.num_samples,
            "speech_found": detection.speech_found,
            "do_sad": list(detection.do_sad),
            "segment_count": len(detection.segments),
            "settings": self.settings,
        }
        self.stream.write(json.dumps(record) + "\n")
        self.stream.flush()


class _CsvFollower:
    """The command's CSV rows, one per segment as it comes."""

    def __init__(self, stream: IO[str], path: str) -> None:
        self.stream, self.path, self.count = stream, path, 0
        self.rows = csv.writer(stream, lineterminator="\n")
        self.rows.writerow(CSV_FIELDS)
        stream.flush()

    def segment(self, segment: Segment) -> None:
        self.count += 1
        self.rows.writerow(csv_row(self.path, self.count, segment))
        self.stream.flush()

    def end(self, detection: Detection) -> None:
        self.stream.flush()
