"""Reading audio in blocks: every WAV variant, pipes, FIFOs, devices, hostile headers, the block converter."""

from __future__ import annotations

import contextlib
import os
import struct
import subprocess
import sys
import threading
import time
import wave
from collections.abc import Iterator
from pathlib import Path

import korvanel
import numpy as np
import pytest
import soundfile
import soxr
from conftest import EXAMPLE, RATE, fifo_writer
from hypothesis import given, settings
from hypothesis import strategies as st

import korvanel_tools
from korvanel_tools.audio import (
    MAX_DETECTOR_SAMPLES,
    AudioError,
    BlockConverter,
    open_audio,
    read_audio,
    to_detector_input,
)
from korvanel_tools.detector import analyse


def example_pcm() -> np.ndarray:
    with wave.open(str(EXAMPLE), "rb") as wav:
        return np.frombuffer(wav.readframes(wav.getnframes()), "<i2").copy()


def reference_input(samples: np.ndarray, rate: int) -> np.ndarray:
    """The detector's input computed on the whole signal at once: samples
    (frames, channels) on the -1..1 scale, mean of channels, soxr on the whole,
    rint and clip."""
    mono = (samples * 32768.0).mean(axis=1)
    if rate != RATE:
        mono = soxr.resample(mono, rate, RATE, quality="HQ")
    return np.clip(np.rint(mono), -32768, 32767).astype(np.int16)


def assert_same_detection(ours: korvanel_tools.Detection, reference: korvanel_tools.Detection) -> None:
    assert ours.do_sad == reference.do_sad
    assert ours.segments == reference.segments
    assert (ours.sample_rate, ours.num_samples) == (reference.sample_rate, reference.num_samples)


