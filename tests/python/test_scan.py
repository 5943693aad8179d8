"""`korvanel scan` and `korvanel_tools.scan` on a real local Dask cluster of worker processes.

Faults are real too: worker processes killed with SIGKILL, a file whose
analysis ends its worker process every time, a client interrupted or killed
in the middle of a run. The functions that slow analysis down or end a worker
are handed to scan as its analysis function; the shipped code has no such hook.
"""

from __future__ import annotations

import contextlib
import importlib.util
import json
import os
import shutil
import signal
import subprocess
import sys
import textwrap
import time
import wave
from collections.abc import Iterator, Mapping, Sequence
from pathlib import Path
from typing import Any

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

if importlib.util.find_spec("distributed") is None or importlib.util.find_spec("pyarrow") is None:
    pytest.skip('needs the cluster extra: pip install "korvanel[cluster]"', allow_module_level=True)

import cloudpickle
import pyarrow.parquet as pq
from distributed import Client

import korvanel
import korvanel_tools
from korvanel_tools.corpus import engine
from korvanel_tools.corpus.dataset import SETTINGS_KEY, Dataset, DatasetError
from korvanel_tools.corpus.engine import EngineError, ScanProgress, local_client
from korvanel_tools.corpus.scanner import default_settings
from conftest import COMMAND, EXAMPLE, ROOT

DASK = Path(sys.executable).parent / "dask"
PRELOAD = Path(__file__).resolve().parent / "scan_worker_preload.py"
WORKERS = 2
# Workers import this module's analysis hooks by value: the tests folder is not on their path.
cloudpickle.register_pickle_by_value(sys.modules[__name__])


def slow_analysis(path: str) -> korvanel_tools.Detection:
    time.sleep(0.15)  # long enough that a run is still going when a fault strikes
    return korvanel_tools.detect_file(path)


def deadly_analysis(path: str) -> korvanel_tools.Detection:
    if "poison" in os.path.basename(path):
        os._exit(70)  # a crash in native code looks the same to the cluster
    return korvanel_tools.detect_file(path)


def write_wav(path: Path, samples: np.ndarray, rate: int = 16000) -> Path:
    with wave.open(str(path), "wb") as wav:
        wav.setnchannels(1)
        wav.setsampwidth(2)
        wav.setframerate(rate)
        wav.writeframes(samples.astype("<i2").tobytes())
    return path


def example_pcm() -> np.ndarray:
    with wave.open(str(EXAMPLE), "rb") as wav:
        return np.frombuffer(wav.readframes(wav.getnframes()), "<i2").copy()


@pytest.fixture(scope="module")
def corpus(tmp_path_factory: pytest.TempPathFactory) -> Path:
    """Sixteen files in two folders: speech of several lengths, silence, noise, two broken files."""
    folder = tmp_path_factory.mktemp("corpus")
    (folder / "nested").mkdir()
    pcm = example_pcm()
    noise = np.random.default_rng(7).normal(0, 2000, 16000 * 3).astype(np.int16)
    for number in range(12):
        start = number * 9000
        target = folder / ("nested" if number % 3 == 0 else ".") / f"speech{number:02d}.wav"
        write_wav(target, pcm[start : start + 16000 * 2 + number * 8000])
    write_wav(folder / "silence.wav", np.zeros(16000 * 2, np.int16))
    write_wav(folder / "noise.wav", noise)
    (folder / "text.wav").write_text("not audio at all\n")
    (folder / "cut.wav").write_bytes(EXAMPLE.read_bytes()[:30000])
    return folder


@pytest.fixture(scope="module")
def client() -> Iterator[Client]:
    with local_client(WORKERS) as client:
        yield client


@pytest.fixture(scope="module")
def reference(corpus: Path, client: Client, tmp_path_factory: pytest.TempPathFactory) -> dict[str, Any]:
    """One uninterrupted run's dataset, as rows."""
    out = tmp_path_factory.mktemp("reference")
    result = korvanel_tools.scan([corpus], out, client)
    assert (result.files, result.analysed, result.failed) == (16, 16, 2)
    return dataset_rows(out)


def dataset_rows(out: Path) -> dict[str, Any]:
    """Each table's rows keyed by file, checking that no file is there twice."""
    files = pq.read_table(out / "files").to_pylist()
    by_file = {row["file"]: row for row in files}
    assert len(by_file) == len(files), "a file has more than one row"
    segments: dict[str, list[dict[str, Any]]] = {}
    for row in sorted(pq.read_table(out / "segments").to_pylist(), key=lambda r: (r["file"], r["index"])):
        segments.setdefault(row["file"], []).append(row)
    for file, rows in segments.items():
        assert [row["index"] for row in rows] == list(range(len(rows))), file
    return {"files": by_file, "segments": segments}


def audio_files(folder: Path) -> list[str]:
    return sorted(str(path) for path in folder.rglob("*.wav"))


def run_command(*args: str | Path, timeout: float = 120) -> subprocess.CompletedProcess[str]:
    return subprocess.run(
        [str(COMMAND), *map(str, args)], capture_output=True, text=True, timeout=timeout, check=False
    )


