"""Reading audio and turning it into the detector's input.

The detector analyses 16 kHz mono signed 16-bit samples. `read_audio` reads a
file into float samples on the 16-bit scale (full scale is +-32768), one column
per channel: WAV with the standard library alone, every other format that
libsndfile reads through `soundfile` (extra ``audio``). `to_detector_input`
mixes the channels to mono, resamples to 16 kHz with `soxr` (extra ``audio``)
when needed, and rounds to int16 with clipping. 16-bit mono 16 kHz audio passes
through unchanged, sample for sample.
"""

from __future__ import annotations

import os
import struct
import wave
from dataclasses import dataclass
from typing import Any

import numpy as np
import numpy.typing as npt

from korvanel_tools import _native

DETECTOR_RATE: int = _native.SAMPLE_RATE

FloatArray = npt.NDArray[np.float64]
Int16Array = npt.NDArray[np.int16]

_WAVE_FORMAT_PCM = 0x0001
_WAVE_FORMAT_IEEE_FLOAT = 0x0003
_WAVE_FORMAT_EXTENSIBLE = 0xFFFE


class AudioError(Exception):
    """A file or signal that cannot be analysed; the message is the reason."""


class MissingExtraError(AudioError):
    """An optional dependency is needed; the message names the install line."""

    def __init__(self, purpose: str, module: str, extra: str) -> None:
        super().__init__(f'{purpose} needs {module}: pip install "korvanel[{extra}]"')
        self.extra = extra


@dataclass(frozen=True, eq=False)
class Audio:
    """Decoded audio: shape (frames, channels), 16-bit scale, at sample_rate."""

    samples: FloatArray
    sample_rate: int

    @property
    def frames(self) -> int:
        return int(self.samples.shape[0])

    @property
    def channels(self) -> int:
        return int(self.samples.shape[1])


def read_audio(path: str | os.PathLike[str]) -> Audio:
    """Reads a sound file. Raises AudioError (or OSError) with the reason."""
    with open(path, "rb") as file:
        head = file.read(12)
    if head[:4] == b"RIFF" and head[8:12] == b"WAVE":
        audio = _read_wav(path)
    else:
        audio = _read_with_soundfile(path, "not a WAV file; reading other formats")
    if audio.sample_rate <= 0:
        raise AudioError(f"invalid sample rate {audio.sample_rate} Hz")
    return audio


def to_detector_input(audio: Audio) -> Int16Array:
    """Mono, 16 kHz, int16 with clipping: what the detector analyses."""
    if audio.channels == 0:
        raise AudioError("the audio has no channels")
    mono = audio.samples.mean(axis=1) if audio.channels > 1 else audio.samples[:, 0]
    if audio.sample_rate != DETECTOR_RATE and mono.size > 0:
        mono = _resample(mono, audio.sample_rate)
    return np.clip(np.rint(mono), -32768, 32767).astype(np.int16)


def _resample(mono: FloatArray, sample_rate: int) -> FloatArray:
    try:
        import soxr
    except ImportError:
        raise MissingExtraError(
            f"resampling from {sample_rate} Hz to {DETECTOR_RATE} Hz", "soxr", "audio"
        ) from None
    resampled: FloatArray = soxr.resample(mono, sample_rate, DETECTOR_RATE, quality="HQ")
    return resampled


def _read_wav(path: str | os.PathLike[str]) -> Audio:
    try:
        with wave.open(os.fspath(path), "rb") as wav:
            return _read_pcm(wav)
    except EOFError:
        raise AudioError("truncated WAV file (the header is incomplete)") from None
    except wave.Error as error:
        if "unknown format" not in str(error) and "unknown extended format" not in str(error):
            raise AudioError(f"truncated or damaged WAV file ({error})") from None
    # `wave` reads integer PCM only; float WAV is parsed here, other encodings
    # (A-law, ADPCM, ...) are left to libsndfile.
    header = _read_wav_header(path)
    if header.format_tag == _WAVE_FORMAT_IEEE_FLOAT:
        return _read_float_wav(path, header)
    return _read_with_soundfile(path, f"reading WAV encoding 0x{header.format_tag:04x} (not PCM or float)")


