"""The scan's result: a Parquet dataset of two tables, written in parts.

    OUT/files/part-NNNNNNNN.parquet     one row per file (FILES_SCHEMA)
    OUT/segments/part-NNNNNNNN.parquet  one row per speech segment (SEGMENTS_SCHEMA)

Readers (pyarrow, pandas, DuckDB) take every ``*.parquet`` of a folder. A batch
of results is committed as a pair of parts of the same name: the segments part
first, then the files part, each written under a hidden temporary name in its
folder and renamed, so a reader never sees half a part, and a files part is the
record that its batch is complete. Each file is in OUT/files at most once:
before a changed file is analysed again its old rows are removed (segments
first, then files). Opening the dataset takes a lock (one writer at a time),
removes temporary files and segments parts without their files part (an
interruption between the two renames), and checks that the settings recorded
in every part's schema metadata are the run's.
"""

from __future__ import annotations

import fcntl
import json
import os
import re
from collections.abc import Iterable, Mapping
from dataclasses import dataclass
from pathlib import Path
from typing import IO, Any

import pyarrow as pa
import pyarrow.parquet as pq

from korvanel_tools.atomic import atomic_path
from korvanel_tools.corpus.tasks import FileResult, FileStat
from korvanel_tools.names import as_text

SETTINGS_KEY = b"korvanel.settings"
VERSION_KEY = b"korvanel.version"
OK, FAILED = "ok", "failed"
_PART = re.compile(r"part-(\d{8})\.parquet")

# "file" is the name as given, as text (bytes that are not UTF-8 escaped,
# see korvanel_tools.names.as_text); "file_bytes" the name's own bytes, which
# identify it.
FILES_SCHEMA = pa.schema(
    [
        ("file", pa.string()),
        ("file_bytes", pa.binary()),
        ("status", pa.string()),
        ("error", pa.string()),
        ("do_sad", pa.list_(pa.int64())),
        ("duration_seconds", pa.float64()),
        ("speech_seconds", pa.float64()),
        ("sample_rate", pa.int64()),
        ("num_samples", pa.int64()),
        ("size", pa.int64()),
        ("mtime_ns", pa.int64()),
    ]
)
SEGMENTS_SCHEMA = pa.schema(
    [
        ("file", pa.string()),
        ("file_bytes", pa.binary()),
        ("index", pa.int64()),
        ("start", pa.int64()),
        ("end", pa.int64()),
        ("start_seconds", pa.float64()),
        ("end_seconds", pa.float64()),
        ("level", pa.float64()),
        ("channel", pa.int64()),  # from 1 for a chosen channel (--channel); null for the mix
    ]
)


class DatasetError(Exception):
    """The output folder cannot take this scan; the message says why."""


@dataclass(frozen=True, slots=True)
class Entry:
    """What the dataset holds of one file."""

    part: str
    stat: FileStat
    status: str


