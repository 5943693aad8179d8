"""The `korvanel` command on live input: standard input, raw PCM, FIFOs, process substitution, --follow."""

from __future__ import annotations

import contextlib
import functools
import json
import os
import pty
import select
import shutil
import signal
import struct
import subprocess
import sys
import textwrap
import time
import wave
from pathlib import Path

import numpy as np
import pytest
from conftest import COMMAND, EXAMPLE, RATE, fifo_writer

import korvanel_tools
from korvanel_tools.refine import presets

# Writes its standard input's bytes to stdout in small pieces of irregular
# size, with pauses, as a live source does.
IRREGULAR_WRITER = textwrap.dedent(
    """
    import os, random, sys, time
    data = sys.stdin.buffer.read()
    pieces = random.Random(7)
    position = 0
    while position < len(data):
        size = pieces.choice([1, 3, 64, 317, 1024, 4095, 8192])
        os.write(1, data[position : position + size])
        position += size
        if pieces.random() < 0.01:
            time.sleep(0.002)
    """
)


def run(
    *args: str | Path, stdin: bytes | None = None, cwd: Path | None = None
) -> subprocess.CompletedProcess[str]:
    result = subprocess.run(
        [str(COMMAND), *map(str, args)], input=stdin, cwd=cwd, capture_output=True, timeout=300, check=False
    )
    return subprocess.CompletedProcess(
        result.args, result.returncode, result.stdout.decode(), result.stderr.decode()
    )


def example_pcm() -> np.ndarray:
    with wave.open(str(EXAMPLE), "rb") as wav:
        return np.frombuffer(wav.readframes(wav.getnframes()), "<i2").copy()


def json_record(stdout: str) -> dict[str, object]:
    (line,) = stdout.splitlines()
    record: dict[str, object] = json.loads(line)
    return record


def file_record(path: Path, name: str = "-") -> dict[str, object]:
    """The command's JSON record of a file, under the name the live input gets."""
    return {**_file_record(path), "file": name}


@functools.cache
def _file_record(path: Path) -> dict[str, object]:
    result = run("-f", "json", path)
    assert result.returncode == 0, result.stderr
    return json_record(result.stdout)


def data_size_offset(data: bytes) -> int:
    offset = 12
    while data[offset : offset + 4] != b"data":
        offset += 8 + struct.unpack("<I", data[offset + 4 : offset + 8])[0]
    return offset + 4


