"""The scan's result: a Parquet dataset of two tables, written in parts.

    OUT/files/part-NNNNNNNN.parquet     one row per file (FILES_SCHEMA)
    OUT/segments/part-NNNNNNNN.parquet  one row per speech segment (SEGMENTS_SCHEMA)
    OUT/committed/part-NNNNNNNN.npy     what a resume needs of each file of the pair (RECORD)
    OUT/manifest.json                   the committed parts: rows, bytes and SHA-256 of each

Readers (pyarrow, pandas, DuckDB) take every ``*.parquet`` of a folder. A batch
of results is committed as a pair of parts of the same name: the segments
part first, then the files part, each written under a hidden temporary name
in its folder and renamed, so a reader never sees half a part, and a files
part is the record that its batch is complete. Then the pair's committed
set: each file's key (`name_key`), size, modification time and whether it
failed, sorted by key, in a small NumPy file. The manifest, rewritten the
same way after each commit, records the rows, bytes and SHA-256 of the
three, so that damage found later can be told. Each file is in OUT/files at most once:
before a changed file is analysed again, the parts that hold its rows are
written anew without them (under new names, listed in place of the old ones
in one manifest write, the old ones removed after).

Opening the dataset takes a lock (one writer at a time), removes temporary
files and segments parts without their files part (an interruption between
the two renames), checks every pair that the manifest lists against its
record and reads in full every pair it does not list (an interruption
before the manifest's write, or no readable manifest: a folder written
before the manifest, or the manifest itself damaged). A damaged pair is
removed and named (`Dataset.damaged`): the files it held are then missing,
and the run analyses exactly them again. Should a file be in two pairs (an
interruption of a rewrite), the newer pair's rows win. It also checks that
the settings recorded in every part's schema metadata are the run's, and
reads what the dataset holds of each file from the pairs' committed sets,
never from their rows (`Committed`: arrays keyed by a hash of the name, not
Python objects of a file each). A committed set that is missing, damaged or
not in the manifest (a folder of an earlier version) is made again from its
files part, which its SHA-256 has vouched for: named in one line when it was
listed, nothing analysed again.

`sample_rate` and `num_samples` are null on a failed row: the files parts
carry pandas metadata so that pandas reads them as nullable integers (Int64)
rather than floats.
"""

from __future__ import annotations

import fcntl
import hashlib
import io
import json
import os
import re
from collections.abc import Iterable, Iterator, Mapping, Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import IO, Any

import numpy as np
import pyarrow as pa
import pyarrow.compute as pc
import pyarrow.parquet as pq

from korvanel_tools.atomic import atomic_path, atomic_text
from korvanel_tools.corpus.tasks import FileResult, FileStat
from korvanel_tools.names import as_text, shown

SETTINGS_KEY = b"korvanel.settings"
VERSION_KEY = b"korvanel.version"
OK, FAILED = "ok", "failed"
MANIFEST = "manifest.json"
_MANIFEST_FORMAT = 1
_TABLES = ("files", "segments")
_COMMITTED = "committed"  # a pair's committed set, in the manifest and as a folder
_RECORD_SUFFIX = ".npy"
# A pair's committed set, one row a file, sorted by key.
RECORD = np.dtype([("key", "S16"), ("size", "<i8"), ("mtime_ns", "<i8"), ("failed", "?")])
_PART = re.compile(r"part-(\d{8})\.parquet")
_HASH_CHUNK = 1 << 20
_CHUNK = 65536  # rows of the committed set compared at a time
_KEY = "S16"  # name_key's bytes as numpy holds them: compared and sorted as bytes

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
# The integer columns of FILES_SCHEMA that are null on a failed row, declared to
# pandas as its nullable Int64 (the other columns convert as they would anyway).
_NULLABLE_INTEGERS = ("sample_rate", "num_samples")
_PANDAS_METADATA = json.dumps(
    {
        "index_columns": [],
        "column_indexes": [],
        "columns": [
            {
                "name": name,
                "field_name": name,
                "pandas_type": "int64",
                "numpy_type": "Int64",
                "metadata": None,
            }
            for name in _NULLABLE_INTEGERS
        ],
    }
).encode()


Columns = dict[str, list[Any]]  # a table's columns by name, as plain lists