def _read_pcm(wav: wave.Wave_read) -> Audio:
    channels, width, rate, frames = (
        wav.getnchannels(),
        wav.getsampwidth(),
        wav.getframerate(),
        wav.getnframes(),
    )
    data = wav.readframes(frames)
    held = len(data) // (channels * width)
    if held < frames:
        raise AudioError(f"truncated WAV file (the header announces {frames} frames, it holds {held})")
    return Audio(_decode_pcm(data, width).reshape(-1, channels), rate)


def _decode_pcm(data: bytes, width: int) -> FloatArray:
    """Little-endian integer PCM of 1..4 bytes to the 16-bit scale."""
    if width == 1:  # 8-bit WAV is unsigned, centred on 128
        return (np.frombuffer(data, np.uint8).astype(np.float64) - 128.0) * 256.0
    if width == 2:
        return np.frombuffer(data, "<i2").astype(np.float64)
    if width == 3:
        triples = np.frombuffer(data, np.uint8).reshape(-1, 3).astype(np.int32)
        values = triples[:, 0] | (triples[:, 1] << 8) | (triples[:, 2] << 16)
        values = np.where(values >= 1 << 23, values - (1 << 24), values)
        return values.astype(np.float64) / 256.0
    if width == 4:
        return np.frombuffer(data, "<i4").astype(np.float64) / 65536.0
    raise AudioError(f"unsupported WAV sample width of {width} bytes")


@dataclass(frozen=True)
class _WavHeader:
    format_tag: int  # the sub-format's tag for WAVE_FORMAT_EXTENSIBLE
    channels: int
    sample_rate: int
    bits: int
    data_offset: int
    data_size: int


def _read_wav_header(path: str | os.PathLike[str]) -> _WavHeader:
    """Walks the RIFF chunks for 'fmt ' and 'data'."""
    with open(path, "rb") as file:
        file.seek(12)
        fmt: tuple[int, int, int, int] | None = None
        while True:
            chunk = file.read(8)
            if len(chunk) < 8:
                raise AudioError("truncated WAV file (no data chunk)")
            name, size = chunk[:4], struct.unpack("<I", chunk[4:])[0]
            if name == b"fmt ":
                fmt = _parse_fmt(file.read(size))
            elif name == b"data":
                if fmt is None:
                    raise AudioError("not a valid WAV file (data before the format chunk)")
                return _WavHeader(*fmt, data_offset=file.tell(), data_size=size)
            else:
                file.seek(size, os.SEEK_CUR)
            if size % 2:  # chunks are padded to an even size
                file.seek(1, os.SEEK_CUR)


def _parse_fmt(body: bytes) -> tuple[int, int, int, int]:
    if len(body) < 16:
        raise AudioError("truncated WAV file (short format chunk)")
    tag, channels, rate, _, _, bits = struct.unpack("<HHIIHH", body[:16])
    if tag == _WAVE_FORMAT_EXTENSIBLE:
        if len(body) < 26:
            raise AudioError("truncated WAV file (short extensible format chunk)")
        tag = struct.unpack("<H", body[24:26])[0]  # first field of the sub-format GUID
    return tag, channels, rate, bits


def _read_float_wav(path: str | os.PathLike[str], header: _WavHeader) -> Audio:
    dtypes = {32: "<f4", 64: "<f8"}
    if header.bits not in dtypes or header.channels == 0:
        raise AudioError(f"unsupported float WAV ({header.bits} bits, {header.channels} channels)")
    frame_bytes = header.channels * header.bits // 8
    with open(path, "rb") as file:
        file.seek(header.data_offset)
        data = file.read(header.data_size)
    frames = header.data_size // frame_bytes
    held = len(data) // frame_bytes
    if held < frames:
        raise AudioError(f"truncated WAV file (the header announces {frames} frames, it holds {held})")
    values = np.frombuffer(data[: held * frame_bytes], dtypes[header.bits]).astype(np.float64)
    return Audio(values.reshape(-1, header.channels) * 32768.0, header.sample_rate)


def _read_with_soundfile(path: str | os.PathLike[str], purpose: str) -> Audio:
    try:
        import soundfile
    except ImportError:
        raise MissingExtraError(purpose, "soundfile", "audio") from None
    try:
        data: Any
        data, rate = soundfile.read(os.fspath(path), dtype="float64", always_2d=True)
    except RuntimeError as error:  # soundfile.LibsndfileError and its kin
        reason = getattr(error, "error_string", str(error))
        raise AudioError(f"not a readable audio file ({reason})") from None
    return Audio(np.asarray(data, dtype=np.float64) * 32768.0, int(rate))
