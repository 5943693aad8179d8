"""The rules every subcommand shares: how signals end a run, how a failure is
worded, which option values are usage errors, what the writers promise."""

from __future__ import annotations

import json
import os
import shutil
import signal
import subprocess
import sys
import time
from collections.abc import Callable
from pathlib import Path

import numpy as np
import pytest
import soundfile

import korvanel_tools
from conftest import COMMAND, EXAMPLE

SUBCOMMANDS = {
    "files": lambda folder, audio: [audio],
    "split": lambda folder, audio: ["split", folder / "pieces", audio],
    "trim": lambda folder, audio: ["trim", "-o", folder / "out.wav", audio],
    "scan": lambda folder, audio: ["scan", "--workers", "1", "--out", folder / "dataset", audio],
}


def run(*args: str | Path, timeout: float = 180) -> subprocess.CompletedProcess[str]:
    return subprocess.run(
        [str(COMMAND), *map(str, args)], capture_output=True, text=True, timeout=timeout, check=False
    )


@pytest.fixture(scope="module")
def long_recording(tmp_path_factory: pytest.TempPathFactory) -> Path:
    """Half an hour of the example, long enough to be still in work when a signal comes."""
    samples, rate = soundfile.read(EXAMPLE, dtype="int16")
    path = tmp_path_factory.mktemp("long") / "long.wav"
    soundfile.write(path, np.tile(samples, 1800 * rate // samples.size + 1), rate)
    return path


def handles(pid: int, number: int) -> bool:
    """Whether the process has a handler of its own for the signal (it is past its start-up)."""
    try:
        status = Path(f"/proc/{pid}/status").read_text()
    except FileNotFoundError:
        return False
    caught = int(next(line.split()[1] for line in status.splitlines() if line.startswith("SigCgt:")), 16)
    return bool(caught >> (number - 1) & 1)


@pytest.mark.parametrize("number", [signal.SIGINT, signal.SIGTERM, signal.SIGHUP], ids=lambda n: n.name)
@pytest.mark.parametrize("command", SUBCOMMANDS)
def test_every_subcommand_ends_on_a_signal_with_128_plus_its_number(
    tmp_path: Path, long_recording: Path, command: str, number: signal.Signals
) -> None:
    arguments = [str(COMMAND), *map(str, SUBCOMMANDS[command](tmp_path, long_recording))]
    process = subprocess.Popen(arguments, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    deadline = time.monotonic() + 60
    while not handles(process.pid, signal.SIGHUP) and time.monotonic() < deadline:
        time.sleep(0.01)
    time.sleep(0.2)  # into the work
    process.send_signal(number)
    _, err = process.communicate(timeout=120)
    assert process.returncode == 128 + number, err
    assert "Traceback" not in err
    said = "interrupted" if number == signal.SIGINT else f"stopped by {number.name}"
    assert said in err or "interrupted; what was done is in" in err, err
    leftovers = [path for path in tmp_path.rglob(".*") if path.name.endswith(".tmp")]
    assert leftovers == []
    assert not (tmp_path / "out.wav").exists()


def not_audio(folder: Path) -> Path:
    path = folder / "notes.wav"
    path.write_bytes(b"these are not samples" * 100)
    return path


def gone(folder: Path) -> Path:
    path = folder / "gone.wav"
    path.symlink_to(folder / "nowhere.wav")
    return path


@pytest.mark.parametrize("make", [not_audio, gone])
def test_a_failed_file_is_worded_the_same_by_every_subcommand(
    tmp_path: Path, make: Callable[[Path], Path]
) -> None:
    bad = make(tmp_path)
    reasons = {}
    for command, arguments in SUBCOMMANDS.items():
        result = run(*arguments(tmp_path, bad))
        assert result.returncode == 1, (command, result.stderr)
        line = next(line for line in result.stderr.splitlines() if str(bad) in line)
        reasons[command] = line.split(f"{bad}: ", 1)[1]
    assert len(set(reasons.values())) == 1, reasons


@pytest.mark.parametrize(
    ("option", "value"),
    [("--merge-gap", "1e308"), ("--pad-end", "-1"), ("--max-segment", "inf"), ("--score-threshold", "nan")],
)
@pytest.mark.parametrize("command", ["files", "split", "trim", "scan"])
def test_out_of_range_settings_are_usage_errors(
    tmp_path: Path, command: str, option: str, value: str
) -> None:
    result = run(*SUBCOMMANDS[command](tmp_path, EXAMPLE), option, value)
    assert result.returncode == 2, result.stderr
    assert option in result.stderr and "Traceback" not in result.stderr


def test_scan_takes_the_main_commands_preset_and_records_it(tmp_path: Path) -> None:
    import pyarrow.parquet as pq

    result = run("scan", "--workers", "1", "--out", tmp_path / "out", EXAMPLE, "--preset", "recommended")
    assert result.returncode == 0, result.stderr
    files = pq.read_table(tmp_path / "out" / "files")
    settings = json.loads(files.schema.metadata[b"korvanel.settings"])
    assert settings["preset"] == "recommended"
    main = json.loads(run("-f", "json", "--preset", "recommended", EXAMPLE).stdout)
    segments = pq.read_table(tmp_path / "out" / "segments").to_pydict()
    assert segments["start"] == [segment["start"] for segment in main["segments"]]


def test_scan_keeps_every_file_whose_name_is_not_utf8(tmp_path: Path) -> None:
    import pyarrow.parquet as pq

    corpus = tmp_path / "corpus"
    corpus.mkdir()
    odd = os.fsdecode(bytes(corpus) + b"/caf\xe9.wav")
    Path(odd).write_bytes(EXAMPLE.read_bytes())
    (corpus / "plain.wav").write_bytes(EXAMPLE.read_bytes())
    result = run("scan", "--workers", "1", "--out", tmp_path / "out", corpus)
    assert result.returncode == 0, result.stderr
    files = pq.read_table(tmp_path / "out" / "files").to_pydict()
    assert sorted(files["file_bytes"]) == sorted([os.fsencode(odd), bytes(corpus / "plain.wav")])
    assert str(corpus / "caf\\xe9.wav") in files["file"]
    again = run("scan", "--workers", "1", "--out", tmp_path / "out", corpus)
    assert "0 analysed now, 2 up to date" in again.stdout, again.stderr


def test_help_names_every_subcommand_and_the_candidate_range() -> None:
    text = run("--help").stdout
    for name in ("korvanel split", "korvanel trim", "korvanel scan"):
        assert name in text
    assert "candidates 75 to 550 Hz" in " ".join(text.split())


# What every writer promises.


@pytest.fixture
def small_disk(tmp_path: Path):  # type: ignore[no-untyped-def]
    """A file system of 300 KiB: room for a short recording's speech, not a long one's."""
    mount = tmp_path / "small"
    mount.mkdir()
    made = subprocess.run(
        ["mount", "-t", "tmpfs", "-o", "size=300k", "tmpfs", str(mount)], capture_output=True
    )
    if made.returncode != 0:
        pytest.skip(f"cannot mount a small file system here: {made.stderr.decode().strip()}")
    try:
        yield mount
    finally:
        subprocess.run(["umount", "-l", str(mount)], check=False)


def cut(tmp_path: Path, name: str, seconds: float) -> Path:
    samples, rate = soundfile.read(EXAMPLE, dtype="int16")
    path = tmp_path / name
    soundfile.write(path, np.tile(samples, 3)[: int(seconds * rate)], rate)
    return path


def temporaries(folder: Path) -> list[Path]:
    return [path for path in folder.rglob(".*") if path.is_file()]


def test_a_full_disk_costs_one_input_one_line_and_nothing_half_written(
    tmp_path: Path, small_disk: Path
) -> None:
    long, short = cut(tmp_path, "long.wav", 30.0), cut(tmp_path, "short.wav", 3.0)
    result = run("split", small_disk / "pieces", long, short)
    assert result.returncode == 1 and "Traceback" not in result.stderr
    assert result.stderr.splitlines() == [f"korvanel split: {long}: no space left on device"]
    written = sorted((small_disk / "pieces").iterdir())
    assert written and all(path.name.startswith("short.") for path in written)
    assert result.stdout.splitlines() == [str(path) for path in written]
    assert temporaries(small_disk) == []

    good = small_disk / "speech.wav"
    assert run("trim", "-o", good, short).returncode == 0
    before = good.read_bytes()
    result = run("trim", "-o", good, "--overwrite", long)
    assert result.returncode == 1 and "Traceback" not in result.stderr and "cffi" not in result.stderr
    assert result.stderr.splitlines() == [f"korvanel trim: {long}: no space left on device"]
    assert good.read_bytes() == before and temporaries(small_disk) == []


def test_trim_never_replaces_a_file_it_was_not_told_to(tmp_path: Path) -> None:
    theirs = tmp_path / "theirs.wav"
    theirs.write_bytes(b"someone's data")
    result = run("trim", "-o", theirs, EXAMPLE)
    assert result.returncode == 1 and "exists; left alone" in result.stderr
    assert theirs.read_bytes() == b"someone's data"
    assert run("trim", "-o", theirs, "--overwrite", EXAMPLE).returncode == 0
    assert soundfile.info(theirs).frames > 0


@pytest.mark.parametrize(("subtype", "channels"), [("PCM_24", 1), ("PCM_16", 2)])
def test_an_extensible_wav_is_trimmed_and_split_under_wav(
    tmp_path: Path, subtype: str, channels: int
) -> None:
    samples, rate = soundfile.read(EXAMPLE, dtype="int32")
    source = tmp_path / "take.wav"
    soundfile.write(source, np.column_stack([samples] * channels), rate, subtype=subtype, format="WAVEX")
    assert soundfile.info(source).format == "WAVEX"
    for arguments in (["trim", source], ["trim", "-o", tmp_path / "out.wav", source]):
        result = run(*arguments)
        assert result.returncode == 0, result.stderr
    trimmed, _ = soundfile.read(tmp_path / "take.speech.wav", dtype="int32", always_2d=True)
    assert trimmed.shape[1] == channels
    assert np.array_equal(trimmed, soundfile.read(tmp_path / "out.wav", dtype="int32", always_2d=True)[0])


def test_lists_of_written_files_escape_control_characters(tmp_path: Path) -> None:
    name = tmp_path / "a\x1b[31m\nb.wav"
    name.write_bytes(EXAMPLE.read_bytes())
    escaped = str(tmp_path / "a\\x1b[31m\\nb")
    for arguments in (
        ["trim", name],
        ["split", tmp_path / "pieces", name],
        ["-f", "labels", name],
        ["-f", "srt", name],
    ):
        result = run(*arguments)
        assert result.returncode == 0, result.stderr
        assert "\x1b" not in result.stdout
        lines = result.stdout.splitlines()
        assert lines and all(escaped in line or "pieces" in line for line in lines), lines
        assert all("\\x1b[31m\\nb" in line for line in lines)


def test_kaldi_segments_are_sorted_by_utterance_id(tmp_path: Path) -> None:
    inputs = [shutil.copy(EXAMPLE, tmp_path / f"{name}.wav") for name in ("zeta", "alpha", "mid")]
    lines = run("-f", "kaldi", *inputs).stdout.splitlines()
    assert lines == sorted(lines) and {line.split()[1] for line in lines} == {"zeta", "alpha", "mid"}


def test_the_summary_span_is_the_segments_span_with_any_preset() -> None:
    for preset in ("exact", "recommended"):
        report = json.loads(run("-f", "json", "--preset", preset, EXAMPLE).stdout)
        table = run("--preset", preset, EXAMPLE).stdout.splitlines()[0]
        first, last = report["segments"][0], report["segments"][-1]
        assert f"speech {first['start_seconds']:.3f} s to {last['end_seconds']:.3f} s" in table


def run_with_stdin(data: bytes, *args: str | Path) -> subprocess.CompletedProcess[bytes]:
    return subprocess.run(
        [str(COMMAND), *map(str, args)], input=data, capture_output=True, timeout=120, check=False
    )


def test_standard_input_holding_a_whole_file_takes_every_format_and_the_plot(tmp_path: Path) -> None:
    pytest.importorskip("matplotlib")
    data = EXAMPLE.read_bytes()
    plotted = run_with_stdin(data, "--plot", tmp_path / "p.png", "-")
    assert plotted.returncode == 0, plotted.stderr
    assert (tmp_path / "p.png").read_bytes()[:4] == b"\x89PNG"
    textgrid = run_with_stdin(data, "-f", "textgrid", "-")
    assert textgrid.returncode == 0, textgrid.stderr
    from praatio import textgrid as praat

    (tmp_path / "stdin.TextGrid").write_bytes(textgrid.stdout)
    tiers = praat.openTextgrid(str(tmp_path / "stdin.TextGrid"), includeEmptyIntervals=False)
    expected = korvanel_tools.detect_file(EXAMPLE).segments
    assert len(tiers.getTier("speech").entries) == len(expected)


def test_an_mp3_on_standard_input_leaves_the_report_clean(tmp_path: Path) -> None:
    noise = np.random.default_rng(1).standard_normal((44100 * 10, 2)) * 0.1
    soundfile.write(tmp_path / "noise.mp3", noise.astype(np.float32), 44100, format="MP3")
    result = run_with_stdin((tmp_path / "noise.mp3").read_bytes(), "-f", "json", "-")
    assert result.returncode == 0, result.stderr
    (line,) = result.stdout.decode().splitlines()
    assert json.loads(line)["num_samples"] == 441000
    assert result.stderr == b""


@pytest.mark.parametrize(
    ("arguments", "message"),
    [
        (["trim", "-o", "{tmp}"], "-o {tmp} is a folder"),
        (["trim", "-o", "{tmp}/missing/x.wav"], "-o {tmp}/missing/x.wav: no folder {tmp}/missing"),
        (["split", "{tmp}/out", ""], "an empty PATH names nothing"),
        (["split", "", "{example}"], "an empty name names nothing"),
    ],
    ids=["trim-to-folder", "trim-to-missing-folder", "split-empty-input", "split-empty-folder"],
)
def test_outputs_are_checked_before_anything_is_analysed(
    tmp_path: Path, arguments: list[str], message: str
) -> None:
    filled = [part.format(tmp=tmp_path, example=EXAMPLE) for part in arguments]
    result = run(*filled, *([] if "split" in arguments and "" in arguments[1:] else [EXAMPLE]))
    assert result.returncode == 2, result.stderr
    assert message.format(tmp=tmp_path) in result.stderr
    assert ".tmp" not in result.stderr and "probe" not in result.stderr


def test_a_cut_off_mp3_is_called_damaged(tmp_path: Path) -> None:
    tone = np.sin(np.arange(16000) / 5.0) * 0.3
    soundfile.write(tmp_path / "full.mp3", tone.astype(np.float32), 16000, format="MP3")
    (tmp_path / "cut.mp3").write_bytes((tmp_path / "full.mp3").read_bytes()[:300])
    result = run(tmp_path / "cut.mp3")
    assert result.returncode == 1
    assert "not a readable audio file (damaged or cut short)" in result.stderr and "pipe" not in result.stderr


@pytest.mark.parametrize(
    ("call", "message"),
    [
        (lambda: korvanel_tools.detect(np.zeros(100, np.int16), 16000, config="x"), "config must be"),
        (lambda: korvanel_tools.Stream(config=3), "config must be"),  # type: ignore[arg-type]
        (lambda: korvanel_tools.detect(np.zeros(100, np.int16), "16000"), "sample_rate must be a whole"),
        (lambda: korvanel_tools.Stream("16000"), "sample_rate must be a whole"),  # type: ignore[arg-type]
        (lambda: korvanel_tools.detect(np.zeros(100, np.int16), 16000, preset=3), "preset must be"),
    ],
    ids=["detect-config", "stream-config", "detect-rate", "stream-rate", "detect-preset"],
)
def test_wrong_argument_types_are_named(call: Callable[[], object], message: str) -> None:
    with pytest.raises(TypeError, match=message):
        call()


HIDE_THE_CLUSTER_EXTRA = (
    "import importlib.util, sys\n"
    "BLOCKED = ('distributed', 'dask', 'pyarrow')\n"
    "real = importlib.util.find_spec\n"
    "importlib.util.find_spec = lambda name, *rest: None if name.split('.')[0] in BLOCKED else real(name, *rest)\n"
    "class Block:\n"
    "    @staticmethod\n"
    "    def find_spec(name, path=None, target=None):\n"
    "        if name.split('.')[0] in BLOCKED:\n"
    "            raise ModuleNotFoundError(name)\n"
    "sys.meta_path.insert(0, Block)\n"
)
EVERY_PUBLIC_NAME = (
    "import inspect, pydoc, korvanel_tools\n"
    "assert set(korvanel_tools.__all__) <= dict(inspect.getmembers(korvanel_tools)).keys()\n"
    "pydoc.render_doc(korvanel_tools)\n"
    "try:\n"
    "    korvanel_tools.scan(['missing'], 'out', workers=1)\n"
    "except korvanel_tools.MissingExtraError as error:\n"
    "    print(error)\n"
    "except Exception as error:\n"
    "    print(type(error).__name__)\n"
)


@pytest.mark.parametrize("extra", ["installed", "missing"])
def test_every_public_name_resolves_and_scan_names_a_missing_extra(tmp_path: Path, extra: str) -> None:
    probe = (HIDE_THE_CLUSTER_EXTRA if extra == "missing" else "") + EVERY_PUBLIC_NAME
    result = subprocess.run(
        [sys.executable, "-c", probe], cwd=tmp_path, capture_output=True, text=True, check=False, timeout=120
    )
    assert result.returncode == 0, result.stderr
    assert ('pip install "korvanel[cluster]"' in result.stdout) == (extra == "missing"), result.stdout