class TestStandardInput:
    @pytest.mark.parametrize("size", [None, 0, 0x7FFFF000, 0xFFFFFFFF], ids=["stated", "0", "sox", "ffmpeg"])
    def test_wav_stream(self, size: int | None) -> None:
        data = EXAMPLE.read_bytes()
        if size is not None:  # as a writer that cannot seek back leaves the header
            at = data_size_offset(data)
            data = data[:at] + struct.pack("<I", size) + data[at + 4 :]
        result = run("-f", "json", "-", stdin=data)
        assert result.returncode == 0, result.stderr
        assert json_record(result.stdout) == file_record(EXAMPLE)

    def test_raw_from_a_process_writing_irregular_pieces(self, tmp_path: Path) -> None:
        raw = tmp_path / "speech.raw"
        raw.write_bytes(example_pcm().astype("<i2").tobytes())
        with open(raw, "rb") as source:
            writer = subprocess.Popen(
                [sys.executable, "-c", IRREGULAR_WRITER], stdin=source, stdout=subprocess.PIPE
            )
            assert writer.stdout is not None
            result = subprocess.run(
                [str(COMMAND), "--raw", "-f", "json", "-"],
                stdin=writer.stdout,
                capture_output=True,
                text=True,
                timeout=300,
                check=False,
            )
            writer.stdout.close()
            assert writer.wait(60) == 0
        assert result.returncode == 0, result.stderr
        assert json_record(result.stdout) == file_record(EXAMPLE)

    def test_raw_at_another_rate(self, tmp_path: Path) -> None:
        pcm = example_pcm().astype(np.float64)
        at_8k = np.interp(np.arange(pcm.size // 2) / 8000, np.arange(pcm.size) / RATE, pcm)
        samples = np.rint(at_8k).astype("<i2")
        wav = tmp_path / "speech8k.wav"
        with wave.open(str(wav), "wb") as file:
            file.setnchannels(1)
            file.setsampwidth(2)
            file.setframerate(8000)
            file.writeframes(samples.tobytes())
        result = run("--raw", "--rate", "8000", "-f", "json", "-", stdin=samples.tobytes())
        assert result.returncode == 0, result.stderr
        assert json_record(result.stdout) == file_record(wav)

    def test_shaping_applies_to_standard_input(self) -> None:
        options = ("--max-segment", "1.5", "--pad-start", "0.1")
        result = run("-f", "json", *options, "-", stdin=EXAMPLE.read_bytes())
        assert result.returncode == 0, result.stderr
        shaped = run("-f", "json", *options, EXAMPLE)
        assert json_record(result.stdout) == {**json_record(shaped.stdout), "file": "-"}

    def test_table_names_standard_input(self) -> None:
        result = run("-", stdin=EXAMPLE.read_bytes())
        assert result.returncode == 0, result.stderr
        assert result.stdout.startswith("-: 4 segments, speech 1.508 s to 12.728 s, mean level 1909966\n")

    def test_terminal_is_refused(self) -> None:
        leader, follower = pty.openpty()
        try:
            result = subprocess.run(
                [str(COMMAND), "-"], stdin=follower, capture_output=True, text=True, timeout=60, check=False
            )
        finally:
            os.close(follower)
            os.close(leader)
        assert result.returncode == 1
        assert result.stderr == "korvanel: -: standard input is a terminal; pipe audio into it\n"

    @pytest.mark.parametrize(
        ("args", "text"),
        [
            (["-", "other.wav"], "live input (-, --raw, --follow) take one PATH, got 2"),
            (["--rate", "8000", "-"], "--rate applies to --raw input only"),
            (["--raw", "--rate", "12", "-"], "must be 1000 to 768000 Hz, got 12"),
            (["--raw", "--rate", "fast", "-"], "not a whole number of hertz: 'fast'"),
            (["--raw", "-f", "labels", "-"], "--format labels does not apply to live input"),
            (["--follow", "-f", "srt", "-"], "--format srt does not apply to live input"),
            (["--raw", "--plot", "p.png", "-"], "--plot does not apply to live input"),
            (["--follow", "--pad-end", "0.1", "-"], "segment shaping does not apply to --follow"),
        ],
        ids=[
            "two-inputs",
            "rate-without-raw",
            "absurd-rate",
            "rate-not-a-number",
            "labels",
            "srt",
            "raw-plot",
            "follow-shaped",
        ],
    )
    def test_usage_errors(self, args: list[str], text: str) -> None:
        result = run(*args, stdin=b"")
        assert result.returncode == 2
        assert text in result.stderr


class TestNamedStreams:
    def test_fifo(self, tmp_path: Path) -> None:
        with fifo_writer(tmp_path / "live.wav", EXAMPLE.read_bytes()) as fifo:
            result = run("-f", "json", fifo)
        assert result.returncode == 0, result.stderr
        assert json_record(result.stdout) == file_record(EXAMPLE, str(fifo))

    @pytest.mark.skipif(shutil.which("bash") is None, reason="needs bash for <(...)")
    def test_process_substitution(self) -> None:
        result = subprocess.run(
            ["bash", "-c", '"$0" -f json <(cat "$1")', str(COMMAND), str(EXAMPLE)],
            capture_output=True,
            text=True,
            timeout=300,
            check=False,
        )
        assert result.returncode == 0, result.stderr
        record = json_record(result.stdout)
        assert str(record["file"]).startswith("/dev/fd/")
        assert record == file_record(EXAMPLE, str(record["file"]))

    def test_nan_in_float_audio_is_one_line_naming_the_file(self, tmp_path: Path) -> None:
        samples = example_pcm().astype(np.float32) / 32768
        samples[40000] = np.nan
        path = tmp_path / "nan.wav"
        with open(path, "wb") as file:  # 32-bit float WAV
            data = samples.astype("<f4").tobytes()
            fmt = struct.pack("<HHIIHH", 3, 1, RATE, 4 * RATE, 4, 32)
            file.write(
                b"RIFF" + struct.pack("<I", 36 + len(data)) + b"WAVEfmt " + struct.pack("<I", 16) + fmt
            )
            file.write(b"data" + struct.pack("<I", len(data)) + data)
        result = run(path)
        assert result.returncode == 1
        assert (
            result.stderr
            == f"korvanel: {path}: the audio holds a NaN or infinite sample (frame 40000, 2.500 s)\n"
        )

    @pytest.mark.parametrize("device", ["/dev/null", "/dev/zero"])
    def test_device_is_refused(self, device: str) -> None:
        result = run(device)
        assert result.returncode == 1
        assert result.stderr == f"korvanel: {device}: a character device, not an audio file or stream\n"


class TestFollow:
    @pytest.mark.parametrize("output_format", ["json", "csv", "table"])
    def test_segments_then_summary(self, output_format: str) -> None:
        result = run("--follow", "-f", output_format, "-", stdin=EXAMPLE.read_bytes())
        assert result.returncode == 0, result.stderr
        lines = result.stdout.splitlines()
        expected = file_record(EXAMPLE)
        segments = expected["segments"]
        assert isinstance(segments, list)
        if output_format == "json":
            records = [json.loads(line) for line in lines]
            assert records[:-1] == [
                {"file": "-", "segment": number, **segment}
                for number, segment in enumerate(segments, start=1)
            ]
            assert records[-1] == {
                **{
                    key: expected[key]
                    for key in ("file", "sample_rate", "num_samples", "speech_found", "do_sad")
                },
                "segment_count": len(segments),
                "settings": presets.get("exact").to_dict(),
            }
        elif output_format == "csv":
            assert lines[0] == "file,segment,start,end,start_seconds,end_seconds,level"
            assert [line.split(",")[2:4] for line in lines[1:]] == [
                [str(s["start"]), str(s["end"])] for s in segments
            ]
        else:
            assert len(lines) == len(segments) + 2
            assert lines[-1] == "-: 4 segments, speech 1.508 s to 12.728 s, mean level 1909966"

    # Of recommended only the detector settings apply as the stream goes: what
    # needs the whole signal (its relative threshold, the gates) would hold
    # every segment back. natural runs whole, its segments final within its latency.
    @pytest.mark.parametrize("preset", ["exact", "recommended", "natural"])
    def test_a_segment_is_printed_before_the_input_ends(self, preset: str) -> None:
        pcm = example_pcm()
        # The first segment ends at 3.78 s (natural: 3.94 s); what follows it
        # lets the stream finalise it (natural's latency: 2.5 s).
        head = (7 if preset == "natural" else 6) * RATE
        with subprocess.Popen(
            [str(COMMAND), "--raw", "--follow", "--preset", preset, "-f", "json", "-"],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=subprocess.DEVNULL,
        ) as process:
            assert process.stdin is not None and process.stdout is not None
            try:
                process.stdin.write(pcm[:head].astype("<i2").tobytes())
                process.stdin.flush()
                ready, _, _ = select.select([process.stdout], [], [], 60)
                assert ready, "no segment while the input was still open"
                first = json.loads(process.stdout.readline())
                assert process.poll() is None  # still running: the input has not ended
                process.stdin.write(pcm[head:].astype("<i2").tobytes())
                process.stdin.close()
                rest = process.stdout.read().decode().splitlines()
                assert process.wait(60) == 0
            finally:
                process.kill()
        if preset == "natural":
            expected = korvanel_tools.detect(pcm, RATE, preset=preset)
        else:
            expected = korvanel_tools.detect(pcm, RATE, config=presets.get(preset).config)
        segment = expected.segments[0]
        assert (first["start"], first["end"], first["level"]) == (segment.start, segment.end, segment.level)
        assert len(rest) == len(expected.segments)


def _wait_until_reading(pid: int, path: Path) -> None:
    """Until the process has read past the file's first block, where /proc
    shows it (an hour can take less than a second on a fast core); elsewhere
    a second, by which the analysis has started on any machine at hand."""
    descriptors = Path(f"/proc/{pid}/fd")
    if not descriptors.is_dir():
        time.sleep(1.0)
        return
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        for link in list(descriptors.iterdir()):
            with contextlib.suppress(OSError):
                if os.readlink(link) == str(path):
                    info = (descriptors.parent / "fdinfo" / link.name).read_text()
                    if int(info.split()[1]) > 1024 * 1024:
                        return
        time.sleep(0.005)
    raise AssertionError("the command never started reading the file")


def test_ctrl_c_on_a_long_file_takes_effect_at_once(tmp_path: Path) -> None:
    """The file is fed to the detector in short blocks: an interrupt waits for one block at most."""
    path = tmp_path / "long.wav"
    with wave.open(str(path), "wb") as file:
        file.setnchannels(1)
        file.setsampwidth(2)
        file.setframerate(RATE)
        hour = np.resize(example_pcm(), 60 * 60 * RATE).tobytes()
        for _ in range(4):  # long enough to take seconds even on a fast core (an hour is 1 s on some)
            file.writeframes(hour)
    with subprocess.Popen([str(COMMAND), path], stdout=subprocess.PIPE, stderr=subprocess.PIPE) as process:
        _wait_until_reading(process.pid, path)
        assert process.poll() is None
        interrupted = time.monotonic()
        process.send_signal(signal.SIGINT)
        _, stderr = process.communicate(timeout=60)
        # 0.5 s promised; the slack is for a loaded or sanitized run, and still
        # far below the seconds that the rest of the four hours would take.
        assert time.monotonic() - interrupted < 2.0
    assert process.returncode == 130
    assert b"interrupted" in stderr and b"Traceback" not in stderr


@pytest.mark.parametrize("header", [False, True], ids=["raw", "wav"])
def test_ctrl_c_while_waiting_for_live_input(header: bool) -> None:
    args = ["--follow", "-"] if header else ["--raw", "--follow", "-"]
    with subprocess.Popen(
        [str(COMMAND), *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE
    ) as process:
        assert process.stdin is not None
        process.stdin.write(EXAMPLE.read_bytes()[:50_000] if header else example_pcm()[:8000].tobytes())
        process.stdin.flush()
        time.sleep(1.0)  # the command now waits for more input
        assert process.poll() is None
        interrupted = time.monotonic()
        process.send_signal(signal.SIGINT)
        _, stderr = process.communicate(timeout=60)
        assert time.monotonic() - interrupted < 2.0  # slack for a loaded or sanitized run
    assert process.returncode == 130
    assert stderr == b"korvanel: interrupted\n"
