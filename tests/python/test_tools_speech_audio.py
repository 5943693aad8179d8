"""`korvanel split` and `korvanel trim` on real files, run as subprocesses."""

from __future__ import annotations

import json
import os
import re
import shutil
import subprocess
import wave
from pathlib import Path

import numpy as np
import pytest
import soundfile
from conftest import COMMAND, EXAMPLE

SHAPING = ["--max-segment", "2", "--pad-start", "0.05", "--pad-end", "0.1", "--merge-gap", "0.3"]
DTYPES = {"PCM_16": "int16", "PCM_24": "int32", "FLOAT": "float32", "DOUBLE": "float64"}


def run(*args: str | Path) -> subprocess.CompletedProcess[str]:
    return subprocess.run(
        [str(COMMAND), *map(str, args)], capture_output=True, text=True, timeout=300, check=False
    )


def example_pcm() -> np.ndarray:
    with wave.open(str(EXAMPLE), "rb") as wav:
        return np.frombuffer(wav.readframes(wav.getnframes()), "<i2").astype(np.float64)


def write_variant(path: Path, rate: int, channels: int, container: str, subtype: str) -> Path:
    """The bundled speech at another rate (linear interpolation) and channel count."""
    pcm = example_pcm()
    if rate != 16000:
        times = np.arange(pcm.size * rate // 16000) / rate
        pcm = np.interp(times, np.arange(pcm.size) / 16000, pcm)
    if channels == 2:
        pcm = np.column_stack([pcm, -0.5 * pcm])
    soundfile.write(str(path), pcm / 32768.0, rate, subtype=subtype, format=container)
    return path


def reported_segments(path: Path, *shaping: str) -> list[dict[str, float]]:
    result = run("-f", "json", "-j", "1", *shaping, path)
    assert result.returncode == 0, result.stderr
    segments: list[dict[str, float]] = json.loads(result.stdout)["segments"]
    return segments


def read(path: Path, subtype: str) -> tuple[np.ndarray, soundfile._SoundFileInfo]:
    data, _ = soundfile.read(str(path), dtype=DTYPES[subtype], always_2d=True)
    return data, soundfile.info(str(path))


KINDS = [
    ("wav16-mono-16k", 16000, 1, "WAV", "PCM_16", ".wav"),
    ("wav24-stereo-44k", 44100, 2, "WAV", "PCM_24", ".wav"),
    ("wavfloat-mono-22k", 22050, 1, "WAV", "FLOAT", ".wav"),
    ("wavdouble-stereo-8k", 8000, 2, "WAV", "DOUBLE", ".wav"),
    ("flac24-mono-48k", 48000, 1, "FLAC", "PCM_24", ".flac"),
    ("aiff16-stereo-16k", 16000, 2, "AIFF", "PCM_16", ".aiff"),
]


@pytest.mark.parametrize(
    ("rate", "channels", "container", "subtype", "suffix"), [k[1:] for k in KINDS], ids=[k[0] for k in KINDS]
)
def test_pieces_and_trimmed_file_hold_exactly_the_segments_samples(
    tmp_path: Path, rate: int, channels: int, container: str, subtype: str, suffix: str
) -> None:
    source = write_variant(tmp_path / f"talk{suffix}", rate, channels, container, subtype)
    samples, info = read(source, subtype)
    segments = reported_segments(source, *SHAPING)
    assert len(segments) >= 3
    expected = np.concatenate([samples[int(s["start"]) : int(s["end"])] for s in segments])

    result = run("split", tmp_path / "pieces", source, *SHAPING)
    assert result.returncode == 0, result.stderr
    pieces = [Path(line) for line in result.stdout.splitlines()]
    assert [p.name for p in pieces] == [
        f"talk.{n:04d}_{s['start_seconds']:.3f}-{s['end_seconds']:.3f}{suffix}"
        for n, s in enumerate(segments, start=1)
    ]
    assert sorted(p.name for p in (tmp_path / "pieces").iterdir()) == sorted(p.name for p in pieces)
    read_back = [read(piece, subtype) for piece in pieces]
    for data, piece_info in read_back:
        assert (piece_info.format, piece_info.subtype, piece_info.samplerate, piece_info.channels) == (
            info.format,
            info.subtype,
            info.samplerate,
            info.channels,
        )
        assert data.shape[0] <= 2 * rate
    assert np.array_equal(np.concatenate([data for data, _ in read_back]), expected)

    result = run("trim", source, *SHAPING)
    assert result.returncode == 0, result.stderr
    trimmed = tmp_path / f"talk.speech{suffix}"
    assert result.stdout == f"{trimmed}\n"
    data, trimmed_info = read(trimmed, subtype)
    assert (trimmed_info.format, trimmed_info.subtype, trimmed_info.samplerate) == (
        info.format,
        info.subtype,
        info.samplerate,
    )
    assert np.array_equal(data, expected)
    assert np.array_equal(read(source, subtype)[0], samples)  # the input is untouched


def test_trim_output_option_and_no_speech(tmp_path: Path) -> None:
    out = tmp_path / "out" / "speech only.wav"
    out.parent.mkdir()
    result = run("trim", EXAMPLE, "-o", out)
    assert result.returncode == 0, result.stderr
    assert out.exists() and result.stdout == f"{out}\n"
    silent = tmp_path / "silent.wav"
    soundfile.write(str(silent), np.zeros(32000, np.int16), 16000, subtype="PCM_16")
    result = run("trim", silent)
    assert result.returncode == 0 and result.stdout == ""
    assert "no speech; nothing written" in result.stderr
    assert sorted(p.name for p in tmp_path.iterdir()) == ["out", "silent.wav"]
    result = run("trim", EXAMPLE, silent, "-o", out)
    assert result.returncode == 2 and "--output names one file" in result.stderr
    result = run("trim", EXAMPLE, "-o", tmp_path / "speech.flac")
    assert (
        result.returncode == 1
        and "would be WAV like its input, not the FLAC its suffix names" in result.stderr
    )
    assert not (tmp_path / "speech.flac").exists()


@pytest.mark.parametrize(
    "options",
    [
        ["--preset", "recommended"],
        ["--preset", "recommended", "--pad-end", "0.2", "--score-threshold", "0.2"],
        ["--score-threshold", "0.4", "--f0-min", "90"],
    ],
    ids=["recommended", "recommended-with-settings", "exact-with-settings"],
)
def test_split_and_trim_detect_with_the_preset_and_settings_given(tmp_path: Path, options: list[str]) -> None:
    source = write_variant(tmp_path / "talk.wav", 22050, 1, "WAV", "PCM_16")
    samples, _ = read(source, "PCM_16")
    segments = reported_segments(source, *options)
    assert segments and segments != reported_segments(source)  # the options change what is found

    result = run("split", tmp_path / "pieces", source, *options)
    assert result.returncode == 0, result.stderr
    pieces = [read(Path(line), "PCM_16")[0] for line in result.stdout.splitlines()]
    assert [piece.shape[0] for piece in pieces] == [int(s["end"]) - int(s["start"]) for s in segments]
    expected = np.concatenate([samples[int(s["start"]) : int(s["end"])] for s in segments])
    assert np.array_equal(np.concatenate(pieces), expected)

    result = run("trim", source, "-o", tmp_path / "trimmed.wav", *options)
    assert result.returncode == 0, result.stderr
    assert np.array_equal(read(tmp_path / "trimmed.wav", "PCM_16")[0], expected)


def snapshot(folder: Path) -> dict[str, bytes]:
    return {str(p.relative_to(folder)): p.read_bytes() for p in sorted(folder.rglob("*")) if p.is_file()}


def test_inputs_are_never_replaced(tmp_path: Path) -> None:
    talk = tmp_path / "talk.wav"
    shutil.copy(EXAMPLE, talk)
    os.link(talk, tmp_path / "hardlink.wav")
    (tmp_path / "symlink.wav").symlink_to(talk)
    first_piece = reported_segments(talk)[0]
    pieces = tmp_path / "pieces"
    pieces.mkdir()
    # A piece's name already taken by a link to the input.
    os.link(
        talk, pieces / f"talk.0001_{first_piece['start_seconds']:.3f}-{first_piece['end_seconds']:.3f}.wav"
    )
    before = snapshot(tmp_path)

    cases = [
        ("trim", talk, "-o", talk),
        ("trim", talk, "-o", tmp_path / "hardlink.wav"),
        ("trim", talk, "-o", tmp_path / "symlink.wav"),
        ("split", pieces, talk),
    ]
    for case in cases:
        result = run(*case)
        assert result.returncode == 1, case
        assert "is one of the inputs and is not replaced" in result.stderr
        assert result.stdout == ""
        assert snapshot(tmp_path) == before, case  # nothing written, nothing left behind


def test_inputs_of_the_same_name_do_not_overwrite_each_others_pieces(tmp_path: Path) -> None:
    (tmp_path / "a").mkdir()
    (tmp_path / "b").mkdir()
    first, second = tmp_path / "a" / "talk.wav", tmp_path / "b" / "talk.wav"
    shutil.copy(EXAMPLE, first)
    shutil.copy(EXAMPLE, second)
    missing = tmp_path / "missing.wav"
    result = run("split", tmp_path / "pieces", first, missing, second)
    assert result.returncode == 1
    written = result.stdout.splitlines()
    assert written and all(re.fullmatch(r".*/talk\.\d{4}_\d+\.\d{3}-\d+\.\d{3}\.wav", w) for w in written)
    assert f"{second}: " in result.stderr and "written for an earlier input" in result.stderr
    assert f"{missing}: no such file" in result.stderr.lower()
    assert sorted(str(p) for p in (tmp_path / "pieces").iterdir()) == sorted(written)


@pytest.mark.parametrize(
    ("args", "message"),
    [
        (["split"], "the following arguments are required"),
        (["split", "DIR"], "the following arguments are required"),
        (["trim", "x.wav", "--max-segment", "0.1", "--pad-end", "0.1"], "--max-segment must be longer"),
        (["split", "DIR", "x.wav", "--pad-start", "-1"], "--pad-start must be"),
        (["split", "DIR", "x.wav", "--preset", "fastest"], "--preset"),
        (["trim", "x.wav", "--f0-min", "0"], "--f0-min"),
        (["trim", "x.wav", "--energy-threshold", "-5"], "--energy-threshold"),
    ],
)
def test_usage_errors(args: list[str], message: str, tmp_path: Path) -> None:
    result = subprocess.run(
        [str(COMMAND), *args], capture_output=True, text=True, timeout=300, check=False, cwd=tmp_path
    )
    assert result.returncode == 2
    assert message in result.stderr
    assert list(tmp_path.iterdir()) == []
