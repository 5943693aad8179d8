"""korvanel_tools: audio loading, the detection API and its agreement with do_sad."""

from __future__ import annotations

import importlib.util
import struct
import subprocess
import sys
import wave
from pathlib import Path

import korvanel
import numpy as np
import pytest
from conftest import EXAMPLE, RATE
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import korvanel_tools
from korvanel_tools.atomic import atomic_text
from korvanel_tools.audio import AudioError, read_audio, to_detector_input

ZERO_RATE_WAV = (
    (b"RIFF" + struct.pack("<I", 40) + b"WAVEfmt " + struct.pack("<IHHIIHH", 16, 1, 1, 0, 0, 2, 16))
    + b"data"
    + struct.pack("<I", 4)
    + bytes(4)
)


def example_pcm() -> np.ndarray:
    with wave.open(str(EXAMPLE), "rb") as wav:
        return np.frombuffer(wav.readframes(wav.getnframes()), "<i2").copy()


def write_wav(
    path: Path, data: bytes, *, tag: int, channels: int, rate: int, bits: int, extensible: bool = False
) -> Path:
    """A RIFF/WAVE file with any format tag (the wave module writes PCM only)."""
    block = channels * bits // 8
    fmt = struct.pack("<HHIIHH", 0xFFFE if extensible else tag, channels, rate, rate * block, block, bits)
    if extensible:
        guid_tail = b"\x00\x00\x00\x00\x10\x00\x80\x00\x00\xaa\x00\x38\x9b\x71"
        fmt += struct.pack("<HHI", 22, bits, 0) + struct.pack("<H", tag) + guid_tail
    body = (
        b"WAVE" + b"fmt " + struct.pack("<I", len(fmt)) + fmt + b"data" + struct.pack("<I", len(data)) + data
    )
    path.write_bytes(b"RIFF" + struct.pack("<I", len(body)) + body)
    return path


def harmonic_speech(
    rng: np.random.Generator, seconds: float, syllables: int, f0: float, gain: float
) -> np.ndarray:
    """Syllable-like bursts of a harmonic complex with a gliding fundamental,
    separated by silences: the shape of voiced speech."""
    n = int(seconds * RATE)
    signal = np.zeros(n)
    edges = np.sort(rng.uniform(0.0, 1.0, 2 * syllables)) * n
    for start, end in zip(edges[0::2].astype(int), edges[1::2].astype(int), strict=True):
        t = np.arange(end - start) / RATE
        glide = f0 * (1.0 + 0.15 * np.sin(2 * np.pi * rng.uniform(1.0, 4.0) * t))
        phase = 2 * np.pi * np.cumsum(glide) / RATE
        burst = sum(np.sin(k * phase) / k for k in range(1, 12))
        signal[start:end] = burst * np.hanning(end - start)
    noise = rng.normal(0.0, 0.01, n)
    return np.clip((signal / 3.0 + noise) * gain * 32767, -32768, 32767).astype(np.int16)


def assert_matches_do_sad(pcm: np.ndarray, detection: korvanel_tools.Detection) -> None:
    expected = korvanel.do_sad(pcm.tolist(), int(pcm.size))
    assert list(detection.do_sad) == expected
    assert detection.speech_found == (len(detection.segments) > 0) == (len(expected) == 3)
    if detection.segments:
        assert detection.span == (detection.segments[0].detector_start, detection.segments[-1].detector_end)
        total = 0
        for segment in detection.segments:  # the detector's mean: integer parts, truncated each time
            total = int(total + segment.level)
        assert detection.mean_level == total // len(detection.segments)