def test_results_equal_the_local_pool_and_do_sad(corpus: Path, reference: dict[str, Any]) -> None:
    pool = run_command("-j", str(WORKERS), "--format", "json", corpus)
    assert pool.returncode == 1  # the two broken files
    records = {record["file"]: record for record in map(json.loads, pool.stdout.splitlines())}
    files, segments = reference["files"], reference["segments"]
    assert sorted(files) == audio_files(corpus)
    for file, record in records.items():
        row = files[file]
        if "error" in record:  # the command's report names what it could not analyse, as the dataset does
            assert row["status"] == "failed" and row["error"]
            continue
        assert (row["status"], row["error"]) == ("ok", None)
        assert row["do_sad"] == record["do_sad"]
        assert (row["sample_rate"], row["num_samples"]) == (record["sample_rate"], record["num_samples"])
        assert row["duration_seconds"] == record["num_samples"] / record["sample_rate"]
        columns = ("start", "end", "start_seconds", "end_seconds", "level")
        found = [{name: s[name] for name in columns} for s in segments.get(file, [])]
        assert found == record["segments"]
        assert row["speech_seconds"] == pytest.approx(sum(s["end_seconds"] - s["start_seconds"] for s in found))
        status = os.stat(file)
        assert (row["size"], row["mtime_ns"]) == (status.st_size, status.st_mtime_ns)
        with wave.open(file, "rb") as wav:
            samples = np.frombuffer(wav.readframes(wav.getnframes()), "<i2")
        assert row["do_sad"] == korvanel.do_sad(samples, samples.size)
    assert any(record.get("speech_found") for record in records.values())
    failed = {file: row["error"] for file, row in files.items() if row["status"] == "failed"}
    assert set(failed) == {str(corpus / "text.wav"), str(corpus / "cut.wav")}
    for file, error in failed.items():  # the reason in the command's own words
        assert f"korvanel: {file}: {error}\n" in pool.stderr
        assert files[file]["do_sad"] is None and file not in segments


def test_command_on_its_own_local_cluster(corpus: Path, reference: dict[str, Any], tmp_path: Path) -> None:
    out = tmp_path / "out"
    result = run_command("scan", corpus, "--out", out, "--workers", "2", "--task-seconds", "10")
    assert result.returncode == 1, result.stderr  # two files failed
    assert dataset_rows(out) == reference
    assert result.stdout.startswith(f"korvanel scan: 16 files in {out} (16 analysed now, 0 up to date), 2 failed;")
    for name in ("text.wav", "cut.wav"):
        assert f"korvanel scan: {corpus / name}: " in result.stderr
    schema = pq.read_schema(next((out / "segments").glob("*.parquet")))
    assert json.loads(schema.metadata[SETTINGS_KEY]) == default_settings()
    again = run_command("scan", corpus, "--out", out)
    assert "(0 analysed now, 16 up to date), 2 failed;" in again.stdout and again.returncode == 1
    assert dataset_rows(out) == reference


def test_a_worker_killed_mid_run_costs_a_retry_not_a_result(
    corpus: Path, client: Client, reference: dict[str, Any], tmp_path: Path
) -> None:
    pids = client.run(os.getpid)
    victim = sorted(pids.values())[0]
    killed: list[int] = []

    def kill_once(progress: ScanProgress) -> None:
        if progress.files_done >= 2 and not killed:
            os.kill(victim, signal.SIGKILL)
            killed.append(victim)

    result = korvanel_tools.scan(
        [corpus], tmp_path, client, task_seconds=0.1, analyse=slow_analysis, progress=kill_once
    )
    assert killed
    assert result.analysed == 16 and result.failed == 2
    assert dataset_rows(tmp_path) == reference
    client.wait_for_workers(WORKERS, timeout=60)
    assert victim not in client.run(os.getpid).values()


def test_a_file_that_kills_its_worker_every_time_ends_as_one_failed_row(
    corpus: Path, client: Client, reference: dict[str, Any], tmp_path: Path
) -> None:
    """Enough files that tasks hold several each: the task with the poison dies twice, then its
    files run one by one, and only the poison fails."""
    folder = tmp_path / "with-poison"
    folder.mkdir()
    originals = {}
    for copy in ("a", "b"):
        for path in sorted(corpus.rglob("speech*.wav")):
            target = folder / f"{path.stem}-{copy}.wav"
            target.write_bytes(path.read_bytes())
            originals[str(target)] = str(path)
    (folder / "speech05-poison.wav").write_bytes(EXAMPLE.read_bytes())
    out = tmp_path / "out"
    result = korvanel_tools.scan([folder], out, client, analyse=deadly_analysis)
    assert (result.files, result.analysed, result.failed) == (25, 25, 1)
    rows = dataset_rows(out)
    poison = rows["files"].pop(str(folder / "speech05-poison.wav"))
    assert poison["status"] == "failed" and "the worker analysing it died: 2 times" in poison["error"]
    for file, row in rows["files"].items():  # the others as if alone
        original = reference["files"][originals[file]]
        same_name = {"file": original["file"], "file_bytes": original["file_bytes"], "mtime_ns": 0}
        assert {**row, **same_name} == {**original, "mtime_ns": 0}
    client.wait_for_workers(WORKERS, timeout=60)


