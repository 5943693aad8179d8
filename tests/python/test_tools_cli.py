"""The installed `korvanel` command, run as a subprocess on files the tests write."""

from __future__ import annotations

import csv
import importlib.util
import io
import json
import os
import shutil
import struct
import subprocess
import sys
import threading
import wave
from pathlib import Path

import numpy as np
import pytest
from conftest import COMMAND, EXAMPLE, ROOT

import korvanel_tools
from korvanel_tools.refine import presets


def has(module: str) -> bool:
    return importlib.util.find_spec(module) is not None


needs_plot = pytest.mark.skipif(
    not has("matplotlib"), reason='needs the plot extra: pip install "korvanel[plot]"'
)


def run(*args: str | Path, cwd: Path | None = None) -> subprocess.CompletedProcess[str]:
    return subprocess.run(
        [str(COMMAND), *map(str, args)], cwd=cwd, capture_output=True, text=True, timeout=300, check=False
    )


def example_pcm() -> np.ndarray:
    with wave.open(str(EXAMPLE), "rb") as wav:
        return np.frombuffer(wav.readframes(wav.getnframes()), "<i2").copy()


def write_wav(path: Path, samples: np.ndarray, rate: int) -> Path:
    """int16 samples as 16-bit PCM; float samples (-1..1) as 32-bit IEEE float."""
    frames = samples.reshape(samples.shape[0], -1)
    channels = frames.shape[1]
    if samples.dtype == np.int16:
        with wave.open(str(path), "wb") as wav:
            wav.setnchannels(channels)
            wav.setsampwidth(2)
            wav.setframerate(rate)
            wav.writeframes(frames.astype("<i2").tobytes())
        return path
    data = frames.astype("<f4").tobytes()
    fmt = struct.pack("<HHIIHH", 3, channels, rate, rate * 4 * channels, 4 * channels, 32)
    body = b"WAVEfmt " + struct.pack("<I", len(fmt)) + fmt + b"data" + struct.pack("<I", len(data)) + data
    path.write_bytes(b"RIFF" + struct.pack("<I", len(body)) + body)
    return path