@dataclass(frozen=True, slots=True)
class Batch:
    """Results in this layout: the rows of some files for OUT/files and
    OUT/segments, with the results of the failed ones (few) for the user's
    report. A worker makes its task's batch, so the client handles columns,
    never a file's result on its own. The columns are plain lists, which
    pickle in microseconds: an Arrow table costs about a millisecond a task
    to make, send and read, more than a one-file task's whole round trip."""

    files: Columns
    segments: Columns
    failures: tuple[FileResult, ...] = ()

    @staticmethod
    def of(results: Sequence[FileResult]) -> Batch:
        return Batch(_file_columns(results), _segment_columns(results), tuple(r for r in results if r.failed))

    @staticmethod
    def joined(batches: Sequence[Batch]) -> Batch:
        def joined_columns(tables: list[Columns]) -> Columns:
            return {name: [value for table in tables for value in table[name]] for name in tables[0]}

        return Batch(
            joined_columns([batch.files for batch in batches]),
            joined_columns([batch.segments for batch in batches]),
            tuple(failure for batch in batches for failure in batch.failures),
        )

    @property
    def rows(self) -> int:
        return len(self.files["file_bytes"])


@dataclass(frozen=True, slots=True)
class Tables:
    """Rows to commit as Arrow tables, which the client holds between a
    batch's arrival and its commit: about a tenth of the plain lists' memory
    (a failed row's Python objects take about 1.4 KB). Made in the system's
    allocator, as the committed set is (see Dataset._read_committed)."""

    files: pa.Table
    segments: pa.Table

    @staticmethod
    def of(batch: Batch) -> Tables:
        return Tables(_table(batch.files, FILES_SCHEMA), _table(batch.segments, SEGMENTS_SCHEMA))

    @staticmethod
    def joined(parts: Sequence[Tables]) -> Tables:
        pool = pa.system_memory_pool()
        return Tables(
            pa.concat_tables([part.files for part in parts]).combine_chunks(memory_pool=pool),
            pa.concat_tables([part.segments for part in parts]).combine_chunks(memory_pool=pool),
        )

    @property
    def rows(self) -> int:
        return int(self.files.num_rows)


def _table(columns: Columns, schema: pa.Schema) -> pa.Table:
    pool = pa.system_memory_pool()
    arrays = [pa.array(columns[field.name], field.type, memory_pool=pool) for field in schema]
    return pa.Table.from_arrays(arrays, schema=schema)


class DatasetError(Exception):
    """The output folder cannot take this scan; the message says why."""


@dataclass(frozen=True, slots=True)
class Entry:
    """What the dataset holds of one file."""

    part: str
    stat: FileStat
    status: str


@dataclass(frozen=True, slots=True)
class PartRecord:
    """What the manifest records of one part when it is committed."""

    rows: int
    size: int
    sha256: str

    def to_json(self) -> dict[str, object]:
        return {"rows": self.rows, "size": self.size, "sha256": self.sha256}

    @staticmethod
    def from_json(value: Mapping[str, Any]) -> PartRecord:
        return PartRecord(int(value["rows"]), int(value["size"]), str(value["sha256"]))


# "files", "segments" and, once made, "committed": the records of one committed pair
Pair = dict[str, PartRecord]


class Committed:
    """What the dataset holds of each file, in arrays in the order read, with
    the order of their keys (`name_key`): 45 bytes a file, where a dict of
    Python objects took about 300. The rows stay where they were read, found
    through `order`: sorting them took another 24 bytes a file while it ran.
    A row whose part is 0 is no longer in the dataset."""

    def __init__(self, rows: int) -> None:
        self.keys = np.empty(rows, _KEY)
        self.part = np.empty(rows, np.int32)  # the part's number
        self.size = np.empty(rows, np.int64)
        self.mtime_ns = np.empty(rows, np.int64)
        self.failed = np.empty(rows, np.bool_)
        self.order = np.empty(0, np.intp)  # the rows in order of key, once sort() has run

    def sort(self) -> None:
        """Orders the keys; rows of one key stay in the order they were read."""
        self.order = np.argsort(self.keys, kind="stable")

    def find(self, key: bytes) -> int | None:
        """The row of the file with this key, the last one read should it have several."""
        row = int(self.rows_of(np.frombuffer(key, _KEY))[0])  # a bytes_ scalar would drop trailing NULs
        return row if row >= 0 else None

    def rows_of(self, keys: np.ndarray) -> np.ndarray:
        """The row of each key as find() gives it, -1 for a file not held."""
        if not len(self.order):
            return np.full(len(keys), -1, np.intp)
        at = np.searchsorted(self.keys, keys, side="right", sorter=self.order) - 1
        rows = self.order[np.maximum(at, 0)]
        held = (at >= 0) & (self.keys[rows] == keys) & (self.part[rows] != 0)
        return np.where(held, rows, -1)

    def repeated(self) -> Iterator[int]:
        """Every row whose key a later row has too, in order of key."""
        for start in range(0, len(self.order) - 1, _CHUNK):
            keys = self.keys[self.order[start : start + _CHUNK + 1]]
            yield from self.order[start + np.flatnonzero(keys[1:] == keys[:-1])].tolist()


