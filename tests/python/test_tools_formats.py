"""Report formats, each read back with its own reader: praatio (TextGrid), srt
(SRT), webvtt-py (WebVTT), kaldiio (Kaldi segments with the audio they cut);
RTTM, which has no light maintained reader, is parsed by its definition."""

from __future__ import annotations

import itertools
import shutil
import subprocess
import wave
from datetime import timedelta
from pathlib import Path

import kaldiio
import numpy as np
import pytest
import srt
import webvtt
from conftest import COMMAND, EXAMPLE, RATE
from praatio import textgrid as praat

import korvanel_tools
from korvanel_tools.refine.shaping import Shaping, shaped
from korvanel_tools.reports import exchange as formats
from korvanel_tools.results import Detection, FrameTrace, Segment

MILLISECOND = timedelta(milliseconds=1)
# Cuts make neighbours that touch, padding moves bounds off the detector's.
SHAPING_ARGS = ["--max-segment", "1.5", "--pad-start", "0.05", "--pad-end", "0.1"]
SHAPING = Shaping(pad_start=0.05, pad_end=0.1, max_segment=1.5)


def run(*args: str | Path, cwd: Path | None = None) -> subprocess.CompletedProcess[str]:
    return subprocess.run(
        [str(COMMAND), "-j", "1", *map(str, args)],
        cwd=cwd,
        capture_output=True,
        text=True,
        timeout=300,
        check=False,
    )


@pytest.fixture(scope="module")
def expected() -> Detection:
    return shaped(korvanel_tools.detect_file(EXAMPLE, keep_frames=True), SHAPING)


@pytest.fixture
def inputs(tmp_path: Path) -> list[Path]:
    """The example twice, under names that need care: one with a space, one
    whose name repeats the other's in another folder."""
    (tmp_path / "other").mkdir()
    paths = [tmp_path / "speech one.wav", tmp_path / "other" / "speech one.wav"]
    for path in paths:
        shutil.copy(EXAMPLE, path)
    return paths


def test_rttm_lines_follow_the_definition(inputs: list[Path], expected: Detection) -> None:
    result = run("-f", "rttm", *SHAPING_ARGS, *inputs)
    assert result.returncode == 0, result.stderr
    lines = [line.split() for line in result.stdout.splitlines()]
    assert len(lines) == 2 * len(expected.segments)
    files = list(dict.fromkeys(fields[1] for fields in lines))
    assert files == ["speech_one", "speech_one-2"]
    for fields in lines:
        kind, _, channel, _, _, ortho, stype, name, confidence, lookahead = fields
        assert (kind, channel, ortho, stype, name, confidence, lookahead) == (
            "SPEAKER",
            "1",
            "<NA>",
            "<NA>",
            "speech",
            "<NA>",
            "<NA>",
        )
    for file in files:
        spans = [(float(f[3]), float(f[3]) + float(f[4])) for f in lines if f[1] == file]
        assert [(round(s * RATE), round(e * RATE)) for s, e in spans] == [
            (s.detector_start, s.detector_end) for s in expected.segments
        ]


def test_kaldi_segments_cut_the_segments_samples(
    inputs: list[Path], expected: Detection, tmp_path: Path
) -> None:
    segments = tmp_path / "segments"
    result = run("-f", "kaldi", *SHAPING_ARGS, "-o", segments, *inputs)
    assert result.returncode == 0, result.stderr
    (tmp_path / "wav.scp").write_text(f"speech_one {inputs[0]}\nspeech_one-2 {inputs[1]}\n")
    cut = kaldiio.load_scp(str(tmp_path / "wav.scp"), segments=str(segments))
    with wave.open(str(EXAMPLE), "rb") as wav:
        pcm = np.frombuffer(wav.readframes(wav.getnframes()), "<i2")
    width = len(expected.segments)
    assert len(cut) == 2 * width
    for recording in ("speech_one", "speech_one-2"):
        for number, segment in enumerate(expected.segments, start=1):
            rate, samples = cut[f"{recording}-{number:04d}"]
            assert rate == RATE
            assert np.array_equal(samples, pcm[segment.start : segment.end])