def test_an_interrupted_run_resumes_to_the_same_dataset(
    corpus: Path, client: Client, reference: dict[str, Any], tmp_path: Path
) -> None:
    def interrupt(progress: ScanProgress) -> None:
        if progress.files_done >= 5:
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        korvanel_tools.scan(
            [corpus], tmp_path, client, task_seconds=0.1, analyse=slow_analysis, progress=interrupt, flush_files=3
        )
    done = dataset_rows(tmp_path)["files"]
    assert 5 <= len(done) < 16  # what was done before the interruption is kept
    result = korvanel_tools.scan([corpus], tmp_path, client)
    assert (result.analysed, result.up_to_date) == (16 - len(done), len(done))
    assert dataset_rows(tmp_path) == reference


def test_a_client_killed_mid_run_resumes_to_the_same_dataset(
    corpus: Path, client: Client, reference: dict[str, Any], tmp_path: Path
) -> None:
    out = tmp_path / "out"
    script = textwrap.dedent(
        f"""
        import time, korvanel_tools
        from distributed import Client

        def slow(path):
            time.sleep(0.3)
            return korvanel_tools.detect_file(path)

        with Client({client.scheduler.address!r}) as client:
            korvanel_tools.scan([{str(corpus)!r}], {str(out)!r}, client, task_seconds=0.1, analyse=slow,
                                flush_files=1)
        """
    )
    process = subprocess.Popen([sys.executable, "-c", script])
    try:
        deadline = time.monotonic() + 60
        while not list((out / "files").glob("*.parquet")) and time.monotonic() < deadline:
            assert process.poll() is None, "the scan ended before it could be killed"
            time.sleep(0.02)
        process.send_signal(signal.SIGKILL)
    finally:
        process.wait(timeout=60)
    done = dataset_rows(out)["files"]
    assert 1 <= len(done) < 16
    result = korvanel_tools.scan([corpus], out, client)
    assert result.analysed == 16 - len(done), (result, sorted(p.name for p in out.rglob("*")))
    assert dataset_rows(out) == reference


def test_changed_files_are_analysed_again_and_replace_their_rows(
    corpus: Path, client: Client, tmp_path: Path
) -> None:
    folder = tmp_path / "corpus"
    folder.mkdir()
    for path in sorted(corpus.glob("speech*.wav"))[:4]:
        (folder / path.name).write_bytes(path.read_bytes())
    out = tmp_path / "out"
    korvanel_tools.scan([folder], out, client)
    changed = folder / "speech01.wav"
    write_wav(changed, example_pcm())  # the whole example: other size, other segments
    result = korvanel_tools.scan([folder], out, client)
    assert (result.analysed, result.up_to_date) == (1, 3)
    rows = dataset_rows(out)
    expected = korvanel_tools.detect_file(changed)
    assert rows["files"][str(changed)]["do_sad"] == list(expected.do_sad)
    assert rows["files"][str(changed)]["size"] == changed.stat().st_size
    assert [(s["start"], s["end"]) for s in rows["segments"][str(changed)]] == [
        (s.start, s.end) for s in expected.segments
    ]
    assert len(rows["files"]) == 4


def test_output_folder_checks(corpus: Path, client: Client, tmp_path: Path) -> None:
    """Leftovers of an interruption are removed; other settings and a second writer are refused.
    The dataset is complete, so none of these runs needs a cluster."""
    out = tmp_path / "out"
    folder = tmp_path / "corpus"
    folder.mkdir()
    source = corpus / "speech01.wav"
    (folder / source.name).write_bytes(source.read_bytes())
    korvanel_tools.scan([folder], out, client)
    (out / "segments" / "part-00000099.parquet").write_bytes(b"an orphan: its files part was never written")
    (out / "files" / ".part-00000100.parquet.x1.tmp").write_bytes(b"half a part")
    (out / "committed" / "part-00000099.npy").write_bytes(b"the committed set of a pair removed meanwhile")
    (out / "committed" / ".part-00000100.npy.x1.tmp").write_bytes(b"half a committed set")
    result = korvanel_tools.scan([folder], out)
    assert (result.analysed, result.up_to_date) == (0, 1)
    written = sorted(p.name for p in out.rglob("*") if p.is_file())
    assert written == [".lock", "manifest.json", "part-00000001.npy"] + ["part-00000001.parquet"] * 2
    with pytest.raises(DatasetError, match="other settings"):
        korvanel_tools.scan([folder], out, settings={"preset": "another"})
    with Dataset(out, default_settings(), korvanel_tools.__version__), pytest.raises(DatasetError, match="another"):
        korvanel_tools.scan([folder], out)