class Dataset:
    """An open dataset folder, locked for this writer until close()."""

    def __init__(self, root: str | os.PathLike[str], settings: Mapping[str, object], version: str) -> None:
        self.root = Path(root)
        self.files_dir = self.root / "files"
        self.segments_dir = self.root / "segments"
        self.files_dir.mkdir(parents=True, exist_ok=True)
        self.segments_dir.mkdir(exist_ok=True)
        self._lock = _lock(self.root / ".lock")
        try:
            self.metadata = {
                SETTINGS_KEY: json.dumps(dict(settings), sort_keys=True).encode(),
                VERSION_KEY: version.encode(),
            }
            self._remove_leftovers()
            self._check_settings()
            self.entries = self._read_entries()
            parts = self.files_dir.glob("part-*.parquet")
            self._next_part = 1 + max((_part_number(part) for part in parts), default=0)
        except BaseException:
            self.close()
            raise

    def close(self) -> None:
        self._lock.close()

    def __enter__(self) -> Dataset:
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    def drop(self, files: Iterable[str]) -> None:
        """Removes every row of these files (to be analysed again)."""
        by_part: dict[str, set[str]] = {}
        for file in files:
            entry = self.entries.pop(file, None)
            if entry is not None:
                by_part.setdefault(entry.part, set()).add(file)
        for part, dropped in sorted(by_part.items()):
            self._rewrite_without(part, dropped)

    def commit(self, results: list[FileResult]) -> None:
        """Writes one batch of results as a new pair of parts."""
        if not results:
            return
        name = f"part-{self._next_part:08d}.parquet"
        self._next_part += 1
        self._write(self.segments_dir / name, segments_table(results))
        self._write(self.files_dir / name, files_table(results))
        for result in results:
            self.entries[result.file] = Entry(name, result.stat, FAILED if result.failed else OK)

    def _write(self, target: Path, table: pa.Table) -> None:
        table = table.replace_schema_metadata(self.metadata)
        with atomic_path(target) as temporary, open(temporary, "wb") as file:
            pq.write_table(table, file)
            _sync(file)

    def _rewrite_without(self, part: str, dropped: set[str]) -> None:
        files_part, segments_part = self.files_dir / part, self.segments_dir / part
        kept_files = _without(pq.read_table(files_part), dropped)
        if kept_files.num_rows == 0:  # the commit record goes first; its orphan goes next
            files_part.unlink()
            segments_part.unlink(missing_ok=True)
            return
        if segments_part.exists():
            self._write(segments_part, _without(pq.read_table(segments_part), dropped))
        self._write(files_part, kept_files)

    def _remove_leftovers(self) -> None:
        for folder in (self.files_dir, self.segments_dir):
            for temporary in folder.glob(".part-*.tmp"):
                temporary.unlink(missing_ok=True)
        committed = {part.name for part in self.files_dir.glob("part-*.parquet")}
        for part in self.segments_dir.glob("part-*.parquet"):
            if part.name not in committed:
                part.unlink()

    def _check_settings(self) -> None:
        for part in sorted(self.files_dir.glob("part-*.parquet")):
            schema = pq.read_schema(part)
            if "file_bytes" not in schema.names:
                raise DatasetError(
                    f"{self.root} holds a scan in an older layout ({part.name}: no file_bytes); "
                    "choose another output folder"
                )
            recorded = (schema.metadata or {}).get(SETTINGS_KEY)
            if recorded is None or json.loads(recorded) != json.loads(self.metadata[SETTINGS_KEY]):
                raise DatasetError(
                    f"{self.root} holds a scan with other settings ({part.name}: "
                    f"{(recorded or b'none').decode()}); choose another output folder"
                )

    def _read_entries(self) -> dict[str, Entry]:
        """Each file's row; should a file be found twice, the newest part's wins
        and the older rows are removed."""
        entries: dict[str, Entry] = {}
        older: dict[str, set[str]] = {}
        for path in sorted(self.files_dir.glob("part-*.parquet"), key=_part_number):
            table = pq.read_table(path, columns=["file_bytes", "status", "size", "mtime_ns"]).to_pydict()
            for name, status, size, mtime_ns in zip(
                table["file_bytes"], table["status"], table["size"], table["mtime_ns"], strict=True
            ):
                file = os.fsdecode(name)
                previous = entries.get(file)
                if previous is not None:
                    older.setdefault(previous.part, set()).add(file)
                entries[file] = Entry(path.name, FileStat(size, mtime_ns), status)
        for part, files in sorted(older.items()):
            self._rewrite_without(part, files)
        return entries


def files_table(results: list[FileResult]) -> pa.Table:
    return pa.table(
        {
            "file": [as_text(r.file) for r in results],
            "file_bytes": [os.fsencode(r.file) for r in results],
            "status": [FAILED if r.failed else OK for r in results],
            "error": [r.error for r in results],
            "do_sad": [None if r.do_sad is None else list(r.do_sad) for r in results],
            "duration_seconds": [r.duration_seconds for r in results],
            "speech_seconds": [r.speech_seconds for r in results],
            "sample_rate": [r.sample_rate for r in results],
            "num_samples": [r.num_samples for r in results],
            "size": [r.stat.size for r in results],
            "mtime_ns": [r.stat.mtime_ns for r in results],
        },
        schema=FILES_SCHEMA,
    )


def segments_table(results: list[FileResult]) -> pa.Table:
    rows = [(r.file, index, s) for r in results for index, s in enumerate(r.segments)]
    return pa.table(
        {
            "file": [as_text(file) for file, _, _ in rows],
            "file_bytes": [os.fsencode(file) for file, _, _ in rows],
            "index": [index for _, index, _ in rows],
            "start": [s.start for _, _, s in rows],
            "end": [s.end for _, _, s in rows],
            "start_seconds": [s.start_seconds for _, _, s in rows],
            "end_seconds": [s.end_seconds for _, _, s in rows],
            "level": [s.level for _, _, s in rows],
            "channel": [s.channel for _, _, s in rows],
        },
        schema=SEGMENTS_SCHEMA,
    )


def _without(table: pa.Table, files: set[str]) -> pa.Table:
    import pyarrow.compute as pc

    names = pa.array(sorted(os.fsencode(file) for file in files), pa.binary())
    keep: Any = pc.invert(pc.is_in(table["file_bytes"], value_set=names))
    return table.filter(keep)


def _part_number(path: Path) -> int:
    match = _PART.fullmatch(path.name)
    return int(match.group(1)) if match else 0


def _lock(path: Path) -> IO[bytes]:
    handle = open(path, "ab")  # noqa: SIM115 - held open for the whole run
    try:
        fcntl.flock(handle, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        handle.close()
        raise DatasetError(f"{path.parent} is being written by another scan") from None
    return handle


def _sync(file: IO[bytes]) -> None:
    file.flush()
    os.fsync(file.fileno())