def speech_at(rate: int, channels: int, seconds: float = 4.0) -> np.ndarray:
    """A stretch of the bundled speech at rate (linear interpolation), -1..1, (frames, channels)."""
    pcm = example_pcm()[: int(seconds * RATE)].astype(np.float64) / 32768.0
    if rate != RATE:
        pcm = np.interp(np.arange(pcm.size * rate // RATE) / rate, np.arange(pcm.size) / RATE, pcm)
    columns = [pcm * (0.9**channel) for channel in range(channels)]  # each channel a little quieter
    return np.column_stack(columns)


def data_chunk_size_offset(data: bytes) -> int:
    """Where the data chunk's size field lies in a RIFF/WAVE file."""
    offset = 12
    while data[offset : offset + 4] != b"data":
        offset += 8 + struct.unpack("<I", data[offset + 4 : offset + 8])[0]
    return offset + 4


def with_data_size(data: bytes, size: int) -> bytes:
    """A WAV file as a writer that cannot seek back leaves it."""
    at = data_chunk_size_offset(data)
    return data[:at] + struct.pack("<I", size) + data[at + 4 :]


def wav_header(*, tag: int, channels: int, rate: int, bits: int, data_size: int) -> bytes:
    block = channels * bits // 8
    fmt = struct.pack("<HHIIHH", tag, channels, rate, rate * block, block, bits)
    return (
        b"RIFF"
        + struct.pack("<I", 36 + data_size)
        + b"WAVEfmt "
        + struct.pack("<I", 16)
        + fmt
        + (b"data" + struct.pack("<I", data_size))
    )


class _Pipe:
    """A real pipe, written by a thread in pieces; its reading end as a path."""

    def __init__(self, data: bytes, piece: int = 4093) -> None:
        self.reader, writer = os.pipe()
        self.path = f"/dev/fd/{self.reader}"

        def write() -> None:
            try:
                for start in range(0, len(data), piece):
                    os.write(writer, data[start : start + piece])
            except BrokenPipeError:
                pass
            finally:
                os.close(writer)

        self.thread = threading.Thread(target=write, daemon=True)
        self.thread.start()

    def close(self) -> None:
        os.close(self.reader)
        self.thread.join(10)


@contextlib.contextmanager
def through_pipe(data: bytes, piece: int = 4093) -> Iterator[str]:
    pipe = _Pipe(data, piece)
    try:
        yield pipe.path
    finally:
        pipe.close()


WAV_VARIANTS = [
    pytest.param(fmt, subtype, rate, channels, id=f"{fmt}-{subtype}-{rate}-{channels}ch")
    for fmt, subtype, rate, channels in [
        ("WAV", "PCM_U8", 16000, 1),
        ("WAV", "PCM_16", 16000, 1),
        ("WAV", "PCM_24", 16000, 1),
        ("WAV", "PCM_32", 16000, 1),
        ("WAV", "FLOAT", 16000, 1),
        ("WAV", "DOUBLE", 16000, 1),
        ("WAV", "ULAW", 8000, 1),
        ("WAVEX", "PCM_16", 16000, 1),
        ("WAVEX", "PCM_24", 48000, 2),
        ("WAVEX", "FLOAT", 44100, 1),
        ("WAV", "PCM_16", 44100, 2),
        ("WAV", "PCM_16", 8000, 1),
        ("WAV", "PCM_16", 22050, 6),
        ("WAV", "FLOAT", 96000, 2),
        ("FLAC", "PCM_16", 16000, 1),
        ("FLAC", "PCM_24", 32000, 2),
        ("OGG", "VORBIS", 16000, 1),
    ]
]


class TestVariants:
    @pytest.mark.parametrize(("container", "subtype", "rate", "channels"), WAV_VARIANTS)
    def test_read_like_the_whole_signal(
        self, tmp_path: Path, container: str, subtype: str, rate: int, channels: int
    ) -> None:
        path = tmp_path / f"speech.{container.lower().replace('wavex', 'wav')}"
        soundfile.write(path, speech_at(rate, channels), rate, subtype=subtype, format=container)
        stored, stored_rate = soundfile.read(path, dtype="float64", always_2d=True)
        expected = reference_input(stored, stored_rate)

        np.testing.assert_array_equal(to_detector_input(read_audio(path)), expected)
        detection = korvanel_tools.detect_file(path)
        assert_same_detection(detection, analyse(expected, rate, stored.shape[0]))
        assert detection.speech_found

    def test_16k_mono_16bit_is_do_sad_of_the_raw_samples(self, tmp_path: Path) -> None:
        pcm = example_pcm()  # longer than one block
        for name, writer in [("wave", "wave"), ("soundfile", "WAVEX")]:
            path = tmp_path / f"{name}.wav"
            if writer == "wave":
                with wave.open(str(path), "wb") as wav:
                    wav.setnchannels(1)
                    wav.setsampwidth(2)
                    wav.setframerate(RATE)
                    wav.writeframes(pcm.tobytes())
            else:
                soundfile.write(path, pcm, RATE, subtype="PCM_16", format=writer)
            detection = korvanel_tools.detect_file(path)
            assert list(detection.do_sad) == korvanel.do_sad(pcm, pcm.size)
            assert_same_detection(detection, analyse(pcm, RATE, pcm.size))

    def test_int16_blocks_come_straight_from_the_file(self, tmp_path: Path) -> None:
        pcm = example_pcm()
        path = tmp_path / "speech.wav"
        soundfile.write(path, pcm, RATE, subtype="PCM_16")
        with open_audio(path) as reader:
            blocks = list(reader.blocks())
        assert all(block.dtype == np.int16 and block.shape[1] == 1 for block in blocks)
        assert len(blocks) > 1
        np.testing.assert_array_equal(np.concatenate(blocks)[:, 0], pcm)

    def test_frame_trace_only_when_asked(self) -> None:
        assert korvanel_tools.detect_file(EXAMPLE).frames is None
        frames = korvanel_tools.detect_file(EXAMPLE, keep_frames=True).frames
        assert frames is not None and len(frames.start) == (example_pcm().size + 127) // 128

    def test_progress_within_the_file(self) -> None:
        calls: list[tuple[int, int | None]] = []
        korvanel_tools.detect_file(EXAMPLE, progress=lambda done, total: calls.append((done, total)))
        frames = example_pcm().size
        assert len(calls) > 1 and calls[-1] == (frames, frames)
        assert [done for done, _ in calls] == sorted(done for done, _ in calls)


PIPE_SIZES = [0, 0x7FFFF000, 0x7FFFFFFF, 0xFFFFFFFF]


class TestPipeWrittenWav:
    @pytest.mark.parametrize("subtype", ["PCM_16", "FLOAT"])
    @pytest.mark.parametrize("size", PIPE_SIZES, ids=hex)
    def test_file_and_pipe(self, tmp_path: Path, size: int, subtype: str) -> None:
        proper = tmp_path / "proper.wav"
        soundfile.write(proper, speech_at(RATE, 1, seconds=3.0), RATE, subtype=subtype)
        expected = korvanel_tools.detect_file(proper)
        written = tmp_path / "streamed.wav"
        written.write_bytes(with_data_size(proper.read_bytes(), size))
        assert_same_detection(korvanel_tools.detect_file(written), expected)
        with through_pipe(written.read_bytes()) as path:
            assert_same_detection(korvanel_tools.detect_file(path), expected)

    def test_espeak_style_header_with_odd_chunks(self, tmp_path: Path) -> None:
        pcm = example_pcm()[:40000]
        body = b"LIST" + struct.pack("<I", 5) + b"INFOx\x00"  # odd size, padded
        header = wav_header(tag=1, channels=1, rate=RATE, bits=16, data_size=0x7FFFF000)
        at = header.index(b"data")
        data = header[:at] + body + header[at:] + pcm.tobytes()
        expected = analyse(pcm, RATE, pcm.size)
        with through_pipe(data, piece=777) as path:
            assert_same_detection(korvanel_tools.detect_file(path), expected)

    def test_truncated_file_is_refused(self, tmp_path: Path) -> None:
        path = tmp_path / "cut.wav"
        path.write_bytes(EXAMPLE.read_bytes()[:20044])
        with pytest.raises(AudioError, match=r"truncated WAV file \(the header announces 469770 data bytes"):
            korvanel_tools.detect_file(path)


class TestStreamsAndDevices:
    def test_fifo(self, tmp_path: Path) -> None:
        with fifo_writer(tmp_path / "live.wav", EXAMPLE.read_bytes(), chunk=1000) as fifo:
            detection = korvanel_tools.detect_file(fifo)
        assert_same_detection(detection, korvanel_tools.detect_file(EXAMPLE))

    @pytest.mark.parametrize("container", ["FLAC", "OGG", "AIFF", "AU"])
    def test_other_formats_through_a_pipe(self, tmp_path: Path, container: str) -> None:
        path = tmp_path / f"speech.{container.lower()}"
        soundfile.write(path, speech_at(22050, 2, seconds=3.0), 22050, format=container)
        with through_pipe(path.read_bytes()) as piped:
            assert_same_detection(korvanel_tools.detect_file(piped), korvanel_tools.detect_file(path))

    def test_unknown_stream_is_refused_early(self) -> None:
        noise = np.random.default_rng(3).integers(-5000, 5000, 400_000).astype("<i2").tobytes()
        with (
            through_pipe(noise) as path,
            pytest.raises(AudioError, match="headerless 16-bit PCM needs --raw"),
        ):
            korvanel_tools.detect_file(path)

    @pytest.mark.parametrize("size", [None, 0xFFFFFFFF], ids=["stated", "unknown"])
    def test_stream_length_as_the_header_states_it(self, size: int | None) -> None:
        data = EXAMPLE.read_bytes()
        frames = example_pcm().size
        with (
            through_pipe(data if size is None else with_data_size(data, size)) as path,
            open_audio(path) as reader,
        ):
            assert reader.format.frames == (frames if size is None else None)
            assert sum(block.shape[0] for block in reader.blocks()) == frames

    @pytest.mark.parametrize("raw", [False, True], ids=["wav", "raw"])
    def test_non_blocking_standard_input_is_waited_for(self, raw: bool) -> None:
        pcm = example_pcm()
        data = pcm.astype("<i2").tobytes() if raw else EXAMPLE.read_bytes()
        script = (
            "import os, sys, korvanel_tools\n"
            "os.set_blocking(0, False)  # as some shells and tools leave it\n"
            f"print(korvanel_tools.detect_file('-', raw_rate={RATE if raw else None}).do_sad)\n"
        )
        with subprocess.Popen(
            [sys.executable, "-c", script], stdin=subprocess.PIPE, stdout=subprocess.PIPE
        ) as child:
            assert child.stdin is not None and child.stdout is not None
            for start in range(0, len(data), 50_000):  # slower than the reader
                child.stdin.write(data[start : start + 50_000])
                child.stdin.flush()
                time.sleep(0.01)
            child.stdin.close()
            printed = child.stdout.read().decode()
        assert child.returncode == 0
        assert printed == f"{tuple(korvanel.do_sad(pcm, pcm.size))}\n"

    def test_raw_pcm_in_irregular_pieces(self) -> None:
        pcm = example_pcm()
        with through_pipe(pcm.astype("<i2").tobytes(), piece=333) as path:  # odd: pieces split samples
            detection = korvanel_tools.detect_file(path, raw_rate=RATE)
        assert_same_detection(detection, analyse(pcm, RATE, pcm.size))

    @pytest.mark.parametrize("device", ["/dev/null", "/dev/zero"])
    def test_devices_are_refused(self, device: str) -> None:
        started = time.monotonic()
        with pytest.raises(AudioError, match="a character device, not an audio file"):
            korvanel_tools.detect_file(device)
        assert time.monotonic() - started < 5


class TestHostileHeaders:
    @pytest.mark.parametrize(
        ("tag", "channels", "rate", "bits", "reason"),
        [
            (1, 1, 1, 16, "unusable sample rate 1 Hz"),
            (3, 1, 1, 32, "unusable sample rate 1 Hz"),
            (1, 1, 4_000_000, 16, "unusable sample rate 4000000 Hz"),
            (1, 2000, 16000, 16, "unusable channel count 2000"),
        ],
        ids=["pcm-1hz", "float-1hz", "4mhz", "2000-channels"],
    )
    def test_refused_before_decoding(
        self, tmp_path: Path, tag: int, channels: int, rate: int, bits: int, reason: str
    ) -> None:
        data = bytes(64 * 1024)
        path = tmp_path / "absurd.wav"
        path.write_bytes(
            wav_header(tag=tag, channels=channels, rate=rate, bits=bits, data_size=len(data)) + data
        )
        started = time.monotonic()
        with pytest.raises(AudioError, match=reason):
            korvanel_tools.detect_file(path)
        assert time.monotonic() - started < 5

    def test_longer_than_the_detector_counts(self, tmp_path: Path) -> None:
        frames = MAX_DETECTOR_SAMPLES // 16 + 1  # at 1000 Hz, 16x as many samples at 16 kHz
        path = tmp_path / "sparse.wav"
        with open(path, "wb") as file:
            file.write(wav_header(tag=1, channels=1, rate=1000, bits=16, data_size=2 * frames))
            file.truncate(44 + 2 * frames)  # sparse: nothing is written
        with pytest.raises(AudioError, match=r"too long for the detector \(2147483648 samples"):
            korvanel_tools.detect_file(path)

    @pytest.mark.parametrize("bad", [np.nan, np.inf, -np.inf], ids=["nan", "inf", "-inf"])
    def test_non_finite_float_audio(self, tmp_path: Path, bad: float) -> None:
        samples = speech_at(RATE, 1, seconds=2.0)[:, 0].astype(np.float32)
        samples[24000] = bad
        path = tmp_path / "nan.wav"
        soundfile.write(path, samples, RATE, subtype="FLOAT")
        with pytest.raises(AudioError, match=r"NaN or infinite sample \(frame 24000, 1\.500 s\)"):
            korvanel_tools.detect_file(path)


class TestBlockConverter:
    @settings(max_examples=25, deadline=None)
    @given(
        rate=st.sampled_from([8000, 11025, 16000, 22050, 44100, 48000, 12345]),
        channels=st.integers(1, 3),
        as_float=st.booleans(),
        cuts=st.lists(st.integers(1, 6000), min_size=1, max_size=30),
        seed=st.integers(0, 2**32 - 1),
    )
    def test_blocks_equal_the_whole_signal(
        self, rate: int, channels: int, as_float: bool, cuts: list[int], seed: int
    ) -> None:
        rng = np.random.default_rng(seed)
        frames = sum(cuts) + int(rng.integers(0, 3000))
        signal = rng.normal(0.0, 0.4, (frames, channels)).clip(-1.2, 1.2)  # some beyond full scale
        samples = signal if as_float else np.rint(signal * 32767).clip(-32768, 32767).astype(np.int16)
        as_16bit = samples * 32768.0 if as_float else samples.astype(np.float64)
        expected = reference_input(as_16bit / 32768.0, rate)

        converter = BlockConverter(rate)
        parts, start = [], 0
        for cut in [*cuts, frames]:
            parts.append(converter.convert(samples[start : start + cut]))
            start = min(start + cut, frames)
        parts.append(converter.finish())
        np.testing.assert_array_equal(np.concatenate(parts), expected)
        assert converter.frames_in == frames

    def test_16k_mono_int16_passes_unchanged(self) -> None:
        block = example_pcm()
        converted = BlockConverter(RATE).convert(block)
        assert converted.dtype == np.int16 and np.shares_memory(converted, block)

    def test_refuses_what_it_cannot_read(self) -> None:
        with pytest.raises(TypeError, match="got int8"):
            BlockConverter(RATE).convert(np.zeros(10, np.int8))
        with pytest.raises(ValueError, match="sample_rate must be"):
            BlockConverter(10)


class TestStreamAtAnyRate:
    """Stream converts its blocks as files are converted, so both agree on every rate."""

    @pytest.mark.parametrize("rate", [8000, 16000, 22050, 44100, 48000])
    @pytest.mark.parametrize(("encoding", "channels"), [("float", 1), ("int16", 2), ("float", 2)])
    def test_stream_equals_the_file_and_the_whole_signal(
        self, tmp_path: Path, rate: int, encoding: str, channels: int
    ) -> None:
        signal = speech_at(rate, channels, seconds=3.0)
        if encoding == "int16":
            samples = np.rint(signal * 32767).astype(np.int16)
            path = tmp_path / "speech.wav"
            soundfile.write(path, samples, rate, subtype="PCM_16")
            as_unit = samples / 32768.0
        else:
            samples = signal
            path = tmp_path / "speech.wav"
            soundfile.write(path, samples, rate, subtype="DOUBLE")
            as_unit = samples
        whole = analyse(reference_input(as_unit, rate), rate, samples.shape[0])

        cuts = np.cumsum(np.random.default_rng(rate + channels).integers(1, 9000, 40))
        with korvanel_tools.Stream(rate) as stream:
            found = [
                s for block in np.split(samples, cuts[cuts < samples.shape[0]]) for s in stream.feed(block)
            ]
            found += stream.finish()
        assert tuple(found) == whole.segments
        assert_same_detection(stream.detection(), whole)
        assert_same_detection(korvanel_tools.detect_file(path), whole)

    def test_float_blocks_at_16k_equal_their_int16_scale(self) -> None:
        pcm = example_pcm()
        with korvanel_tools.Stream() as as_int, korvanel_tools.Stream() as as_float:
            for block in np.array_split(pcm, 9):
                as_int.feed(block)
                as_float.feed(block.astype(np.float32) / 32768.0)
        assert as_int.do_sad == as_float.do_sad == tuple(korvanel.do_sad(pcm, pcm.size))
        assert as_int.segments == as_float.segments

    def test_non_finite_block(self) -> None:
        stream = korvanel_tools.Stream(44100)
        stream.feed(np.zeros(44100))
        with pytest.raises(AudioError, match=r"NaN or infinite sample \(frame 44102, 1\.000 s\)"):
            stream.feed(np.array([0.0, 0.0, np.nan]))