def test_textgrid_tiles_the_file_with_speech_and_empty_intervals(
    inputs: list[Path], expected: Detection
) -> None:
    result = run("-f", "textgrid", *SHAPING_ARGS, inputs[0])
    assert result.returncode == 0, result.stderr
    target = inputs[0].with_suffix(".TextGrid")
    assert result.stdout == f"{target}\n"
    grid = praat.openTextgrid(str(target), includeEmptyIntervals=True)
    assert (grid.minTimestamp, grid.maxTimestamp) == (0, expected.duration_seconds)
    entries = grid.getTier("speech").entries
    assert entries[0].start == 0 and entries[-1].end == expected.duration_seconds
    assert all(one.end == other.start for one, other in itertools.pairwise(entries))
    assert [(e.start, e.end) for e in entries if e.label == "speech"] == [
        (s.start_seconds, s.end_seconds) for s in expected.segments
    ]
    assert {e.label for e in entries} == {"speech", ""}


def milliseconds(position: int) -> int:
    return round(position * 1000 / RATE)


@pytest.mark.parametrize("name", ["webvtt", "srt"])
def test_subtitle_cues_at_the_nearest_millisecond(name: str, inputs: list[Path], expected: Detection) -> None:
    result = run("-f", name, *SHAPING_ARGS, *inputs)
    assert result.returncode == 0, result.stderr
    suffix = formats.FORMATS[name].suffix
    assert suffix is not None
    targets = [path.with_suffix(suffix) for path in inputs]
    assert result.stdout.splitlines() == list(map(str, targets))
    for target in targets:
        if name == "webvtt":
            captions = webvtt.read(str(target)).captions
            cues = [(c.start_time.in_milliseconds(), c.end_time.in_milliseconds(), c.text) for c in captions]
        else:
            subtitles = list(srt.parse(target.read_text()))
            assert [s.index for s in subtitles] == list(range(1, len(subtitles) + 1))
            cues = [(s.start // MILLISECOND, s.end // MILLISECOND, s.content) for s in subtitles]
        assert cues == [
            (milliseconds(s.detector_start), milliseconds(s.detector_end), "speech")
            for s in expected.segments
        ]


def one_segment(start: int, end: int, rate: int, length: int) -> Detection:
    segment = Segment(start * rate // RATE, end * rate // RATE, start / RATE, end / RATE, 1.0, start, end)
    empty = np.zeros(0)
    frames = FrameTrace(np.zeros(0, np.int32), empty, np.zeros(0, np.bool_), empty, empty)
    return Detection(rate, length, (segment,), (start, end, 1), frames)


def test_edge_cases_stay_valid(tmp_path: Path) -> None:
    # No speech; speech right to the end of a 44.1 kHz file whose duration is
    # no 16 kHz position; a cue of less than a millisecond; more than an hour.
    silent = korvanel_tools.detect(np.zeros(RATE * 2, np.int16), RATE)
    late = one_segment(8000, 160000, 44100, 441000)
    brief = one_segment(16000, 16004, RATE, 32000)
    long = one_segment(3600 * RATE + 8, 3700 * RATE, RATE, 3700 * RATE)
    for detection in (silent, late, brief, long):
        path = tmp_path / "grid.TextGrid"
        path.write_text(formats.textgrid(detection))
        entries = praat.openTextgrid(str(path), includeEmptyIntervals=True).getTier("speech").entries
        assert entries[0].start == 0 and entries[-1].end == round(detection.duration_seconds, 7)
        assert [e.label for e in entries].count("speech") == len(detection.segments)
        cues = webvtt.from_string(formats.webvtt(detection)).captions
        subtitles = list(srt.parse(formats.srt(detection)))
        assert len(cues) == len(subtitles) == len(detection.segments)
        assert all(c.start_time.in_milliseconds() < c.end_time.in_milliseconds() for c in cues)
    assert srt.compose(srt.parse(formats.srt(long)), reindex=False).startswith(
        "1\n01:00:00,001 --> 01:01:40,000"
    )


def test_files_beside_inputs_never_replace_an_input(tmp_path: Path) -> None:
    # An audio file named like the subtitle it would get.
    audio = tmp_path / "talk.srt"
    shutil.copy(EXAMPLE, audio)
    before = audio.read_bytes()
    result = run("-f", "srt", audio)
    assert result.returncode == 0, result.stderr
    assert audio.read_bytes() == before
    assert result.stdout == f"{tmp_path / 'talk.srt.srt'}\n"
    assert list(srt.parse((tmp_path / "talk.srt.srt").read_text()))


@pytest.mark.parametrize("name", formats.BESIDE_INPUT)
def test_output_option_is_refused_for_files_beside_inputs(name: str, tmp_path: Path) -> None:
    result = run("-f", name, "-o", tmp_path / "report", EXAMPLE)
    assert result.returncode == 2
    assert f"--output does not apply to --format {name}" in result.stderr
    assert not (tmp_path / "report").exists()
