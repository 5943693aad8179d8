"""Segment shaping: exact cases, properties over random detections, real signals."""

from __future__ import annotations

import argparse
import dataclasses
import json
import math
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest
import signals
from conftest import EXAMPLE, RATE
from hypothesis import assume, given, settings
from hypothesis import strategies as st

import korvanel_tools
from korvanel_tools.command.framework import UsageError
from korvanel_tools.command.options import add_detection_options, detection_preset
from korvanel_tools.refine.shaping import Shaping, shape, shaped
from korvanel_tools.results import (
    FRAME_LENGTH,
    HOP,
    Detection,
    FrameTrace,
    Segment,
    detector_segment,
    to_input_axis,
)


def trace(length: int, energies: dict[int, float] | None = None, base: float = 1e6) -> FrameTrace:
    """Frames every hop over a 16 kHz signal of length samples, as the
    detector traces them: all at energy base except those whose centre is a key
    of energies, and the last ones, which reach past the end, at 0."""
    starts = np.arange(0, length, HOP, dtype=np.int32)
    energy = np.where(starts + FRAME_LENGTH < length - 1, base, 0.0)
    for centre, value in (energies or {}).items():
        energy[np.flatnonzero(starts + FRAME_LENGTH // 2 == centre)] = value
    return FrameTrace(
        start=starts,
        energy=energy,
        voiced=np.zeros(starts.size, np.bool_),
        score=np.zeros(starts.size),
        f0=np.zeros(starts.size),
    )


def detection(
    spans: list[tuple[int, int]],
    length: int,
    rate: int = RATE,
    frames: FrameTrace | None = None,
    levels: list[float] | None = None,
) -> Detection:
    """A detection with segments at the given 16 kHz spans of a signal of
    length input samples at rate Hz, built as the detector builds them."""
    levels = levels or [1000.0 * (i + 1) for i in range(len(spans))]
    segments = tuple(
        detector_segment(start, end, level, rate, length)
        for (start, end), level in zip(spans, levels, strict=True)
    )
    do_sad = (spans[0][0], spans[-1][1], 1234) if spans else (0,)
    length16 = -(-length * RATE // rate)
    return Detection(rate, length, segments, do_sad, frames if frames is not None else trace(length16))


def bounds(segments: tuple[Segment, ...]) -> list[tuple[int, int]]:
    return [(s.detector_start, s.detector_end) for s in segments]


# Exact cases on a 16 kHz signal of 160000 samples (10 s); lengths in samples:
# merge_gap 0.05 s = 800, min_speech 0.1 s = 1600, pad 0.05 s = 800.
CASES = [
    ("off", [(16000, 32000), (40000, 48000)], Shaping(), [(16000, 32000), (40000, 48000)]),
    ("merge below gap", [(16000, 32000), (32799, 48000)], Shaping(merge_gap=0.05), [(16000, 48000)]),
    (
        "no merge at gap",
        [(16000, 32000), (32800, 48000)],
        Shaping(merge_gap=0.05),
        [(16000, 32000), (32800, 48000)],
    ),
    (
        "merge chains",
        [(100, 200), (300, 400), (500, 600), (2000, 3000)],
        Shaping(merge_gap=0.01),
        [(100, 600), (2000, 3000)],
    ),
    ("drop below minimum", [(1000, 2599), (5000, 6600)], Shaping(min_speech=0.1), [(5000, 6600)]),
    (
        "minimum after merge",
        [(1000, 2000), (2500, 3000), (9000, 9500)],
        Shaping(merge_gap=0.05, min_speech=0.1),
        [(1000, 3000)],
    ),
    (
        "pad within pauses",
        [(16000, 32000), (40000, 48000)],
        Shaping(pad_start=0.05, pad_end=0.05),
        [(15200, 32800), (39200, 48800)],
    ),
    ("pad stops at signal start", [(500, 9000)], Shaping(pad_start=0.05), [(0, 9000)]),
    ("pad stops at signal end", [(150000, 159900)], Shaping(pad_end=0.05), [(150000, 160000)]),
    (
        "equal pads share a short pause",
        [(16000, 32000), (33000, 48000)],
        Shaping(pad_start=0.05, pad_end=0.05),
        [(15200, 32500), (32500, 48800)],
    ),
    (
        "unequal pads share in proportion",
        [(16000, 32000), (33000, 48000)],
        Shaping(pad_start=0.025, pad_end=0.1),
        [(15600, 32800), (32800, 49600)],
    ),
    (
        "cut without a trace falls in the middle",
        [(0, 20000)],
        Shaping(max_segment=1.0),
        [(0, 10000), (10000, 20000)],
    ),
    ("no cut at the limit", [(0, 16000)], Shaping(max_segment=1.0), [(0, 16000)]),
    (
        "cut leaves room for the pads",
        [(32000, 48000)],
        Shaping(max_segment=1.0, pad_start=0.05, pad_end=0.05),
        [(31200, 40000), (40000, 48800)],
    ),
]


@pytest.mark.parametrize(
    ("spans", "shaping", "expected"), [case[1:] for case in CASES], ids=[c[0] for c in CASES]
)
def test_exact_cases(spans: list[tuple[int, int]], shaping: Shaping, expected: list[tuple[int, int]]) -> None:
    found = detection(spans, 160000, frames=trace(0))
    assert bounds(shape(found, shaping)) == expected


def test_cut_at_the_quietest_frame_in_each_window() -> None:
    # 48000 samples with a limit of 16000: the first two cuts come from
    # [start + 8000, start + 16000], the last from where both pieces fit.
    # Quiet frames outside those windows (at 4096, 40960 and 47104) are
    # ignored, and of two equally quiet frames the earlier wins.
    quiet = {4096: 0.0, 12288: 10.0, 14336: 10.0, 20480: 5.0, 34816: 7.0, 40960: 0.0, 47104: 0.0}
    found = detection([(0, 48000)], 160000, frames=trace(160000, quiet))
    assert bounds(shape(found, Shaping(max_segment=1.0))) == [
        (0, 12288),
        (12288, 20480),
        (20480, 34816),
        (34816, 48000),
    ]


def test_cut_leaves_no_sliver() -> None:
    # 17000 samples with a limit of 16000: a quiet frame at 15360 would leave
    # a piece of 1640 samples; the cut stays where both pieces are at least
    # half the limit, at the first frame centred there.
    found = detection([(0, 17000)], 160000, frames=trace(160000, {15360: 0.0}))
    assert bounds(shape(found, Shaping(max_segment=1.0))) == [(0, 8064), (8064, 17000)]


def test_cut_without_a_trace_is_refused() -> None:
    found = dataclasses.replace(detection([(0, 40000)], 160000), frames=None)
    with pytest.raises(ValueError, match="keep_frames=True"):
        shape(found, Shaping(max_segment=1.0))
    assert bounds(shape(found, Shaping(pad_end=0.1, merge_gap=1.0))) == [(0, 41600)]


def test_cut_ignores_the_unmeasured_frames_at_the_end() -> None:
    # The last frames of a signal reach past its end and show energy 0.
    found = detection([(17600, 20000)], 20000, frames=trace(20000))
    assert bounds(shape(found, Shaping(max_segment=0.1))) == [(17600, 18432), (18432, 20000)]


def test_merged_level_is_the_length_weighted_mean_and_pieces_keep_theirs() -> None:
    found = detection([(0, 1000), (1100, 4100)], 160000, levels=[100.0, 500.0], frames=trace(0))
    (merged,) = shape(found, Shaping(merge_gap=0.01))
    assert merged.level == (100.0 * 1000 + 500.0 * 3000) / 4000
    pieces = shape(found, Shaping(merge_gap=0.01, max_segment=0.1))
    assert [p.level for p in pieces] == [merged.level] * len(pieces) and len(pieces) == 3


@pytest.mark.parametrize("rate", [8000, 22050, 44100, 48000])
def test_other_rates_keep_both_axes_consistent(rate: int) -> None:
    length = 10 * rate
    found = detection([(7, 30001), (90000, 159999)], length, rate=rate)
    for segment in shape(found, Shaping(pad_start=0.3, pad_end=0.3, max_segment=1.0)):
        assert segment.start == to_input_axis(segment.detector_start, rate, length)
        assert segment.end == to_input_axis(segment.detector_end, rate, length)
        assert (segment.start_seconds, segment.end_seconds) == (
            segment.detector_start / RATE,
            segment.detector_end / RATE,
        )
        assert 0 <= segment.start < segment.end <= length
        assert segment.end_seconds <= length / rate


INVALID = [
    ({"pad_start": -0.1}, "pad_start"),
    ({"pad_end": math.nan}, "pad_end"),
    ({"merge_gap": math.inf}, "merge_gap"),
    ({"min_speech": "1"}, "min_speech"),
    ({"min_speech": True}, "min_speech"),
    ({"max_segment": 0.0}, "max_segment"),
    ({"max_segment": -1.0}, "max_segment"),
    ({"max_segment": 0.5, "pad_start": 0.25, "pad_end": 0.25}, "max_segment"),
]


@pytest.mark.parametrize(("fields", "name"), INVALID, ids=[name for _, name in INVALID])
def test_invalid_settings_name_the_field(fields: dict[str, object], name: str) -> None:
    with pytest.raises(ValueError, match=name):
        Shaping(**fields)  # type: ignore[arg-type]


def test_settings_are_floats_and_immutable() -> None:
    shaping = Shaping(pad_start=1, max_segment=30)
    assert shaping.to_dict() == {
        "pad_start": 1.0,
        "pad_end": 0.0,
        "merge_gap": 0.0,
        "min_speech": 0.0,
        "max_segment": 30.0,
    }
    assert isinstance(shaping.pad_start, float) and isinstance(shaping.max_segment, float)
    with pytest.raises(AttributeError):
        shaping.pad_start = 2.0  # type: ignore[misc]


@st.composite
def detections(draw: st.DrawFn) -> Detection:
    rate = draw(st.sampled_from([16000, 8000, 44100]))
    length = draw(st.integers(0, 12 * rate))
    length16 = -(-length * RATE // rate)
    points = sorted(set(draw(st.lists(st.integers(0, length16), max_size=16))))
    spans = list(zip(points[0::2], points[1::2], strict=False))
    seed = draw(st.integers(0, 2**32 - 1))
    frames = trace(length16) if draw(st.booleans()) else trace(0)
    if frames.energy.size:  # random energies, with ties, so cuts land anywhere
        frames.energy[:] = np.random.default_rng(seed).integers(0, 50, frames.energy.size)
    return detection(spans, length, rate=rate, frames=frames)


seconds = st.sampled_from([0.0, 0.0001, 0.01, 0.05, 0.25, 0.5, 1.3])


@st.composite
def shapings(draw: st.DrawFn, padded: bool = True) -> Shaping:
    pads = (draw(seconds), draw(seconds)) if padded else (0.0, 0.0)
    limit = draw(st.none() | st.floats(0.0002, 3.0))
    if limit is not None:
        limit += sum(pads)
    return Shaping(pads[0], pads[1], draw(seconds), draw(seconds), limit)


@settings(max_examples=300, deadline=None)
@given(found=detections(), shaping=shapings())
def test_shaped_segments_are_ordered_disjoint_and_within_bounds(found: Detection, shaping: Shaping) -> None:
    result = shape(found, shaping)
    upper = max([found.num_samples * RATE // found.sample_rate, *(s.detector_end for s in found.segments)])
    previous_end = 0
    for segment in result:
        assert previous_end <= segment.detector_start < segment.detector_end <= upper
        assert segment.start == to_input_axis(segment.detector_start, found.sample_rate, found.num_samples)
        assert segment.end == to_input_axis(segment.detector_end, found.sample_rate, found.num_samples)
        assert segment.start_seconds == segment.detector_start / RATE
        if shaping.max_segment is not None:
            assert segment.detector_end - segment.detector_start <= round(shaping.max_segment * RATE)
        previous_end = segment.detector_end
    if shaping.min_speech == 0.0:  # nothing is dropped, so all detected speech stays covered
        covered = np.zeros(upper + 1, np.int8)
        for segment in result:
            covered[segment.detector_start : segment.detector_end] = 1
        assert all(covered[s.detector_start : s.detector_end].all() for s in found.segments)
    assert shaped(found, shaping).do_sad == found.do_sad


@settings(max_examples=200, deadline=None)
@given(found=detections(), shaping=shapings(padded=False))
def test_shaping_without_padding_is_idempotent(found: Detection, shaping: Shaping) -> None:
    # Pieces of a cut are judged by the minimum only when they merge again: a
    # second pass without merging may drop pieces shorter than the minimum.
    assume(shaping.merge_gap > 0 or shaping.min_speech == 0 or shaping.max_segment is None)
    once = shaped(found, shaping)
    assert bounds(shape(once, shaping)) == bounds(once.segments)


@settings(max_examples=100, deadline=None)
@given(found=detections())
def test_default_shaping_returns_the_detected_segments(found: Detection) -> None:
    assert shape(found, Shaping()) == found.segments


def test_real_detection_cut_falls_in_the_pause() -> None:
    # Voiced sound 1.2 s, a 120 ms pause (shorter than the detector's merge
    # distance, so one segment), voiced sound 1.5 s: a 2 s limit cuts in the pause.
    pcm = np.array(
        signals.pcm(
            signals.silence(0.5),
            signals.harmonic(1.2),
            signals.silence(0.12),
            signals.harmonic(1.5),
            signals.silence(0.5),
        ),
        dtype=np.int16,
    )
    found = korvanel_tools.detect(pcm, RATE)
    assert len(found.segments) == 1
    first, second = shape(found, Shaping(max_segment=2.0))
    assert first.end == second.start
    assert 1.7 * RATE <= first.end <= 1.82 * RATE


def test_real_detection_default_is_unchanged() -> None:
    found = korvanel_tools.detect_file(EXAMPLE, keep_frames=True)
    assert shape(found, Shaping()) == found.segments
    padded = shape(found, Shaping(pad_start=0.2, pad_end=0.4))
    assert all(p.start <= s.start and p.end >= s.end for p, s in zip(padded, found.segments, strict=True))


def test_options_name_themselves_in_errors() -> None:
    parser = argparse.ArgumentParser()
    add_detection_options(parser)
    args = parser.parse_args(["--pad-start", "0.3", "--max-segment", "0.5", "--pad-end", "0.3"])
    with pytest.raises(UsageError, match="--max-segment must be longer than --pad-start \\+ --pad-end"):
        detection_preset(args)
    assert detection_preset(parser.parse_args(["--min-speech", "0.2"])).shaping == Shaping(min_speech=0.2)
    assert detection_preset(parser.parse_args([])).shaping == Shaping()


def test_command_reports_shaped_segments_and_the_detectors_do_sad(tmp_path: Path) -> None:
    command = [str(Path(sys.executable).parent / "korvanel"), "-j", "1", "-f", "json"]
    options = ["--merge-gap", "1.0", "--min-speech", "0.5", "--max-segment", "1.5", "--pad-start", "0.1"]
    result = subprocess.run([*command, *options, EXAMPLE], capture_output=True, text=True, check=False)
    assert result.returncode == 0, result.stderr
    report = json.loads(result.stdout)
    found = korvanel_tools.detect_file(EXAMPLE, keep_frames=True)
    expected = shape(found, Shaping(pad_start=0.1, merge_gap=1.0, min_speech=0.5, max_segment=1.5))
    assert [(s["start"], s["end"]) for s in report["segments"]] == [(s.start, s.end) for s in expected]
    assert report["do_sad"] == list(found.do_sad)
    live = subprocess.run(
        [*command, *options, "-"], input=EXAMPLE.read_bytes(), capture_output=True, check=False
    )
    assert live.returncode == 0, live.stderr
    assert json.loads(live.stdout)["segments"] == report["segments"]
    refused = subprocess.run(
        [*command, "--min-speech", "nan", EXAMPLE], capture_output=True, text=True, check=False
    )
    assert refused.returncode == 2 and "--min-speech must be a finite number" in refused.stderr
