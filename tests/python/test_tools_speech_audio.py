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

import korvanel_tools
from korvanel_tools.refine.presets import resolve
from korvanel_tools.refine.shaping import Shaping
from korvanel_tools.speech_audio import join_speech, split_file, trim_file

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


# The library's file functions are the command's steps: the same bytes.

SHAPED = Shaping(max_segment=2, pad_start=0.05, pad_end=0.1, merge_gap=0.3)
LIBRARY_CASES = [
    ("wav16-mono-16k", None, []),
    ("wav24-stereo-44k", None, SHAPING),
    ("wavdouble-stereo-8k", 2, SHAPING),
    ("flac24-mono-48k", 1, []),
    ("aiff16-stereo-16k", "each", SHAPING),
]


def files_in(folder: Path) -> dict[str, bytes]:
    return {
        str(path.relative_to(folder)): without_peak_time(path.read_bytes())
        for path in sorted(folder.rglob("*"))
        if path.is_file()
    }


def without_peak_time(data: bytes) -> bytes:
    """The file with the time stamp of its PEAK chunk zeroed: libsndfile
    writes the second of writing into float WAV files, which is all that
    may differ between two writes of the same samples."""
    at = data.find(b"PEAK")
    if at < 0:
        return data
    return data[: at + 12] + bytes(4) + data[at + 16 :]


@pytest.mark.parametrize(
    ("kind", "channel", "shaping"), LIBRARY_CASES, ids=[c[0] + f"-{c[1]}" for c in LIBRARY_CASES]
)
def test_trim_file_and_split_file_write_the_commands_bytes(
    tmp_path: Path, kind: str, channel: int | str | None, shaping: list[str]
) -> None:
    rate, channels, container, subtype, suffix = next(k[1:] for k in KINDS if k[0] == kind)
    by_command, by_library = tmp_path / "command", tmp_path / "library"
    for folder in (by_command, by_library):
        folder.mkdir()
        write_variant(folder / f"talk{suffix}", rate, channels, container, subtype)
    choice = [] if channel is None else ["--channel", str(channel)]
    for subcommand in (["split", by_command / "pieces"], ["trim"]):
        result = run(*subcommand, by_command / f"talk{suffix}", *shaping, *choice)
        assert result.returncode == 0, result.stderr
    preset = resolve("exact", shaping=SHAPED if shaping else None)
    (by_library / "pieces").mkdir()
    pieces = split_file(by_library / f"talk{suffix}", by_library / "pieces", preset=preset, channel=channel)
    trimmed = trim_file(by_library / f"talk{suffix}", preset=preset, channel=channel)
    written = files_in(by_library)
    assert written == files_in(by_command)
    assert len(pieces) >= 3 and all(path.parent == by_library / "pieces" for path in pieces)
    assert sorted(str(p.relative_to(by_library)) for p in [*pieces, *trimmed]) == sorted(
        name for name in written if name != f"talk{suffix}"
    )


@pytest.mark.parametrize("channel", [1, 2, "each"])
def test_a_chosen_channel_gives_that_channels_speech_alone(tmp_path: Path, channel: int | str) -> None:
    source = write_variant(tmp_path / "call.wav", 16000, 2, "WAV", "PCM_16")
    samples, _ = soundfile.read(str(source), dtype="int16", always_2d=True)
    detection = korvanel_tools.detect_file(source, channel=channel)
    numbers = [1, 2] if channel == "each" else [channel]
    trimmed = korvanel_tools.trim_file(source, channel=channel)
    assert [path.name for path in trimmed] == [f"call.ch{n}.speech.wav" for n in numbers]
    parts = korvanel_tools.speech_parts(source, channel=channel)
    assert [part.channel for part in parts] == numbers
    for number, path, part in zip(numbers, trimmed, parts, strict=True):
        data, rate = soundfile.read(str(path), dtype="int16", always_2d=True)
        mine = tuple(s for s in detection.segments if s.channel == number)
        assert rate == part.sample_rate == 16000 and data.shape[1] == 1 and mine
        assert np.array_equal(data, join_speech(samples[:, number - 1 : number], mine))
        assert np.array_equal(data, part.joined())
        assert [segment for segment, _ in part.pieces()] == list(mine)
        joined = np.concatenate([piece for _, piece in part.pieces()])
        assert np.array_equal(joined, data)
        gap = part.joined(gap=160)
        assert (
            gap.shape[0] == data.shape[0] + 160 * (len(mine) - 1)
            and not gap[mine[0].end - mine[0].start :][:160].any()
        )
    with pytest.raises(ValueError, match="one target names one file"):
        trim_file(source, tmp_path / "one.wav", channel="each")
    result = run("trim", source, "-o", tmp_path / "one.wav", "--channel", "each")
    assert result.returncode == 1 and "-o names one file" in result.stderr
    assert not (tmp_path / "one.wav").exists()