def variant(rate: int, channels: int, encoding: str) -> np.ndarray:
    """The bundled speech at another rate (linear interpolation), channel count and encoding."""
    pcm = example_pcm().astype(np.float64)
    if rate != 16000:
        times = np.arange(pcm.size * rate // 16000) / rate
        pcm = np.interp(times, np.arange(pcm.size) / 16000, pcm)
    if channels == 2:  # a quieter right channel, so the mix differs from either side
        pcm = np.column_stack([pcm, pcm * 0.5])
    if encoding == "float":
        return (pcm / 32768.0).astype(np.float32)
    return np.round(pcm).astype(np.int16)


def json_records(stdout: str) -> list[dict[str, object]]:
    return [json.loads(line) for line in stdout.splitlines()]


def expected_record(path: Path) -> dict[str, object]:
    """What the JSON output must say, from the API's own result."""
    detection = korvanel_tools.detect_file(path)
    return {
        "file": str(path),
        "sample_rate": detection.sample_rate,
        "num_samples": detection.num_samples,
        "speech_found": detection.speech_found,
        "do_sad": list(detection.do_sad),
        "segments": [
            {
                "start": s.start,
                "end": s.end,
                "start_seconds": s.start_seconds,
                "end_seconds": s.end_seconds,
                "level": s.level,
            }
            for s in detection.segments
        ],
        "settings": presets.get("exact").to_dict(),
    }


WAV_CASES = [
    pytest.param(16000, 1, "int16", id="16k-mono-16bit"),
    pytest.param(16000, 2, "float", id="16k-stereo-float"),
    pytest.param(44100, 1, "float", id="44k-mono-float"),
    pytest.param(44100, 2, "int16", id="44k-stereo-16bit"),
]


@pytest.mark.parametrize(("rate", "channels", "encoding"), WAV_CASES)
def test_json_output_matches_the_api(tmp_path: Path, rate: int, channels: int, encoding: str) -> None:
    path = write_wav(tmp_path / "speech.wav", variant(rate, channels, encoding), rate)
    result = run("--format", "json", path)
    assert result.returncode == 0, result.stderr
    (record,) = json_records(result.stdout)
    assert record == expected_record(path)
    assert record["speech_found"] and record["sample_rate"] == rate
    segments = record["segments"]
    assert isinstance(segments, list) and len(segments) > 1
    for segment in segments:  # times on the file's own axis
        assert segment["start"] == pytest.approx(segment["start_seconds"] * rate, abs=1)


def test_16k_mono_gives_do_sad_of_the_raw_samples(tmp_path: Path) -> None:
    import korvanel

    pcm = example_pcm()
    (record,) = json_records(run("-f", "json", EXAMPLE).stdout)
    assert record["do_sad"] == korvanel.do_sad(pcm.tolist(), pcm.size)


def test_flac(tmp_path: Path) -> None:
    import soundfile

    path = tmp_path / "speech.flac"
    soundfile.write(path, example_pcm(), 16000, subtype="PCM_16")
    result = run("-f", "json", path)
    assert result.returncode == 0, result.stderr
    (record,) = json_records(result.stdout)
    assert record == expected_record(path)
    assert record["do_sad"] == expected_record(EXAMPLE)["do_sad"]


def test_csv_output_parsed_back(tmp_path: Path) -> None:
    result = run("--format", "csv", EXAMPLE)
    assert result.returncode == 0, result.stderr
    rows = list(csv.DictReader(io.StringIO(result.stdout)))
    segments = korvanel_tools.detect_file(EXAMPLE).segments
    assert len(rows) == len(segments)
    for number, (row, segment) in enumerate(zip(rows, segments, strict=True), start=1):
        assert row["file"] == str(EXAMPLE) and int(row["segment"]) == number
        assert (int(row["start"]), int(row["end"])) == (segment.start, segment.end)
        assert (float(row["start_seconds"]), float(row["end_seconds"])) == (
            segment.start_seconds,
            segment.end_seconds,
        )
        assert float(row["level"]) == segment.level


def test_labels_beside_each_input(tmp_path: Path) -> None:
    pcm = example_pcm()
    (tmp_path / "sub").mkdir()
    first = write_wav(tmp_path / "first.wav", pcm, 16000)
    second = write_wav(tmp_path / "sub" / "second.wav", pcm[: pcm.size // 2], 16000)
    result = run("--format", "labels", first, second)
    assert result.returncode == 0, result.stderr
    for path in (first, second):
        label_file = path.with_name(path.name + ".labels.txt")
        assert str(label_file) in result.stdout.splitlines()
        lines = [line.split("\t") for line in label_file.read_text().splitlines()]
        segments = korvanel_tools.detect_file(path).segments
        assert [(float(a), float(b), label) for a, b, label in lines] == [
            pytest.approx((s.start_seconds, s.end_seconds, "speech"), abs=1e-6) for s in segments
        ]
    assert not [p for p in tmp_path.rglob("*") if p.name.endswith(".tmp")]


def test_folder_with_two_jobs_and_bad_files(tmp_path: Path) -> None:
    pcm = example_pcm()
    folder = tmp_path / "batch"
    (folder / "nested").mkdir(parents=True)
    good = [
        write_wav(folder / "a.wav", pcm, 16000),
        write_wav(folder / "nested" / "b.wav", pcm[40000:], 16000),
        write_wav(folder / "c.wav", np.zeros(32000, np.int16), 16000),
    ]
    (folder / "d_text.wav").write_text("not audio at all\n")
    (folder / "e_cut.wav").write_bytes(EXAMPLE.read_bytes()[:30000])
    (folder / "notes.txt").write_text("ignored: not an audio file name\n")
    result = run("--jobs", "2", "-f", "json", folder, tmp_path / "missing.wav")
    assert result.returncode == 1
    everything = json_records(result.stdout)
    records = [record for record in everything if "error" not in record]
    failures = {str(record["file"]): record["error"] for record in everything if "error" in record}
    assert [record["file"] for record in records] == sorted(str(path) for path in good)
    assert sorted(failures) == [
        str(folder / "d_text.wav"),
        str(folder / "e_cut.wav"),
        str(tmp_path / "missing.wav"),
    ]
    assert failures[str(tmp_path / "missing.wav")] == "no such file or folder"
    assert records == [expected_record(Path(str(record["file"]))) for record in records]
    silent = next(record for record in records if record["file"] == str(folder / "c.wav"))
    assert silent["do_sad"] == [0] and silent["segments"] == []
    errors = sorted(result.stderr.splitlines())
    assert len(errors) == 3, result.stderr
    assert errors[0].startswith(f"korvanel: {folder / 'd_text.wav'}: ")
    assert errors[1].startswith(f"korvanel: {folder / 'e_cut.wav'}: truncated WAV file")
    assert errors[2] == f"korvanel: {tmp_path / 'missing.wav'}: no such file or folder"
    assert "Traceback" not in result.stderr


def test_glob_and_output_file(tmp_path: Path) -> None:
    write_wav(tmp_path / "one.wav", example_pcm(), 16000)
    write_wav(tmp_path / "two.wav", example_pcm()[:50000], 16000)
    report = tmp_path / "report.jsonl"
    result = run("-f", "json", "-o", report, "*.wav", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert result.stdout == ""
    assert [record["file"] for record in json_records(report.read_text())] == ["one.wav", "two.wav"]
    assert sorted(p.name for p in tmp_path.iterdir()) == ["one.wav", "report.jsonl", "two.wav"]


def test_table_is_the_default(tmp_path: Path) -> None:
    silent = write_wav(tmp_path / "silent.wav", np.zeros(20000, np.int16), 16000)
    result = run(EXAMPLE, silent)
    assert result.returncode == 0, result.stderr
    detection = korvanel_tools.detect_file(EXAMPLE)
    assert f"{EXAMPLE}: {len(detection.segments)} segments, speech 1.508 s to 12.728 s" in result.stdout
    assert f"{silent}: no speech (1.250 s at 16000 Hz)" in result.stdout
    rows = [line.split() for line in result.stdout.splitlines() if line.split()[0].isdigit()]
    assert [float(row[1]) for row in rows] == [round(s.start_seconds, 3) for s in detection.segments]


@needs_plot
def test_plot_is_a_png_of_the_expected_size(tmp_path: Path) -> None:
    from korvanel_tools.plot import DPI, FIGURE_SIZE

    target = tmp_path / "example.png"
    result = run("--plot", target, EXAMPLE)
    assert result.returncode == 0, result.stderr
    header = target.read_bytes()[:24]
    assert header[:8] == b"\x89PNG\r\n\x1a\n" and header[12:16] == b"IHDR"
    assert struct.unpack(">II", header[16:24]) == (FIGURE_SIZE[0] * DPI, FIGURE_SIZE[1] * DPI)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["example.png"]


@pytest.mark.parametrize(
    ("args", "status", "stream", "text"),
    [
        (["--version"], 0, "stdout", f"korvanel {korvanel_tools.__version__}"),
        (["--help"], 0, "stdout", "--jobs N"),
        ([], 2, "stderr", "the following arguments are required: PATH"),
        (["--jobs", "0", "x.wav"], 2, "stderr", "must be at least 1"),
        (["--format", "xml", "x.wav"], 2, "stderr", "invalid choice: 'xml'"),
        (["--plot", "p.png", "a.wav", "b.wav"], 2, "stderr", "--plot draws one file, but 2 inputs"),
    ],
    ids=["version", "help", "no-input", "zero-jobs", "bad-format", "plot-two-files"],
)
def test_usage(args: list[str], status: int, stream: str, text: str) -> None:
    result = run(*args)
    assert result.returncode == status
    assert text in getattr(result, stream)


def test_python_dash_m_with_workers(tmp_path: Path) -> None:
    copy = write_wav(tmp_path / "copy.wav", example_pcm(), 16000)
    result = subprocess.run(
        [sys.executable, "-m", "korvanel_tools", "-j", "2", "-f", "json", EXAMPLE, EXAMPLE.parent, copy],
        capture_output=True,
        text=True,
        timeout=300,
        check=False,
    )
    assert result.returncode == 0, result.stderr
    records = json_records(result.stdout)
    assert [r["file"] for r in records] == [str(EXAMPLE), str(copy)]  # the folder repeats the example
    assert records[0]["do_sad"] == records[1]["do_sad"]


@pytest.mark.parametrize("terminal", [True, False], ids=["terminal", "pipe"])
def test_progress_bar_only_on_a_terminal(tmp_path: Path, terminal: bool) -> None:
    import pty

    inputs = [write_wav(tmp_path / f"{n}.wav", example_pcm()[:20000], 16000) for n in range(3)]
    leader, follower = pty.openpty() if terminal else os.pipe()
    with os.fdopen(leader, "rb") as reader:
        process = subprocess.run(
            [str(COMMAND), "-j", "2", *map(str, inputs)],
            stdout=subprocess.DEVNULL,
            stderr=follower,
            check=False,
        )
        os.close(follower)
        shown = reader.read1(4096).decode() if terminal else reader.read().decode()
    assert process.returncode == 0
    assert ("3/3 files" in shown) == terminal
    assert terminal or shown == ""


def test_readme_main_job_command() -> None:
    """scripts/run-example.sh, on the environment these tests run in."""
    env = dict(os.environ, KORVANEL_VENV=sys.prefix)
    result = subprocess.run(
        [str(ROOT / "scripts" / "run-example.sh")],
        env=env,
        capture_output=True,
        text=True,
        timeout=300,
        check=False,
    )
    assert result.returncode == 0, result.stderr
    assert f"{EXAMPLE}: 4 segments, speech 1.508 s to 12.728 s, mean level 1909966" in result.stdout


@pytest.mark.parametrize("kind", ["fifo", "descriptor"])
def test_streams_among_files_with_workers(tmp_path: Path, kind: str) -> None:
    """A FIFO or a <(...)-style /dev/fd/N beside regular files, with workers:
    each stream is read once, in order, as its own input."""
    files = [shutil.copy(EXAMPLE, tmp_path / f"{name}.wav") for name in ("a", "b")]
    data = EXAMPLE.read_bytes()
    keep: tuple[int, ...] = ()
    if kind == "fifo":
        stream = str(tmp_path / "live.wav")
        os.mkfifo(stream)
        writer = threading.Thread(target=lambda: Path(stream).write_bytes(data))
    else:
        read_end, write_end = os.pipe()
        stream, keep = f"/dev/fd/{read_end}", (read_end,)

        def write_and_close() -> None:
            with os.fdopen(write_end, "wb") as pipe:
                pipe.write(data)

        writer = threading.Thread(target=write_and_close)
    writer.start()
    try:
        result = subprocess.run(
            [str(COMMAND), "-j", "2", "-f", "json", files[0], stream, files[1]],
            capture_output=True,
            text=True,
            timeout=300,
            check=False,
            pass_fds=keep,
        )
    finally:
        for descriptor in keep:
            os.close(descriptor)
        writer.join(timeout=60)
    assert result.returncode == 0, result.stderr
    records = json_records(result.stdout)
    assert [record["file"] for record in records] == [str(files[0]), stream, str(files[1])]
    assert all(record["do_sad"] == records[0]["do_sad"] for record in records)


def test_progress_within_a_long_file(tmp_path: Path) -> None:
    """One long file read in blocks: the bar moves before the file is done."""
    import pty

    path = write_wav(tmp_path / "long.wav", np.resize(example_pcm(), 10 * 60 * 16000), 16000)
    leader, follower = pty.openpty()
    with os.fdopen(leader, "rb") as reader:
        process = subprocess.Popen([str(COMMAND), str(path)], stdout=subprocess.DEVNULL, stderr=follower)
        os.close(follower)
        shown = b""
        while process.poll() is None or not shown.endswith(b"\n"):
            try:
                chunk = reader.read1(4096)
            except OSError:  # the terminal closed with the command
                break
            if not chunk:
                break
            shown += chunk
        process.wait(timeout=300)
    assert process.returncode == 0
    assert b"0/1 files (" in shown and b"% of the next)" in shown
    assert b"1/1 files" in shown


@pytest.mark.parametrize(
    ("sizes", "per_task", "expected"),
    [
        # Long files go one per task, however many fit the file count.
        ([3_000_000] * 4, 16, [[3_000_000]] * 4),
        # Short files fill a task up to the file count...
        ([10_000] * 5, 2, [[10_000] * 2, [10_000] * 2, [10_000]]),
        # ...or up to about a megabyte of audio, whichever comes first.
        ([400_000] * 5, 16, [[400_000] * 2, [400_000] * 2, [400_000]]),
        # A long file among short ones ends the batch before it and stands alone.
        ([10_000, 10_000, 5_000_000, 10_000], 16, [[10_000, 10_000], [5_000_000], [10_000]]),
    ],
    ids=["long", "count", "bytes", "mixed"],
)
def test_worker_tasks_never_bundle_long_files(
    sizes: list[int], per_task: int, expected: list[list[int]]
) -> None:
    from korvanel_tools.batching import tasks_of

    groups = list(tasks_of(sizes, float, max_size=1024 * 1024, max_items=per_task))
    assert groups == expected


@pytest.mark.parametrize(
    ("followed_by", "expected"),
    [
        # The last of the files: the tasks shrink to single files, so that
        # neither of two workers is left with a whole task while the other waits.
        (0, [5, 4, 3, 2, 2, 1, 1, 1, 1]),
        # Many more files to come after these (past a refused file): full tasks.
        (100, [10, 10]),
    ],
    ids=["last", "more-to-come"],
)
def test_worker_tasks_shrink_toward_the_end(followed_by: int, expected: list[int]) -> None:
    from korvanel_tools.batching import tasks_of

    groups = list(
        tasks_of(
            list(range(20)),
            lambda _: 10_000.0,
            max_size=1024 * 1024,
            max_items=10,
            spread_over=2,
            followed_by=followed_by,
        )
    )
    assert [len(group) for group in groups] == expected
    assert [item for group in groups for item in group] == list(range(20))