def test_command_usage_errors(tmp_path: Path) -> None:
    result = run_command("scan", tmp_path, "--out", tmp_path / "o", "--workers", "2", "--scheduler", "tcp://x:1")
    assert result.returncode == 2 and "not allowed with" in result.stderr
    result = run_command("scan", tmp_path, "--out", tmp_path / "o", "--task-seconds", "0")
    assert result.returncode == 2 and "must be a positive" in result.stderr


@pytest.mark.parametrize("storage", ["local", "slow"])
def test_planning_keeps_input_order_and_reads_each_header(
    tmp_path: Path, storage: str, monkeypatch: pytest.MonkeyPatch
) -> None:
    from korvanel_tools.corpus import tasks

    # Runs of three files: the first run is read here; on slow storage the rest go to threads.
    monkeypatch.setattr(tasks, "_HEADER_RUN", 3)
    monkeypatch.setattr(tasks, "_SLOW_HEADER_SECONDS", 1e9 if storage == "local" else 0.0)
    rng = np.random.default_rng(4)
    files = [str(write_wav(tmp_path / f"{n:02d}.wav", np.zeros(1600 * (n + 1), np.int16))) for n in range(8)]
    (tmp_path / "noise.wav").write_bytes(rng.bytes(64_000))  # no header: its duration is guessed from its size
    files.insert(4, str(tmp_path / "noise.wav"))
    files.append(str(tmp_path / "gone.wav"))
    skipped = files[6]
    planned = tasks.plan(files, lambda names, stats: [name != skipped for name in names])
    assert [p.file for p in planned] == [file for file in files if file != skipped]
    durations = {Path(p.file).name: p.duration_seconds for p in planned}
    assert [durations[f"{n:02d}.wav"] for n in (0, 1, 2, 3, 6, 7)] == [0.1, 0.2, 0.3, 0.4, 0.7, 0.8]
    assert durations["noise.wav"] == 2.0 and durations["gone.wav"] == 0.0