class TestAgreementWithDoSad:
    def test_bundled_example(self) -> None:
        pcm = example_pcm()
        detection = korvanel_tools.detect(pcm, RATE)
        assert_matches_do_sad(pcm, detection)
        assert len(detection.segments) > 1
        assert len(detection.frames.start) == (pcm.size + 127) // 128

    @settings(max_examples=40, deadline=None, suppress_health_check=[HealthCheck.too_slow])
    @given(
        seed=st.integers(0, 2**32 - 1),
        seconds=st.floats(0.9, 4.0),
        syllables=st.integers(1, 6),
        f0=st.floats(80.0, 300.0),
        gain=st.floats(0.0, 1.0),
    )
    def test_generated_signals(
        self, seed: int, seconds: float, syllables: int, f0: float, gain: float
    ) -> None:
        pcm = harmonic_speech(np.random.default_rng(seed), seconds, syllables, f0, gain)
        assert_matches_do_sad(pcm, korvanel_tools.detect(pcm, RATE))

    @pytest.mark.parametrize("length", [0, 15999, 16000, 16001], ids=lambda n: f"{n}-samples")
    def test_short_inputs(self, length: int) -> None:
        pcm = example_pcm()[24000 : 24000 + length]
        assert_matches_do_sad(pcm, korvanel_tools.detect(pcm, RATE))

    def test_frame_trace_fields(self) -> None:
        frames = korvanel_tools.detect(example_pcm(), RATE).frames
        assert np.all(np.diff(frames.start) == 128)
        assert np.all(frames.f0[~frames.voiced] == 0.0)
        assert np.all((frames.f0[frames.voiced] > 75.0) & (frames.f0[frames.voiced] < 555.0))
        assert np.all(frames.score[frames.voiced] > 0.27)