def name_key(name: bytes) -> bytes:
    """A file's key: its name's 128-bit BLAKE2b. Two of the names of a corpus of
    n files share one with a probability of n^2 / 2^129 (1.5e-25 for 10^7),
    far below that of the hardware failing."""
    return hashlib.blake2b(name, digest_size=16).digest()


class Dataset:
    """An open dataset folder, locked for this writer until close().

    entry(file): what the folder held of the file when opened, unless drop()
    removed it; what commit() adds is not kept there (a run knows what it
    committed, and a corpus of millions of files would hold it twice).
    damaged: one line for each damaged pair found and removed on opening."""

    def __init__(self, root: str | os.PathLike[str], settings: Mapping[str, object], version: str) -> None:
        self.root = Path(root)
        self.files_dir = self.root / "files"
        self.segments_dir = self.root / "segments"
        self.committed_dir = self.root / _COMMITTED
        self.manifest_path = self.root / MANIFEST
        self.files_dir.mkdir(parents=True, exist_ok=True)
        self.segments_dir.mkdir(exist_ok=True)
        self.committed_dir.mkdir(exist_ok=True)
        self._lock = _lock(self.root / ".lock")
        self.damaged: list[str] = []
        try:
            self.metadata = {
                SETTINGS_KEY: json.dumps(dict(settings), sort_keys=True).encode(),
                VERSION_KEY: version.encode(),
            }
            self._remove_temporaries()
            self.parts = self._verified_parts()
            self._next_part = 1 + max((_part_number(name) for name in self.parts), default=0)
            self._check_settings()
            self.committed = self._read_committed()
        except BaseException:
            self.close()
            raise

    def close(self) -> None:
        self._lock.close()

    def __enter__(self) -> Dataset:
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    def entry(self, file: str) -> Entry | None:
        committed = self.committed
        at = committed.find(name_key(os.fsencode(file)))
        if at is None:
            return None
        stat = FileStat(int(committed.size[at]), int(committed.mtime_ns[at]))
        return Entry(_part_name(int(committed.part[at])), stat, FAILED if committed.failed[at] else OK)

    def held(self, files: Sequence[str], stats: Sequence[FileStat]) -> tuple[np.ndarray, np.ndarray]:
        """For each file, whether the folder holds it at this stat (as entry()
        would tell), and whether that row failed: a run of files in one search
        (planning a million files took 6.3 s this way, 9.4 s through entry())."""
        committed = self.committed
        if not len(committed.keys):  # a first run
            nothing = np.zeros(len(files), np.bool_)
            return nothing, nothing
        rows = committed.rows_of(np.frombuffer(b"".join(name_key(os.fsencode(file)) for file in files), _KEY))
        at = np.maximum(rows, 0)
        sizes = np.fromiter((stat.size for stat in stats), np.int64, len(stats))
        mtimes = np.fromiter((stat.mtime_ns for stat in stats), np.int64, len(stats))
        same = (rows >= 0) & (committed.size[at] == sizes) & (committed.mtime_ns[at] == mtimes)
        return same, same & committed.failed[at]

    def drop(self, files: Iterable[str]) -> None:
        """Removes every row of these files (to be analysed again)."""
        if not len(self.committed.keys):  # a first run: nothing to look up
            return
        by_part: dict[str, set[bytes]] = {}
        for file in files:
            key = name_key(os.fsencode(file))
            at = self.committed.find(key)
            if at is not None:
                by_part.setdefault(_part_name(int(self.committed.part[at])), set()).add(key)
                self.committed.part[at] = 0
        self._rewrite_without(by_part)

    def commit(self, batch: Batch | Tables) -> None:
        """Writes one batch of results as a new pair of parts, then lists it in the manifest."""
        if not batch.rows:
            return
        tables = batch if isinstance(batch, Tables) else Tables.of(batch)
        name = self._new_name()
        self.parts[name] = self._write_pair(name, tables.files, tables.segments)
        self._write_manifest()

    def _new_name(self) -> str:
        name = _part_name(self._next_part)
        self._next_part += 1
        return name

    def _write_pair(self, name: str, files: pa.Table, segments: pa.Table) -> Pair:
        return {
            "segments": self._write(self.segments_dir / name, segments),
            "files": self._write(self.files_dir / name, files, pandas=True),
            _COMMITTED: self._write_record(name, committed_set(files)),
        }

    def _record_path(self, name: str) -> Path:
        return self.committed_dir / (name.removesuffix(".parquet") + _RECORD_SUFFIX)

    def _write_record(self, name: str, record: np.ndarray) -> PartRecord:
        with atomic_path(self._record_path(name)) as temporary:
            with open(temporary, "wb") as file:
                np.save(file, record, allow_pickle=False)
                _sync(file)
            return PartRecord(len(record), *_size_and_digest(temporary))

    def _write(self, target: Path, table: pa.Table, pandas: bool = False) -> PartRecord:
        metadata = {**self.metadata, b"pandas": _PANDAS_METADATA} if pandas else self.metadata
        table = table.replace_schema_metadata(metadata)
        with atomic_path(target) as temporary:
            with open(temporary, "wb") as file:
                pq.write_table(table, file, write_page_checksum=True)
                _sync(file)
            return PartRecord(table.num_rows, *_size_and_digest(temporary))

    def _write_manifest(self) -> None:
        manifest = {
            "format": _MANIFEST_FORMAT,
            "parts": {
                name: {table: record.to_json() for table, record in pair.items()}
                for name, pair in sorted(self.parts.items())
            },
        }
        with atomic_text(self.manifest_path) as file:
            json.dump(manifest, file, indent=0, sort_keys=True)

    def _rewrite_without(self, by_part: Mapping[str, set[bytes]]) -> None:
        """Each part without the files (by key) given for it, under a new name;
        the old pairs are removed once the manifest lists the new ones."""
        if not by_part:
            return
        renamed = np.arange(self._next_part + len(by_part), dtype=np.int32)
        for part, dropped in sorted(by_part.items()):
            kept_files = _without(pq.read_table(self.files_dir / part), dropped)
            del self.parts[part]
            if kept_files.num_rows == 0:
                continue
            kept_segments = _without(pq.read_table(self.segments_dir / part), dropped)
            name = self._new_name()
            self.parts[name] = self._write_pair(name, kept_files, kept_segments)
            renamed[_part_number(part)] = _part_number(name)
        self.committed.part = renamed[self.committed.part]
        self._write_manifest()
        for part in by_part:
            self._remove_pair(part)

    def _remove_pair(self, name: str) -> None:
        (self.files_dir / name).unlink(missing_ok=True)  # the files part first, as the record of the pair
        (self.segments_dir / name).unlink(missing_ok=True)
        self._record_path(name).unlink(missing_ok=True)

    def _remove_temporaries(self) -> None:
        for folder, pattern in (
            (self.files_dir, ".part-*.tmp"),
            (self.segments_dir, ".part-*.tmp"),
            (self.committed_dir, ".part-*.tmp"),
            (self.root, f".{MANIFEST}.*.tmp"),
        ):
            for temporary in folder.glob(pattern):
                temporary.unlink(missing_ok=True)

    def _verified_parts(self) -> dict[str, Pair]:
        """The committed pairs: those the manifest lists, each checked against
        its record, and those it does not list yet (an interruption before its
        write, or no readable manifest), each read in full. A damaged pair is
        removed and named in `damaged`; a segments part without its files part
        (an interruption between the renames) is removed."""
        on_disk = {p.name for _, folder in self._folders() for p in folder.glob("part-*.parquet")}
        recorded = self._read_manifest()
        parts: dict[str, Pair] = {}
        for name, pair in sorted((recorded or {}).items()):
            problem = _check_pair(self.files_dir / name, self.segments_dir / name, pair)
            if problem is None:
                parts[name] = pair
            else:
                self._report_damaged(name, problem, pair["files"].rows)
                self._remove_pair(name)
        for name in sorted(on_disk - set(recorded or {}), key=_part_number):
            if not (self.files_dir / name).exists():
                self._remove_pair(name)
                continue
            read, reason = _read_in_full(self.files_dir / name, self.segments_dir / name)
            if read is None:
                self._report_damaged(name, reason, None)
                self._remove_pair(name)
            else:
                parts[name] = read
        if recorded != parts:
            self.parts = parts
            self._write_manifest()
        for record in self.committed_dir.glob(f"part-*{_RECORD_SUFFIX}"):  # of a pair removed meanwhile
            if record.name.removesuffix(_RECORD_SUFFIX) + ".parquet" not in parts:
                record.unlink()
        return parts

    def _folders(self) -> tuple[tuple[str, Path], ...]:
        return (("files", self.files_dir), ("segments", self.segments_dir))

    def _read_manifest(self) -> dict[str, Pair] | None:
        """The manifest's pairs; None without a manifest or for one that
        cannot be read (reported: then every part is checked by reading it)."""
        try:
            text = self.manifest_path.read_bytes()
        except FileNotFoundError:
            return None
        try:
            manifest = json.loads(text)
            if manifest["format"] != _MANIFEST_FORMAT:
                raise ValueError(f"format {manifest['format']!r}")
            return {
                name: {table: PartRecord.from_json(pair[table]) for table in _TABLES}
                | ({_COMMITTED: PartRecord.from_json(pair[_COMMITTED])} if _COMMITTED in pair else {})
                for name, pair in manifest["parts"].items()
            }
        except (ValueError, KeyError, TypeError, AttributeError) as error:
            self.damaged.append(
                f"{shown(str(self.manifest_path))} is damaged ({type(error).__name__}: {error}); "
                "every part is checked by reading it in full"
            )
            return None

    def _report_damaged(self, name: str, problem: str, files: int | None) -> None:
        held = "the files it held are" if files is None else f"its {files} files are"
        self.damaged.append(
            f"{shown(str(self.root))}: part {name} is damaged ({problem}); {held} analysed again"
        )

    def _check_settings(self) -> None:
        for name in sorted(self.parts, key=_part_number):
            schema = pq.read_schema(self.files_dir / name)
            if "file_bytes" not in schema.names:
                raise DatasetError(
                    f"{self.root} holds a scan in an older layout ({name}: no file_bytes); "
                    "choose another output folder"
                )
            recorded = (schema.metadata or {}).get(SETTINGS_KEY)
            if recorded is None or json.loads(recorded) != json.loads(self.metadata[SETTINGS_KEY]):
                raise DatasetError(
                    f"{self.root} holds a scan with other settings ({name}: "
                    f"{(recorded or b'none').decode()}); choose another output folder"
                )

    def _read_committed(self) -> Committed:
        """Each file's entry from the pairs' committed sets; should a file be
        found twice, the newest part's wins and the older rows are removed."""
        parts = sorted(self.parts, key=_part_number)
        committed = self.committed = Committed(sum(self.parts[part]["files"].rows for part in parts))
        at = 0
        remade = False
        for part in parts:
            record = self._listed_set(part)
            if record is None:
                record = committed_set(self._read_files_part(part))
                self.parts[part][_COMMITTED] = self._write_record(part, record)
                remade = True
            rows = slice(at, at + len(record))
            committed.keys[rows] = record["key"]
            committed.part[rows] = _part_number(part)
            committed.size[rows] = record["size"]
            committed.mtime_ns[rows] = record["mtime_ns"]
            committed.failed[rows] = record["failed"]
            at += len(record)
        if remade:
            self._write_manifest()
        committed.sort()
        older: dict[str, set[bytes]] = {}
        for row in committed.repeated():
            part = _part_name(int(committed.part[row]))
            older.setdefault(part, set()).add(committed.keys[row : row + 1].tobytes())
            committed.part[row] = 0
        self._rewrite_without(older)
        return committed

    def _listed_set(self, part: str) -> np.ndarray | None:
        """The pair's committed set as the manifest lists it, or None: not
        listed (a folder of an earlier version), or damaged (said)."""
        pair = self.parts[part]
        if _COMMITTED not in pair:
            return None
        path = self._record_path(part)
        record, problem = _read_record(path, pair[_COMMITTED], pair["files"].rows)
        if record is None:
            self.damaged.append(
                f"{shown(str(self.root))}: {_COMMITTED}/{path.name} is damaged ({problem}); "
                f"made again from files/{part}, nothing analysed again"
            )
        return record

    def _read_files_part(self, part: str) -> pa.Table:
        # One thread, the system's allocator: Arrow's own (mimalloc) keeps what
        # each part's read took on each of its threads; opening 1,000,000 rows
        # in 27 parts peaked at 397 MB that way, at 268 MB this way.
        return pq.read_table(
            self.files_dir / part,
            columns=["file_bytes", "status", "size", "mtime_ns"],
            use_threads=False,
            memory_pool=pa.system_memory_pool(),
        )


