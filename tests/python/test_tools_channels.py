"""Channels: one chosen, or each detected on its own, through the API, the
stream, the command and every report, read back by the formats' own readers.

The stereo call: the bundled speech on the left, and on the right the same
speech 24064 samples (188 hops) later, after silence. The detector sees the
right channel's frames as the left's, moved by whole hops, so each channel's
segments are known exactly: the right's are the left's, 24064 samples on.
A mix, a swap or a channel taken for the other shows at once."""

from __future__ import annotations

import csv
import io
import itertools
import json
import subprocess
from pathlib import Path
from typing import Any

import kaldiio
import numpy as np
import pytest
import soundfile
import srt
import webvtt
from conftest import COMMAND, EXAMPLE, RATE
from hypothesis import given, settings
from hypothesis import strategies as st
from praatio import textgrid as praat

import korvanel_tools
from korvanel_tools.results import Detection, Segment

SHIFT = 188 * 128


def run(*args: str | Path) -> subprocess.CompletedProcess[str]:
    return subprocess.run(
        [str(COMMAND), *map(str, args)], capture_output=True, text=True, timeout=300, check=False
    )


@pytest.fixture(scope="module")
def call() -> np.ndarray:
    left, rate = soundfile.read(str(EXAMPLE), dtype="int16")
    assert rate == RATE
    right = np.concatenate([np.zeros(SHIFT, np.int16), left[: left.size - SHIFT]])
    return np.column_stack([left, right])


@pytest.fixture(scope="module")
def call_file(call: np.ndarray, tmp_path_factory: pytest.TempPathFactory) -> Path:
    path = tmp_path_factory.mktemp("call") / "call.wav"
    soundfile.write(str(path), call, RATE, subtype="PCM_16")
    return path


@pytest.fixture(scope="module")
def left() -> Detection:
    """The left channel's detection, which fixes both channels' segments."""
    return korvanel_tools.detect_file(EXAMPLE)


def bounds(segments: tuple[Segment, ...] | list[Segment]) -> list[tuple[int | None, int, int]]:
    return [(s.channel, s.start, s.end) for s in segments]


def expected_bounds(left: Detection, channel: int) -> list[tuple[int | None, int, int]]:
    shift = 0 if channel == 1 else SHIFT
    return [(channel, s.start + shift, s.end + shift) for s in left.segments]