def pcm_bytes(values: np.ndarray, width: int) -> bytes:
    """16-bit values as little-endian PCM of the given sample width."""
    if width == 1:  # unsigned, centred on 128
        return (values.astype(np.int32) // 256 + 128).astype(np.uint8).tobytes()
    wide = values.astype("<i4") << (8 * (width - 2))
    return wide.view(np.uint8).reshape(-1, 4)[:, :width].tobytes()


class TestLoading:
    SAMPLES = np.array([0, 1, -1, 256, -256, 32767, -32768, 12345, -12345, 0], dtype=np.int16)

    @pytest.mark.parametrize("width", [1, 2, 3, 4], ids=["8-bit", "16-bit", "24-bit", "32-bit"])
    def test_integer_pcm_to_16_bit(self, tmp_path: Path, width: int) -> None:
        path = tmp_path / "pcm.wav"
        with wave.open(str(path), "wb") as wav:
            wav.setnchannels(1)
            wav.setsampwidth(width)
            wav.setframerate(RATE)
            wav.writeframes(pcm_bytes(self.SAMPLES, width))
        pcm = to_detector_input(read_audio(path))
        expected = (self.SAMPLES // 256) * 256 if width == 1 else self.SAMPLES
        np.testing.assert_array_equal(pcm, expected)

    @pytest.mark.parametrize("extensible", [False, True], ids=["ieee-float", "extensible-float"])
    @pytest.mark.parametrize("bits", [32, 64])
    def test_float_wav_scaled_and_clipped(self, tmp_path: Path, bits: int, extensible: bool) -> None:
        values = np.array([0.0, 0.5, -0.5, 1.0, -1.0, 1.5, -1.5, 1 / 32768])
        data = values.astype({32: "<f4", 64: "<f8"}[bits]).tobytes()
        path = write_wav(
            tmp_path / "f.wav", data, tag=3, channels=1, rate=RATE, bits=bits, extensible=extensible
        )
        pcm = to_detector_input(read_audio(path))
        np.testing.assert_array_equal(pcm, [0, 16384, -16384, 32767, -32768, 32767, -32768, 1])

    def test_stereo_is_mixed_to_mono(self, tmp_path: Path) -> None:
        left = np.array([1000, -2000, 32767, 0], dtype=np.int16)
        right = np.array([3000, -4000, 32767, 1], dtype=np.int16)
        data = np.column_stack([left, right]).astype("<i2").tobytes()
        path = write_wav(tmp_path / "s.wav", data, tag=1, channels=2, rate=RATE, bits=16)
        np.testing.assert_array_equal(to_detector_input(read_audio(path)), [2000, -3000, 32767, 0])

    def test_other_rates_keep_the_original_time_axis(self) -> None:
        pcm = example_pcm()
        at_16k = korvanel_tools.detect(pcm, RATE)
        upsampled = np.interp(np.arange(pcm.size * 441 // 160) / 44100, np.arange(pcm.size) / RATE, pcm)
        at_44k = korvanel_tools.detect(upsampled.astype(np.int16), 44100)
        assert at_44k.num_samples == upsampled.size and at_44k.sample_rate == 44100
        assert len(at_44k.segments) == len(at_16k.segments)
        for ours, reference in zip(at_44k.segments, at_16k.segments, strict=True):
            assert ours.start_seconds == pytest.approx(reference.start_seconds, abs=0.05)
            assert ours.end_seconds == pytest.approx(reference.end_seconds, abs=0.05)
            assert ours.start == round(ours.detector_start * 44100 / RATE)
            assert ours.start_seconds == ours.detector_start / RATE

    @pytest.mark.parametrize(
        ("content", "reason"),
        [
            pytest.param(b"", "not a readable audio file", id="empty"),
            pytest.param(b"just some text, not audio\n", "not a readable audio file", id="text"),
            pytest.param(
                b"RIFF\x24\x00\x00\x00WAVEfmt ", r"not a readable audio file \(.*data", id="truncated-header"
            ),
            pytest.param(ZERO_RATE_WAV, "unusable sample rate 0 Hz", id="zero-rate"),
        ],
    )
    def test_bad_files(self, tmp_path: Path, content: bytes, reason: str) -> None:
        path = tmp_path / "bad.wav"
        path.write_bytes(content)
        with pytest.raises(AudioError, match=reason):
            korvanel_tools.detect_file(path)

    def test_truncated_data_is_refused(self, tmp_path: Path) -> None:
        whole = EXAMPLE.read_bytes()
        path = tmp_path / "cut.wav"
        path.write_bytes(whole[: len(whole) // 2])
        with pytest.raises(AudioError, match=r"truncated WAV file \(the header announces 469770 data bytes"):
            korvanel_tools.detect_file(path)


class TestArrays:
    def test_float_and_stereo_arrays(self) -> None:
        pcm = example_pcm()
        reference = korvanel_tools.detect(pcm, RATE)
        as_float = korvanel_tools.detect(pcm.astype(np.float32) / 32768.0, RATE)
        as_stereo = korvanel_tools.detect(np.column_stack([pcm, pcm]), RATE)
        assert as_float.do_sad == as_stereo.do_sad == reference.do_sad
        assert as_float.segments == as_stereo.segments == reference.segments

    @pytest.mark.parametrize(
        ("samples", "error"),
        [
            (np.full(10, 40000, np.int64), ValueError),
            (np.zeros((2, 2, 2), np.int16), ValueError),
        ],
        ids=["int64-beyond-16-bit", "three-dimensional"],
    )
    def test_refused_arrays(self, samples: np.ndarray, error: type[Exception]) -> None:
        with pytest.raises(error):
            korvanel_tools.detect(samples, RATE)

    def test_native_buffer_checks(self) -> None:
        from korvanel_tools import _native

        with pytest.raises(TypeError, match="signed 16-bit"):
            _native.run_detection(np.zeros(10, np.int32), 10)
        with pytest.raises(ValueError, match="contiguous"):
            _native.run_detection(np.zeros(20, np.int16)[::2], 10)
        with pytest.raises(ValueError, match="limit 11 exceeds the number of samples 10"):
            _native.run_detection(np.zeros(10, np.int16), 11)


@pytest.mark.parametrize("interruption", [RuntimeError, KeyboardInterrupt], ids=["error", "ctrl-c"])
def test_atomic_text_leaves_no_partial_file(tmp_path: Path, interruption: type[BaseException]) -> None:
    target = tmp_path / "out.json"
    target.write_text("old\n")
    with pytest.raises(interruption), atomic_text(target) as file:
        file.write("half of the new")
        raise interruption()
    assert target.read_text() == "old\n"
    assert list(tmp_path.iterdir()) == [target]


@pytest.mark.skipif(importlib.util.find_spec("mypy") is None, reason="needs mypy (extra lint)")
def test_mypy_sees_the_installed_korvanel_stub(tmp_path: Path) -> None:
    sample = tmp_path / "use_korvanel.py"
    sample.write_text("import korvanel\nreveal_type(korvanel.do_sad)\nkorvanel.do_sad('text', 1)\n")
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--no-incremental", "--strict", sample.name],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        check=False,
    )
    assert "Sequence[typing.SupportsIndex], typing.SupportsIndex) -> list[int]" in result.stdout
    assert 'Argument 1 to "do_sad" has incompatible type "str"' in result.stdout
    assert "import-not-found" not in result.stdout


def test_stub_lies_beside_the_module() -> None:
    assert (Path(korvanel.__file__).parent / "korvanel.pyi").is_file()