def committed_set(files: pa.Table) -> np.ndarray:
    """What a resume needs of each file of a files part (RECORD), sorted by key."""
    record = np.empty(files.num_rows, RECORD)
    record["key"] = np.frombuffer(b"".join(map(name_key, files["file_bytes"].to_pylist())), _KEY)
    record["size"] = files["size"].to_numpy()
    record["mtime_ns"] = files["mtime_ns"].to_numpy()
    failed = pc.equal(files["status"], FAILED, memory_pool=pa.system_memory_pool())
    record["failed"] = failed.to_numpy(zero_copy_only=False)
    record.sort(order="key")
    return record


def _read_record(path: Path, listed: PartRecord, rows: int) -> tuple[np.ndarray | None, str]:
    """A committed set as listed, or None and why it is not."""
    try:
        data = path.read_bytes()
    except FileNotFoundError:
        return None, "missing"
    if len(data) != listed.size:
        return None, f"it holds {len(data)} bytes, {listed.size} were committed"
    if hashlib.sha256(data).hexdigest() != listed.sha256:
        return None, "it differs from what was committed (SHA-256)"
    try:
        record = np.load(io.BytesIO(data), allow_pickle=False)
    except ValueError as error:
        return None, f"it cannot be read: {error}"
    if record.dtype != RECORD or record.shape != (rows,) or listed.rows != rows:
        return None, f"it holds {record.size} rows of {record.dtype}, its files part {rows}"
    return record, ""