def test_each_channel_holds_its_own_speech(call: np.ndarray, left: Detection) -> None:
    found = korvanel_tools.detect(call, RATE, channel="each")
    assert [part.channel for part in found.channels] == [1, 2]
    for number, part in enumerate(found.channels, start=1):
        assert bounds(part.segments) == expected_bounds(left, number)
        assert [s.level for s in part.segments] == [s.level for s in left.segments]
        assert part.do_sad == korvanel_tools.detect(call[:, number - 1], RATE).do_sad
    # all segments in time order, each saying its channel
    together = sorted(expected_bounds(left, 1) + expected_bounds(left, 2), key=lambda b: (b[1], b[0]))
    assert bounds(found.segments) == together
    levels = [int(s.level) for s in found.segments]
    assert found.do_sad == (together[0][1], max(b[2] for b in together), sum(levels) // len(levels))
    assert found.frames is None and found.channel is None


@pytest.mark.parametrize("channel", [1, 2])
def test_one_channel_is_that_column_alone(call: np.ndarray, left: Detection, channel: int) -> None:
    found = korvanel_tools.detect(call, RATE, channel=channel)
    alone = korvanel_tools.detect(np.ascontiguousarray(call[:, channel - 1]), RATE)
    assert found.channel == channel and found.do_sad == alone.do_sad
    assert bounds(found.segments) == expected_bounds(left, channel)
    assert [s.level for s in found.segments] == [s.level for s in alone.segments]


@pytest.mark.parametrize("mix", [None, "mix"])
def test_the_mix_stays_as_it_was(call: np.ndarray, mix: str | None) -> None:
    found = korvanel_tools.detect(call, RATE, channel=mix)
    mean = korvanel_tools.detect(call.astype(np.float64).mean(axis=1) / 32768.0, RATE)
    assert found == mean and found.channel is None and not found.channels
    assert all(s.channel is None for s in found.segments)


@pytest.mark.parametrize("preset", ["exact", "recommended"])
@pytest.mark.parametrize("channel", [2, "each"])
def test_files_and_arrays_agree(call: np.ndarray, call_file: Path, channel: int | str, preset: str) -> None:
    from_file = korvanel_tools.detect_file(call_file, channel=channel, preset=preset)
    assert from_file == korvanel_tools.detect(call, RATE, channel=channel, preset=preset)
    told: list[Segment] = []
    korvanel_tools.detect_file(call_file, channel=channel, preset=preset, on_segment=told.append)
    assert sorted(told, key=lambda s: (s.start, s.channel)) == list(from_file.segments)


@settings(max_examples=5, deadline=None)
@given(
    blocks=st.lists(st.integers(1, 20000), min_size=1, max_size=30).filter(lambda b: sum(b) > 3000),
    rate=st.sampled_from([8000, 16000]),
)
def test_live_channels_give_the_whole_signal_segments(call: np.ndarray, blocks: list[int], rate: int) -> None:
    signal = call if rate == RATE else call[::2]  # 8 kHz: every other sample
    streams = korvanel_tools.ChannelStreams(2, rate)
    given_now: list[Segment] = []
    position, sizes = 0, itertools.cycle(blocks)
    while position < len(signal):
        size = next(sizes)
        given_now += streams.feed(signal[position : position + size])
        position += size
    given_now += streams.finish()
    whole = korvanel_tools.detect(signal, rate, channel="each")
    assert streams.detection() == whole
    assert sorted(given_now, key=lambda s: (s.detector_start, s.channel)) == list(whole.segments)
    one = korvanel_tools.Stream(rate, channel=2)
    for start in range(0, len(signal), 5000):
        one.feed(signal[start : start + 5000])
    one.finish()
    assert one.detection() == korvanel_tools.detect(signal, rate, channel=2)


@pytest.mark.parametrize(
    ("call_with", "error"),
    [
        (lambda: korvanel_tools.detect(np.zeros((20000, 2), np.int16), RATE, channel=3), ValueError),
        (lambda: korvanel_tools.detect(np.zeros(20000, np.int16), RATE, channel=2), ValueError),
        (lambda: korvanel_tools.detect(np.zeros(20000, np.int16), RATE, channel=0), ValueError),
        (lambda: korvanel_tools.detect(np.zeros(20000, np.int16), RATE, channel="both"), ValueError),
        (lambda: korvanel_tools.detect(np.zeros(20000, np.int16), RATE, channel=True), ValueError),
        (lambda: korvanel_tools.detect(np.zeros(20000, np.int16), RATE, channel=1.0), TypeError),
        (lambda: korvanel_tools.Stream(channel="each"), ValueError),
        (lambda: korvanel_tools.Stream(channel=2).feed(np.zeros(4000, np.int16)), ValueError),
        (lambda: korvanel_tools.ChannelStreams(2).feed(np.zeros((4000, 3), np.int16)), ValueError),
        (lambda: korvanel_tools.ChannelStreams(0), ValueError),
    ],
)
def test_channels_that_are_not_there_are_refused(call_with: Any, error: type[Exception]) -> None:
    with pytest.raises(error):
        call_with()


def test_a_file_without_the_channel_fails_alone(call_file: Path) -> None:
    with pytest.raises(korvanel_tools.AudioError, match="channel 3 was chosen, but the audio has 2 channels"):
        korvanel_tools.detect_file(call_file, channel=3)
    result = run("-j", "1", "-f", "json", "--channel", "2", call_file, EXAMPLE)  # the example is mono
    assert result.returncode == 1
    assert result.stderr == f"korvanel: {EXAMPLE}: channel 2 was chosen, but the audio has 1 channel\n"
    records = [json.loads(line) for line in result.stdout.splitlines()]
    assert records[0]["channel"] == 2 and records[0]["segments"]
    assert records[1] == {"file": str(EXAMPLE), "error": "channel 2 was chosen, but the audio has 1 channel"}


@pytest.mark.parametrize(
    ("subcommand", "value"),
    [
        *(([], value) for value in ("0", "-1", "both", "1.5", "")),
        (["trim"], "0"),
        (["scan", "--out", "x"], "both"),
    ],
)
def test_channel_option_values_are_usage_errors(subcommand: list[str], value: str, call_file: Path) -> None:
    result = run(*subcommand, "--channel", value, call_file)
    assert result.returncode == 2, result.stderr
    assert "--channel" in result.stderr


# Every report format of `--channel each`, read back by a reader of that format.


@pytest.fixture
def call_copy(call_file: Path, tmp_path: Path) -> Path:
    path = tmp_path / "call.wav"
    path.write_bytes(call_file.read_bytes())
    return path


def each(*args: str | Path) -> str:
    result = run("-j", "1", "--channel", "each", *args)
    assert result.returncode == 0, result.stderr
    return result.stdout


def both(left: Detection) -> list[tuple[int | None, int, int]]:
    return sorted(expected_bounds(left, 1) + expected_bounds(left, 2), key=lambda b: (b[1], b[0]))


def seconds(left: Detection, channel: int) -> list[tuple[float, float]]:
    shift = 0 if channel == 1 else SHIFT
    return [((s.start + shift) / RATE, (s.end + shift) / RATE) for s in left.segments]


def flat(pairs: list[tuple[float, float]]) -> list[float]:
    return [bound for pair in pairs for bound in pair]


def test_json_and_csv_say_each_segments_channel(call_copy: Path, left: Detection) -> None:
    record = json.loads(each("-f", "json", call_copy))
    assert [(s["channel"], s["start"], s["end"]) for s in record["segments"]] == both(left)
    assert [part["channel"] for part in record["channels"]] == [1, 2]
    rows = list(csv.DictReader(io.StringIO(each("-f", "csv", call_copy))))
    assert [(int(r["channel"]), int(r["start"]), int(r["end"])) for r in rows] == both(left)
    assert list(rows[0])[:3] == ["file", "channel", "segment"]
    one = json.loads(run("-j", "1", "-f", "json", "--channel", "2", call_copy).stdout)
    assert one["channel"] == 2 and {s["channel"] for s in one["segments"]} == {2}
    mixed = json.loads(run("-j", "1", "-f", "json", call_copy).stdout)
    assert "channel" not in mixed and all("channel" not in s for s in mixed["segments"])
    assert "channel" not in next(csv.DictReader(io.StringIO(run("-j", "1", "-f", "csv", call_copy).stdout)))


def test_rttm_puts_segments_on_their_channels(call_copy: Path, left: Detection) -> None:
    """By the format's definition: type, file, channel (from 1), start,
    duration, orthography, subtype, speaker, confidence, lookahead."""
    lines = [line.split() for line in each("-f", "rttm", call_copy).splitlines()]
    assert {len(fields) for fields in lines} == {10}
    for channel in (1, 2):
        mine = [f for f in lines if f[2] == str(channel)]
        assert {f[7] for f in mine} == {
            f"channel_{channel}"
        }  # the speaker: channels kept apart by speaker too
        spans = [(float(f[3]), float(f[3]) + float(f[4])) for f in mine]
        assert flat(spans) == pytest.approx(flat(seconds(left, channel)), abs=1e-6)


def test_kaldi_has_a_recording_per_channel(call_copy: Path, left: Detection, tmp_path: Path) -> None:
    segments = tmp_path / "segments"
    segments.write_text(each("-f", "kaldi", call_copy))
    (tmp_path / "wav.scp").write_text(f"call-ch1 {call_copy}\ncall-ch2 {call_copy}\n")
    cut = kaldiio.load_scp(str(tmp_path / "wav.scp"), segments=str(segments))
    call, _ = soundfile.read(str(call_copy), dtype="int16")
    assert sorted(cut) == sorted(f"call-ch{c}-{n:04d}" for c in (1, 2) for n in range(1, 5))
    for channel in (1, 2):
        shift = 0 if channel == 1 else SHIFT
        for number, segment in enumerate(left.segments, start=1):
            rate, samples = cut[f"call-ch{channel}-{number:04d}"]
            assert rate == RATE
            assert np.array_equal(
                samples[:, channel - 1], call[segment.start + shift : segment.end + shift, channel - 1]
            )


def test_textgrid_has_a_tier_per_channel(call_copy: Path, left: Detection) -> None:
    each("-f", "textgrid", call_copy)
    grid = praat.openTextgrid(str(call_copy.with_suffix(".TextGrid")), includeEmptyIntervals=True)
    assert list(grid.tierNames) == ["channel 1", "channel 2"]
    for channel in (1, 2):
        entries = grid.getTier(f"channel {channel}").entries
        assert all(one.end == other.start for one, other in itertools.pairwise(entries))
        assert [(e.start, e.end) for e in entries if e.label == "speech"] == seconds(left, channel)


@pytest.mark.parametrize("name", ["webvtt", "srt", "labels"])
def test_cues_and_labels_name_the_channel(name: str, call_copy: Path, left: Detection) -> None:
    each("-f", name, call_copy)
    if name == "webvtt":
        captions = webvtt.read(str(call_copy.with_suffix(".vtt"))).captions
        cues = [
            (c.start_time.in_milliseconds() / 1000, c.end_time.in_milliseconds() / 1000, c.text)
            for c in captions
        ]
    elif name == "srt":
        text = call_copy.with_suffix(".srt").read_text()
        cues = [(c.start.total_seconds(), c.end.total_seconds(), c.content) for c in srt.parse(text)]
    else:
        rows = Path(f"{call_copy}.labels.txt").read_text().splitlines()
        cues = [(float(a), float(b), label) for a, b, label in (row.split("\t") for row in rows)]
    expected = sorted(
        (start, end, f"speech, channel {channel}")
        for channel in (1, 2)
        for start, end in seconds(left, channel)
    )
    assert [text for _, _, text in cues] == [text for _, _, text in expected]
    assert flat([(a, b) for a, b, _ in cues]) == pytest.approx(
        flat([(a, b) for a, b, _ in expected]), abs=6e-4
    )
    if name == "labels":  # a label file of the command's own is replaced by the next run
        each("-f", name, call_copy)


def test_table_has_a_channel_column(call_copy: Path, left: Detection) -> None:
    lines = each(call_copy).splitlines()
    assert lines[0].endswith(
        "8 segments on 2 channels, speech 1.508 s to 14.232 s, mean level " + lines[0].split()[-1]
    )
    assert lines[1].split()[-1] == "channel"
    assert [int(line.split()[-1]) for line in lines[2:]] == [c for c, _, _ in both(left)]


def test_scan_records_the_channel(call_copy: Path, left: Detection, tmp_path: Path) -> None:
    pq = pytest.importorskip("pyarrow.parquet")
    out = tmp_path / "out"
    result = run("scan", call_copy, "--out", out, "--workers", "1", "--channel", "each")
    assert result.returncode == 0, result.stderr
    rows = sorted(pq.read_table(out / "segments").to_pylist(), key=lambda r: r["index"])
    assert [(r["channel"], r["start"], r["end"]) for r in rows] == both(left)
    metadata = pq.read_schema(next((out / "segments").glob("*.parquet"))).metadata
    assert json.loads(next(v for k, v in metadata.items() if b"settings" in k))["channel"] == "each"
    mixed = run("scan", call_copy, "--out", tmp_path / "mixed", "--workers", "1")
    assert mixed.returncode == 0, mixed.stderr
    assert {r["channel"] for r in pq.read_table(tmp_path / "mixed" / "segments").to_pylist()} == {None}


def test_worker_processes_detect_the_chosen_channel(call_copy: Path, call_file: Path) -> None:
    """The pool's tasks carry the choice: -j 2 reports what one process does."""
    alone = each("-f", "json", call_copy, call_file)
    result = run("-j", "2", "--channel", "each", "-f", "json", call_copy, call_file)
    assert result.returncode == 0, result.stderr
    assert result.stdout == alone
    assert {s["channel"] for line in alone.splitlines() for s in json.loads(line)["segments"]} == {1, 2}