def truncate(path: Path) -> None:
    path.write_bytes(path.read_bytes()[: path.stat().st_size // 2])


def random_bytes(path: Path) -> None:
    path.write_bytes(np.random.default_rng(5).bytes(path.stat().st_size))


def one_byte_changed(path: Path) -> None:
    data = bytearray(path.read_bytes())
    data[len(data) // 2] ^= 0x20
    path.write_bytes(bytes(data))


DAMAGE = {
    "truncated": truncate,
    "random bytes": random_bytes,
    "one byte changed": one_byte_changed,
    "deleted": Path.unlink,
}


def test_results_fetched_a_few_files_at_a_time_commit_the_same_dataset(
    corpus: Path, client: Client, reference: dict[str, Any], tmp_path: Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    """Tasks that complete together are fetched in several gathers, each
    committed when due between them: no row lost, none twice."""
    monkeypatch.setattr(engine, "_GATHER_FILES", 2)
    reported: list[int] = []
    korvanel_tools.scan(
        [corpus],
        tmp_path,
        client,
        task_seconds=0.1,
        flush_files=3,
        progress=lambda progress: reported.append(progress.files_done),
    )
    assert dataset_rows(tmp_path) == reference
    assert reported == sorted(reported) and reported[-1] == 16


@pytest.fixture(scope="module")
def in_parts(corpus: Path, client: Client, tmp_path_factory: pytest.TempPathFactory) -> Path:
    """The corpus's dataset committed in several parts (a task per file, a part per four files): tasks
    that complete together are fetched one at a time, so that they cannot all come in one commit."""
    out = tmp_path_factory.mktemp("in-parts") / "out"
    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(engine, "_GATHER_FILES", 1)
        korvanel_tools.scan([corpus], out, client, task_seconds=0.1, flush_files=4)
    assert len(list((out / "files").glob("part-*.parquet"))) >= 2
    return out


@pytest.mark.parametrize("table", ["files", "segments"])
@pytest.mark.parametrize("damage", DAMAGE)
def test_a_damaged_part_is_named_and_exactly_its_files_analysed_again(
    in_parts: Path, client: Client, reference: dict[str, Any], tmp_path: Path, table: str, damage: str
) -> None:
    out = tmp_path / "out"
    shutil.copytree(in_parts, out)
    victim = sorted((out / table).glob("part-*.parquet"))[1]
    held = set(pq.read_table(out / "files" / victim.name, columns=["file"]).column("file").to_pylist())
    DAMAGE[damage](victim)
    lines: list[str] = []
    result = korvanel_tools.scan([Path(reference_corpus(reference))], out, client, notice=lines.append)
    assert len(lines) == 1 and victim.name in lines[0] and "damaged" in lines[0], lines
    assert result.damaged == tuple(lines)
    assert (result.analysed, result.up_to_date) == (len(held), 16 - len(held))
    assert dataset_rows(out) == reference
    again = korvanel_tools.scan([Path(reference_corpus(reference))], out, client)
    assert (again.analysed, again.damaged) == (0, ())


def reference_corpus(reference: dict[str, Any]) -> str:
    return os.path.commonpath(list(reference["files"]))


@pytest.mark.parametrize(
    "damaged",
    [("manifest.json",), ("manifest.json", "files"), ("manifest.json", "segments")],
    ids=["manifest", "manifest and a files part", "manifest and a segments part"],
)
def test_without_a_readable_manifest_every_part_is_read_in_full(
    in_parts: Path, reference: dict[str, Any], tmp_path: Path, damaged: tuple[str, ...]
) -> None:
    """Through the command: one line per damage, no traceback, and the dataset whole again."""
    out = tmp_path / "out"
    shutil.copytree(in_parts, out)
    random_bytes(out / "manifest.json")
    held: set[str] = set()
    for table in damaged[1:]:
        victim = sorted((out / table).glob("part-*.parquet"))[1]
        held = set(pq.read_table(out / "files" / victim.name, columns=["file"]).column("file").to_pylist())
        truncate(victim)
    result = run_command("scan", reference_corpus(reference), "--out", out, "--workers", "2")
    assert "Traceback" not in result.stderr
    damage_lines = [line for line in result.stderr.splitlines() if "damaged" in line]
    assert len(damage_lines) == len(damaged), result.stderr
    assert damage_lines[0].startswith(f"korvanel scan: {out / 'manifest.json'} is damaged")
    assert f"({len(held)} analysed now, {16 - len(held)} up to date), 2 failed;" in result.stdout
    assert dataset_rows(out) == reference
    assert json.loads((out / "manifest.json").read_text())["parts"]  # written anew


def test_a_pair_renamed_before_the_manifest_was_written_is_kept(
    in_parts: Path, client: Client, reference: dict[str, Any], tmp_path: Path
) -> None:
    """An interruption between a commit's renames and its manifest: the pair is read in full and kept
    (nothing analysed again); the same pair damaged is named and its files analysed again."""
    for damaged in (False, True):
        out = tmp_path / f"out-{damaged}"
        shutil.copytree(in_parts, out)
        manifest = json.loads((out / "manifest.json").read_text())
        last = max(manifest["parts"])
        del manifest["parts"][last]
        (out / "manifest.json").write_text(json.dumps(manifest))
        held = pq.read_table(out / "files" / last, columns=["file"]).column("file").to_pylist()
        if damaged:
            truncate(out / "segments" / last)
        lines: list[str] = []
        result = korvanel_tools.scan([reference_corpus(reference)], out, client, notice=lines.append)
        assert result.analysed == (len(held) if damaged else 0)
        assert len(lines) == damaged and all(last in line for line in lines)
        assert dataset_rows(out) == reference
        assert last in json.loads((out / "manifest.json").read_text())["parts"] or damaged


@pytest.mark.parametrize("damage", DAMAGE)
def test_a_damaged_committed_set_is_named_and_made_again_from_its_files_part(
    in_parts: Path, client: Client, reference: dict[str, Any], tmp_path: Path, damage: str
) -> None:
    """A resume learns what is done from each pair's committed set, not from its rows: one damaged is
    named in one line and made again from its files part (which its SHA-256 vouches for), and no file
    is analysed again, nor taken for done that is not."""
    out = tmp_path / "out"
    shutil.copytree(in_parts, out)
    victim = sorted((out / "committed").glob("part-*.npy"))[1]
    DAMAGE[damage](victim)
    lines: list[str] = []
    result = korvanel_tools.scan([reference_corpus(reference)], out, client, notice=lines.append)
    assert len(lines) == 1 and f"committed/{victim.name} is damaged" in lines[0], lines
    assert (result.analysed, result.up_to_date, result.damaged) == (0, 16, tuple(lines))
    assert dataset_rows(out) == reference
    again = korvanel_tools.scan([reference_corpus(reference)], out, client)
    assert (again.analysed, again.damaged) == (0, ())


def manifest_without_committed_sets(out: Path) -> None:
    """As a folder written before the committed sets were kept."""
    manifest = json.loads((out / "manifest.json").read_text())
    for pair in manifest["parts"].values():
        del pair["committed"]
    (out / "manifest.json").write_text(json.dumps(manifest))
    shutil.rmtree(out / "committed")


def manifest_with_other_rows(out: Path) -> None:
    """A manifest out of step with a committed set it lists (rows), though their bytes agree."""
    manifest = json.loads((out / "manifest.json").read_text())
    sorted(manifest["parts"].items())[1][1]["committed"]["rows"] += 1
    (out / "manifest.json").write_text(json.dumps(manifest))


@pytest.mark.parametrize(
    ("alter", "damage_lines"),
    [(manifest_without_committed_sets, 0), (manifest_with_other_rows, 1)],
    ids=["an earlier version's folder", "a manifest out of step"],
)
def test_committed_sets_missing_from_the_manifest_are_made_from_the_parts(
    in_parts: Path, client: Client, reference: dict[str, Any], tmp_path: Path, alter: Any, damage_lines: int
) -> None:
    """Made from the files parts, listed in the manifest, and read from then on; nothing analysed again."""
    out = tmp_path / "out"
    shutil.copytree(in_parts, out)
    alter(out)
    lines: list[str] = []
    result = korvanel_tools.scan([reference_corpus(reference)], out, client, notice=lines.append)
    assert (result.analysed, len(lines)) == (0, damage_lines), lines
    assert dataset_rows(out) == reference
    pairs = json.loads((out / "manifest.json").read_text())["parts"]
    assert sorted(path.name for path in (out / "committed").iterdir()) == [
        name.replace(".parquet", ".npy") for name in sorted(pairs)
    ]
    assert all("committed" in pair for pair in pairs.values())
    again = korvanel_tools.scan([reference_corpus(reference)], out, client, notice=lines.append)
    assert (again.analysed, len(lines)) == (0, damage_lines)


def test_pandas_reads_the_dataset_with_nullable_integers(reference: dict[str, Any], in_parts: Path) -> None:
    import pandas

    files = pandas.read_parquet(in_parts / "files")
    assert str(files["sample_rate"].dtype) == "Int64" and str(files["num_samples"].dtype) == "Int64"
    assert str(files["size"].dtype) == "int64"
    failed = files[files["status"] == "failed"]
    assert len(failed) == 2 and failed["sample_rate"].isna().all() and failed["num_samples"].isna().all()
    ok = files[files["status"] == "ok"].set_index("file")
    for file, row in ok.iterrows():
        assert row["num_samples"] == reference["files"][file]["num_samples"]
        assert row["sample_rate"] == 16000


@contextlib.contextmanager
def started_by_hand(
    folder: Path, workers: Sequence[Mapping[str, str]]
) -> Iterator[tuple[Path, subprocess.Popen[bytes]]]:
    """A cluster as a user starts one: `dask scheduler` and a `dask worker` of
    one thread per item of workers, each with that environment for
    scan_worker_preload. Yields the scheduler file and the scheduler's process."""
    scheduler_file = folder / "scheduler.json"
    quiet = {"stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL}
    scheduler = subprocess.Popen(
        [
            DASK,
            "scheduler",
            "--scheduler-file",
            scheduler_file,
            "--host",
            "127.0.0.1",
            "--port",
            "0",
            "--no-dashboard",
        ],
        **quiet,
    )
    processes = [scheduler]
    try:
        deadline = time.monotonic() + 60
        while not scheduler_file.exists():
            assert time.monotonic() < deadline and scheduler.poll() is None, "the scheduler did not start"
            time.sleep(0.05)
        for environment in workers:
            command = [
                DASK,
                "worker",
                "--scheduler-file",
                scheduler_file,
                "--nthreads",
                "1",
                "--no-dashboard",
                "--preload",
                PRELOAD,
            ]
            processes.append(subprocess.Popen(command, env={**os.environ, **environment}, **quiet))
        if workers:
            with Client(scheduler_file=str(scheduler_file), timeout=60) as client:
                client.wait_for_workers(len(workers), timeout=60)
        yield scheduler_file, scheduler
    finally:
        for process in reversed(processes):
            process.kill()
            process.wait(timeout=60)


@pytest.mark.parametrize(
    ("environment", "refusal"),
    [
        (
            {"KORVANEL_TEST_WORKER_VERSION": "0.0.1"},
            f"runs korvanel 0.0.1, this scan {korvanel_tools.__version__}",
        ),
        (
            {"KORVANEL_TEST_ENERGY_THRESHOLD": "6000"},
            "computes with other settings (energy_threshold 6000.0 where this scan records 5500.0)",
        ),
    ],
    ids=["another version", "other settings"],
)
def test_a_worker_that_computes_otherwise_is_refused(
    corpus: Path, tmp_path: Path, environment: Mapping[str, str], refusal: str
) -> None:
    """One worker like the client, one not: nothing is computed on the cluster, and the refusal names the worker."""
    out = tmp_path / "out"
    with started_by_hand(tmp_path, [{}, environment]) as (scheduler_file, _):
        with (
            Client(scheduler_file=str(scheduler_file)) as client,
            pytest.raises(EngineError, match="refusing the worker tcp://") as refused,
        ):
            korvanel_tools.scan([corpus], out, client)
        assert refusal in str(refused.value) and "\n" not in str(refused.value)
        assert pq.read_table(out / "files").num_rows == 0
        if "KORVANEL_TEST_WORKER_VERSION" in environment:  # the command's words: one line
            result = run_command("scan", corpus, "--out", out, "--scheduler-file", scheduler_file)
            assert result.returncode == 1 and result.stdout == ""
            assert result.stderr.startswith("korvanel scan: refusing the worker tcp://")
            assert refusal in result.stderr and result.stderr.count("\n") == 1


def test_a_scheduler_file_that_never_comes_is_awaited_for_a_limited_time(corpus: Path, tmp_path: Path) -> None:
    missing = tmp_path / "scheduler.json"
    process = subprocess.Popen(
        [
            COMMAND,
            "scan",
            corpus,
            "--out",
            tmp_path / "out",
            "--scheduler-file",
            missing,
            "--cluster-timeout",
            "4",
        ],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    started = time.monotonic()
    assert process.stderr is not None
    first = process.stderr.readline()
    assert process.poll() is None, "the wait was not said at once"
    assert first == f"korvanel scan: waiting up to 4 s for the scheduler file {missing}\n"
    stdout, rest = process.communicate(timeout=60)
    assert process.returncode == 1 and 4 <= time.monotonic() - started < 30
    assert (stdout, rest) == ("", f"korvanel scan: no scheduler file {missing} after 4 s\n")
    assert not (tmp_path / "out").exists()


def test_a_cluster_without_workers_and_a_lost_scheduler_end_in_one_line(
    corpus: Path, client: Client, reference: dict[str, Any], tmp_path: Path
) -> None:
    """A scheduler with no worker: the wait said at once, then the end after --cluster-timeout. A scheduler
    killed mid-scan: one line, no Dask traceback, and a resume completes the dataset."""
    out = tmp_path / "out"
    (tmp_path / "empty").mkdir()
    with started_by_hand(tmp_path / "empty", []) as (scheduler_file, _):
        result = run_command("scan", corpus, "--out", out, "--scheduler-file", scheduler_file, "--cluster-timeout", "3")
    lines = result.stderr.splitlines()
    assert result.returncode == 1 and len(lines) == 2, result.stderr
    assert lines[0].startswith("korvanel scan: waiting up to 3 s for a worker to join the cluster at tcp://")
    assert lines[1].startswith("korvanel scan: no worker joined the cluster at tcp://")
    (tmp_path / "slow").mkdir()
    slow = [{"KORVANEL_TEST_SLOW_SECONDS": "0.5"}]
    with started_by_hand(tmp_path / "slow", slow) as (scheduler_file, scheduler):
        command = [COMMAND, "scan", corpus, "--out", out, "--scheduler-file", scheduler_file, "--task-seconds", "1"]
        scan = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            deadline = time.monotonic() + 60
            while not (out / "manifest.json").exists():  # written as the dataset is opened, before any task
                assert time.monotonic() < deadline and scan.poll() is None, "the scan did not start"
                time.sleep(0.05)
            time.sleep(1.5)  # 16 files of 0.5 s at least, on one worker: the scan is going
            assert scan.poll() is None
            scheduler.kill()
            stdout, stderr = scan.communicate(timeout=120)
        finally:
            scan.kill()
            scan.wait()
    assert scan.returncode == 1 and stdout == ""
    assert stderr.startswith("korvanel scan: the cluster cancelled the work") and stderr.count("\n") == 1, stderr
    korvanel_tools.scan([corpus], out, client)
    assert dataset_rows(out) == reference


def test_tasks_hold_a_bounded_number_of_files_whatever_their_duration(tmp_path: Path) -> None:
    """Empty files weigh nothing: without a bound on the files, 2,500 of them would be one task."""
    from korvanel_tools.corpus import tasks

    for number in range(2500):
        (tmp_path / f"{number:04d}.wav").touch()
    planned = tasks.plan(sorted(str(path) for path in tmp_path.iterdir()), lambda names, stats: [True] * len(names))
    groups = tasks.group(planned, 7200.0)
    assert [len(task) for task in groups] == [tasks.MAX_TASK_FILES] * 2 + [500]
    assert [file for task in groups for file in task] == list(planned)


@settings(max_examples=200, deadline=None)
@given(
    names=st.lists(
        st.one_of(
            st.text(st.characters(blacklist_characters="\0", blacklist_categories=("Cs",)), min_size=1),
            st.binary(min_size=1).filter(lambda name: b"\0" not in name).map(os.fsdecode),
        ),
        min_size=1,
        max_size=5,
    )
)
def test_a_task_carries_each_name_as_given_and_the_path_the_client_means(names: list[str]) -> None:
    """Names of any text or bytes (not UTF-8, relative, absolute, with .. and //) go
    to the worker as given, with the path os.path.abspath gives on the client."""
    from korvanel_tools.corpus.tasks import MISSING, Planned, TaskFiles

    carried = cloudpickle.loads(cloudpickle.dumps(TaskFiles.of(Planned(name, MISSING, 0.0) for name in names)))
    assert carried.pairs() == [(name, os.path.abspath(name)) for name in names]


def test_a_folder_of_the_older_layout_is_refused_and_left_as_it_is(tmp_path: Path) -> None:
    """Parts without file_bytes and no manifest: refused by name, not taken for damage and removed."""
    import pyarrow as pa

    out = tmp_path / "out"
    metadata = {SETTINGS_KEY: json.dumps(default_settings(), sort_keys=True).encode()}
    for table, columns in (("files", {"file": ["a.wav"], "status": ["ok"]}), ("segments", {"file": ["a.wav"]})):
        (out / table).mkdir(parents=True)
        pq.write_table(pa.table(columns).replace_schema_metadata(metadata), out / table / "part-00000001.parquet")
    with pytest.raises(DatasetError, match="older layout"):
        Dataset(out, default_settings(), korvanel_tools.__version__)
    assert all((out / table / "part-00000001.parquet").exists() for table in ("files", "segments"))


def test_the_committed_set_finds_and_drops_every_file_whatever_its_key(tmp_path: Path) -> None:
    """Files are looked up by a 16-byte key held in a numpy bytes array, which
    drops trailing NULs from a single value: names whose keys end in NUL must
    be found as the others are. A file in two parts (an interrupted rewrite)
    keeps its newer row; a dropped one is gone after reopening."""
    from korvanel_tools.corpus.dataset import Batch, name_key
    from korvanel_tools.corpus.tasks import FileResult, FileStat

    names = [f"{n}.wav" for n in range(20_000)]
    ending_in_nul = [name for name in names if name_key(name.encode()).endswith(b"\0")][:4]
    files = ending_in_nul + ["plain.wav", "twice.wav"]
    out, settings, version = tmp_path / "out", default_settings(), korvanel_tools.__version__

    def commit(chosen: list[str], size: int) -> None:
        with Dataset(out, settings, version) as dataset:
            dataset.commit(Batch.of([FileResult(name, FileStat(size, 7), error="not audio") for name in chosen]))

    commit(files, 1)
    commit(["twice.wav", ending_in_nul[0]], 2)
    def held_as_entry_tells(dataset: Dataset) -> None:
        """held(), for runs of files at once, answers as entry() does one by one."""
        asked = [(name, FileStat(size, 7)) for name in [*files, "absent.wav"] for size in (1, 2)]
        held, failed = dataset.held([name for name, _ in asked], [stat for _, stat in asked])
        entries = [dataset.entry(name) for name, _ in asked]
        told = [entry is not None and entry.stat == stat for entry, (_, stat) in zip(entries, asked, strict=True)]
        assert held.tolist() == told and failed.tolist() == told  # every row of this folder failed

    with Dataset(out, settings, version) as dataset:
        stats = {name: entry.stat for name in files if (entry := dataset.entry(name)) is not None}
        assert stats == {name: FileStat(2 if name in ("twice.wav", ending_in_nul[0]) else 1, 7) for name in files}
        held_as_entry_tells(dataset)
        dataset.drop([ending_in_nul[1], "plain.wav"])
        held_as_entry_tells(dataset)
    with Dataset(out, settings, version) as dataset:
        assert [name for name in files if dataset.entry(name) is None] == [ending_in_nul[1], "plain.wav"]
        held_as_entry_tells(dataset)
    rows = pq.read_table(out / "files").column("file").to_pylist()
    assert sorted(rows) == sorted(set(files) - {ending_in_nul[1], "plain.wav"})


def test_the_listing_holds_the_files_that_expand_inputs_gives_in_its_order(tmp_path: Path) -> None:
    """The scan walks folders in the order of their sorted paths instead of sorting
    every path at the end: names on either side of a folder's name and its "/"
    ("ab.wav" < "ab/..." < "ab0.wav"), a file reached again by a hard link, a
    symbolic link and an argument overlapping another, are taken as expand_inputs
    takes them."""
    from korvanel_tools.corpus.listing import Listing
    from korvanel_tools.inputs import Found, expand_inputs, iter_inputs

    for name in ("ab.wav", "ab-c.wav", "ab0.wav", "ab/z.wav", "ab/a/b.wav", "ab.d/x.wav", "a b/y.wav", "é/w.wav"):
        (tmp_path / name).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / name).touch()
    os.link(tmp_path / "ab/z.wav", tmp_path / "ab/zz.wav")
    os.symlink(tmp_path / "ab0.wav", tmp_path / "ab1.wav")
    arguments = [str(tmp_path / "ab"), str(tmp_path), str(tmp_path / "missing"), str(tmp_path / "ab-c.wav")]
    listing, problems = Listing.of(iter_inputs(arguments))
    expanded = expand_inputs(arguments)
    assert list(listing) == [item.path for item in expanded if isinstance(item, Found)]
    assert [problem.path for problem in problems] == [str(tmp_path / "missing")]


@pytest.mark.parametrize(
    ("identities", "kept"),
    [
        ([(1, 5), (1, 6), (1, 5), (1, 7)], [0, 1, 3]),  # one device: a repeated inode is the same file
        ([(1, 5), (2, 5), (1, 5), (2, 6), (2, 5)], [0, 1, 3]),  # one inode number on two devices: two files
        ([(2, 9), (1, 9), (1, 9), (2, 9)], [0, 1]),  # the second device met first
    ],
)
def test_the_listing_takes_a_file_once_by_device_and_inode(identities: list[tuple[int, int]], kept: list[int]) -> None:
    from korvanel_tools.corpus.listing import Listing
    from korvanel_tools.inputs import Found

    names = [f"folder{number % 2}/{number}.wav" for number in range(len(identities))]
    listing, _ = Listing.of(Found(name, identity, 0) for name, identity in zip(names, identities, strict=True))
    assert list(listing) == [names[at] for at in kept]