def _check_pair(files_part: Path, segments_part: Path, pair: Pair) -> str | None:
    """Why the pair differs from its record (one phrase), or None."""
    for table, path in (("files", files_part), ("segments", segments_part)):
        record = pair[table]
        try:
            size, digest = _size_and_digest(path)
        except FileNotFoundError:
            return f"{table}/{path.name} is missing"
        if size != record.size:
            return f"{table}/{path.name} holds {size} bytes, {record.size} were committed"
        if digest != record.sha256:
            return f"{table}/{path.name} differs from what was committed (SHA-256)"
    return None


def _read_in_full(files_part: Path, segments_part: Path) -> tuple[Pair | None, str]:
    """A pair's records from reading both parts in full, or None and why not."""
    pair: Pair = {}
    for table, path in (("files", files_part), ("segments", segments_part)):
        try:
            rows = pq.read_table(path, page_checksum_verification=True).num_rows
            pair[table] = PartRecord(rows, *_size_and_digest(path))
        except FileNotFoundError:
            return None, f"{table}/{path.name} is missing"
        except (OSError, pa.ArrowException) as error:
            first_line = (str(error).splitlines() or [type(error).__name__])[0]
            return None, f"{table}/{path.name} cannot be read: {first_line}"
    return pair, ""


def _size_and_digest(path: Path) -> tuple[int, str]:
    digest = hashlib.sha256()
    size = 0
    with open(path, "rb") as file:
        while chunk := file.read(_HASH_CHUNK):
            digest.update(chunk)
            size += len(chunk)
    return size, digest.hexdigest()


def _file_columns(results: Sequence[FileResult]) -> Columns:
    return {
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
    }


def _segment_columns(results: Sequence[FileResult]) -> Columns:
    rows = [(r.file, index, s) for r in results for index, s in enumerate(r.segments)]
    return {
        "file": [as_text(file) for file, _, _ in rows],
        "file_bytes": [os.fsencode(file) for file, _, _ in rows],
        "index": [index for _, index, _ in rows],
        "start": [s.start for _, _, s in rows],
        "end": [s.end for _, _, s in rows],
        "start_seconds": [s.start_seconds for _, _, s in rows],
        "end_seconds": [s.end_seconds for _, _, s in rows],
        "level": [s.level for _, _, s in rows],
        "channel": [s.channel for _, _, s in rows],
    }


def _without(table: pa.Table, keys: set[bytes]) -> pa.Table:
    keep = [name_key(name) not in keys for name in table["file_bytes"].to_pylist()]
    return table.filter(pa.array(keep, pa.bool_()))


def _part_name(number: int) -> str:
    return f"part-{number:08d}.parquet"


def _part_number(name: str) -> int:
    match = _PART.fullmatch(name)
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
