"""Reading audio in blocks and turning it into the detector's input.

The detector analyses 16 kHz mono signed 16-bit samples. `open_audio` opens a
file, a FIFO or standard input ("-") and checks what its header claims (rate,
channels, length) before anything is decoded; `AudioReader.blocks` then yields
the audio a block at a time, shape (frames, channels), int16 or float64 on the
-1..1 scale. `BlockConverter` turns such blocks into detector input: channels
mixed by their mean, other rates resampled with soxr's streaming resampler,
rounded and clipped to int16. 16 kHz mono int16 passes through unchanged.

Decoding: 16-bit PCM WAV is read with the standard library (`wave` parses
the header, the samples are read as int16 as they are), because importing
soundfile costs more than analysing a ten-second file; every other format
and encoding goes to libsndfile through soundfile. Streams (pipes, FIFOs,
standard input) are read as they arrive when they are WAV; other formats are
copied to a temporary file first, as libsndfile reads FLAC, among others,
from seekable input only.
"""

from __future__ import annotations

import contextlib
import io
import numbers
import os
import select
import stat
import struct
import sys
import threading
import wave
from collections.abc import Callable, Iterator
from dataclasses import dataclass
from types import TracebackType
from typing import Any, TypeGuard, cast

import numpy as np
import numpy.typing as npt

from korvanel_tools.failures import ReasonError
from korvanel_tools.results import DETECTOR_RATE

MAX_DETECTOR_SAMPLES = 2**31 - 1  # the detector counts positions in 32 bits
MIN_RATE, MAX_RATE = 1_000, 768_000  # outside: no audio hardware or format in use, a damaged header
MAX_CHANNELS = 1024  # libsndfile's own limit
FULL_SCALE = 32768.0  # float audio on the -1..1 scale times this is on the 16-bit scale
STDIN = "-"

FloatArray = npt.NDArray[np.float64]
Int16Array = npt.NDArray[np.int16]
Block = npt.NDArray[Any]  # (frames, channels), int16 or float64 on the -1..1 scale

# Samples per block when reading files: 8 s of 16 kHz mono, a few ms of analysis.
_FILE_BLOCK_SAMPLES = 1 << 17
# Streams are read as their data arrives, at most this much at once.
_STREAM_BLOCK_SAMPLES = 1 << 12
# How far into a stream or file the data chunk of a WAV header is looked for.
_HEAD_LIMIT = 1 << 20
# Data sizes that a WAV writer which cannot seek back leaves in the header:
# 0 (Python's wave), 0x7FFFF000 (sox, espeak-ng), 0x7FFFFFFF, 0xFFFFFFFF (ffmpeg).
_STREAMED_DATA_SIZE = 0x7FFF0000
_PIPE_CHUNK = 1 << 16
# How much of a stream in another format than WAV is looked at to recognise it.
_SNIFF_BYTES = 1 << 16


class AudioError(ReasonError):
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


@dataclass(frozen=True)
class AudioFormat:
    """What a header says: frames is None for a stream of unknown length."""

    sample_rate: int
    channels: int
    frames: int | None


def whole_hertz(sample_rate: object) -> int:
    """A sample rate given by a caller, as an int; TypeError for anything
    that is not a whole number (a string, a float, a bool)."""
    if isinstance(sample_rate, bool) or not isinstance(sample_rate, numbers.Integral):
        raise TypeError(f"sample_rate must be a whole number of Hz, got {sample_rate!r}")
    return int(sample_rate)


def detector_length(frames: int, sample_rate: int) -> int:
    """An upper bound of the number of 16 kHz samples that frames become."""
    return -(-frames * DETECTOR_RATE // sample_rate)


def check_format(audio_format: AudioFormat) -> None:
    """Refuses, with the reason, what no recording can be (before decoding)."""
    rate, channels, frames = audio_format.sample_rate, audio_format.channels, audio_format.frames
    if not MIN_RATE <= rate <= MAX_RATE:
        raise AudioError(f"unusable sample rate {rate} Hz (accepted: {MIN_RATE} to {MAX_RATE} Hz)")
    if not 1 <= channels <= MAX_CHANNELS:
        raise AudioError(f"unusable channel count {channels} (accepted: 1 to {MAX_CHANNELS})")
    if frames is not None and detector_length(frames, rate) > MAX_DETECTOR_SAMPLES:
        raise AudioError(too_long_reason(detector_length(frames, rate)))


def too_long_reason(detector_samples: int) -> str:
    hours = MAX_DETECTOR_SAMPLES / DETECTOR_RATE / 3600
    return (
        f"too long for the detector ({detector_samples} samples at {DETECTOR_RATE} Hz, "
        f"at most {MAX_DETECTOR_SAMPLES}: {hours:.1f} hours)"
    )


FLOAT_LIMIT = 4.0
"""The largest magnitude a float sample may have: float audio is on the -1..1
scale, and a little beyond it is audio that clips (12 dB of headroom here);
far beyond it are 16-bit values stored as floats, which would be misread."""


class SampleError(AudioError, ValueError):
    """Samples that would be misread; the message says what was expected."""


def sample_array(samples: object, *, sequences: bool) -> npt.NDArray[Any]:
    """An array of samples as it comes in, before sample_columns: numpy
    arrays as they are, any other buffer (array.array, a memoryview) read as
    its format says, Python sequences only when `sequences`. Raw bytes
    (bytes, bytearray, a memoryview of unsigned bytes) are refused with
    TypeError: they say nothing of the samples' format."""
    if isinstance(samples, np.ndarray):
        return samples
    if isinstance(samples, list | tuple):
        if sequences:
            return np.asarray(samples)
        raise TypeError(
            "samples must be a numpy array or a buffer of int16 (array('h')), not a Python sequence"
        )
    try:
        view = memoryview(samples)  # type: ignore[arg-type]
    except TypeError:
        if sequences:
            return np.asarray(samples)
        raise TypeError(
            f"samples must be a numpy array or a buffer, not a {type(samples).__name__}"
        ) from None
    if view.format in ("B", "c"):
        raise TypeError(
            "samples must be an array of samples, not raw bytes (which say nothing of their format): "
            "for 16-bit PCM pass np.frombuffer(data, np.int16)"
        )
    return np.asarray(view)


def sample_columns(
    samples: npt.NDArray[Any], *, sample_rate: int, first_frame: int = 0, whole_signal: bool = False
) -> npt.NDArray[Any]:
    """The one rule for arrays of samples, wherever they come in (detect, a
    stream's blocks, a file's blocks): samples as (frames, channels) in native
    byte order, int16, uint8, int32 or floating point; other integer types
    become int16. What a dtype means is told in detect's documentation.

    Refused with SampleError: a shape of other than one or two dimensions, no
    channels, NaN or infinite samples (their position counted from
    first_frame), float samples beyond FLOAT_LIMIT, integers of other types
    outside -32768..32767. With TypeError: dtypes that say nothing about a
    scale. whole_signal adds the tests only a whole signal can pass (a block
    of a stream is too short to tell): more channels than frames (channels
    first), int32 samples all within the 16-bit range."""
    if samples.ndim not in (1, 2):
        raise SampleError(f"samples must have shape (frames,) or (frames, channels), got {samples.shape}")
    columns = samples[:, np.newaxis] if samples.ndim == 1 else samples
    if columns.shape[1] == 0:
        raise SampleError(f"samples of shape {samples.shape} have no channels")
    if whole_signal and 0 < columns.shape[0] < columns.shape[1]:
        raise SampleError(
            f"samples of shape {samples.shape} have more channels than frames: channels first? "
            "detect takes (frames, channels); pass samples.T"
        )
    if not columns.dtype.isnative:
        columns = columns.astype(columns.dtype.newbyteorder("="))
    kind = columns.dtype
    if kind in (_INT16, np.dtype(np.uint8)):
        return columns
    if kind == np.dtype(np.int32):
        if whole_signal and columns.any() and int(np.abs(columns.astype(np.int64)).max()) <= 32768:
            raise SampleError(
                "int32 samples are 32-bit PCM (full scale 2**31), and these all lie within the 16-bit "
                "range (below -96 dBFS as 32-bit PCM): for 16-bit values pass samples.astype(np.int16)"
            )
        return columns
    if np.issubdtype(kind, np.floating):
        refuse_non_finite(columns, sample_rate, first_frame)
        peak = float(np.abs(columns).max()) if columns.size else 0.0
        if peak > FLOAT_LIMIT:
            raise SampleError(
                f"float samples are on the -1..1 scale, and these reach {peak:g}: for 16-bit values "
                "pass int16, or divide them by 32768"
            )
        return columns
    if np.issubdtype(kind, np.integer) and kind != np.dtype(np.int8):
        if columns.size and (int(columns.min()) < -32768 or int(columns.max()) > 32767):
            raise SampleError(
                f"{kind} samples are read as 16-bit values, which must lie in -32768..32767; "
                f"these reach {int(columns.min())}..{int(columns.max())}"
            )
        return columns.astype(np.int16)
    raise TypeError(
        "samples must be int16, int32 (32-bit PCM), uint8 (8-bit PCM), floating point (-1..1) "
        f"or other integers holding 16-bit values, got {kind}"
    )


def refuse_non_finite(columns: npt.NDArray[Any], sample_rate: int, first_frame: int = 0) -> None:
    """SampleError naming the first NaN or infinite sample of float (frames, channels)."""
    finite = np.isfinite(columns)
    if not finite.all():
        frame = first_frame + int(np.flatnonzero(~finite)[0]) // columns.shape[1]
        raise SampleError(
            f"the audio holds a NaN or infinite sample (frame {frame}, {frame / sample_rate:.3f} s)"
        )


def to_16bit_scale(columns: npt.NDArray[Any]) -> FloatArray:
    """Columns sample_columns accepted, as floats on the 16-bit scale (exact
    for every integer kind: the scales are powers of two)."""
    if columns.dtype == _INT16:
        return columns.astype(np.float64)
    if columns.dtype == np.dtype(np.int32):
        return columns.astype(np.float64) * (1.0 / 65536.0)
    if columns.dtype == np.dtype(np.uint8):
        return (columns.astype(np.float64) - 128.0) * 256.0
    return columns.astype(np.float64) * FULL_SCALE  # floating point


class BlockConverter:
    """Turns blocks of audio at sample_rate into 16 kHz mono int16, block by block.

    prepare() takes the arrays sample_columns accepts (shape (frames,) or
    (frames, channels)) and puts them on the 16-bit scale; channels are mixed
    by their mean; other rates go through soxr.ResampleStream (quality HQ),
    whose output does not depend on how the input is cut into blocks and
    equals soxr.resample on the whole signal; then rint and clip to int16.
    finish() returns what the resampler still holds. Refused blocks raise
    sample_columns' errors, NaN and infinite samples with their position.
    """

    def __init__(self, sample_rate: int) -> None:
        sample_rate = whole_hertz(sample_rate)
        if not MIN_RATE <= sample_rate <= MAX_RATE:
            raise ValueError(f"sample_rate must be {MIN_RATE} to {MAX_RATE} Hz, got {sample_rate}")
        self.sample_rate = sample_rate
        self.frames_in = 0
        self._resampler: Any = None
        if sample_rate != DETECTOR_RATE:
            import soxr

            self._resampler = soxr.ResampleStream(
                sample_rate, DETECTOR_RATE, 1, dtype="float64", quality="HQ"
            )

    def convert(self, block: npt.ArrayLike) -> Int16Array:
        return self.take(self.prepare(block))

    def prepare(self, block: npt.ArrayLike) -> Int16Array | FloatArray:
        """convert()'s checks and channel mix, changing nothing: a block it
        refuses leaves the converter as it was. take() finishes the block."""
        if self._resampler is None and _is_detector_block(block):  # the common case, kept cheap
            return block
        columns = sample_columns(np.asarray(block), sample_rate=self.sample_rate, first_frame=self.frames_in)
        if columns.dtype == _INT16 and columns.shape[1] == 1 and self._resampler is None:
            return np.ascontiguousarray(columns[:, 0])
        return mix_channels(to_16bit_scale(columns))

    def take(self, prepared: Int16Array | FloatArray) -> Int16Array:
        """The detector input of a block prepare() returned (mono, one sample a
        frame): int16 as it is, floats on the 16-bit scale resampled, rounded
        and clipped."""
        if _is_int16(prepared):  # already detector input
            converted = prepared
        else:
            mono = cast(FloatArray, prepared)  # prepare() gives int16 or float64
            if self._resampler is not None:
                mono = self._resampler.resample_chunk(mono, last=False)
            converted = _to_int16(mono)
        self.frames_in += prepared.shape[0]
        return converted

    def finish(self) -> Int16Array:
        if self._resampler is None:
            return np.zeros(0, np.int16)
        return _to_int16(self._resampler.resample_chunk(np.zeros(0), last=True))


def mix_channels(scaled: FloatArray) -> FloatArray:
    """(frames, channels) on the 16-bit scale as one channel: their mean."""
    mono: FloatArray = scaled.mean(axis=1) if scaled.shape[1] > 1 else scaled[:, 0]
    return mono


def _is_detector_block(block: object) -> TypeGuard[Int16Array]:
    """Whether block is already detector input: one-dimensional contiguous int16."""
    return (
        isinstance(block, np.ndarray)
        and block.dtype == _INT16
        and block.ndim == 1
        and block.flags.c_contiguous
    )


def _is_int16(samples: npt.NDArray[Any]) -> TypeGuard[Int16Array]:
    return samples.dtype == _INT16


_INT16 = np.dtype(np.int16)


def _to_int16(samples: FloatArray) -> Int16Array:
    return np.clip(np.rint(samples), -32768, 32767).astype(np.int16)


class AudioReader:
    """An open input: its checked format and its audio, block by block."""

    def __init__(self, audio_format: AudioFormat, blocks: Iterator[Block], close: Callable[[], None]) -> None:
        self.format = audio_format
        self._blocks = blocks
        self._closers = [close]

    def blocks(self) -> Iterator[Block]:
        """Blocks of shape (frames, channels): int16, or float64 on the -1..1 scale."""
        return self._blocks

    def close(self) -> None:
        while self._closers:
            self._closers.pop()()

    def close_also(self, close: Callable[[], None]) -> None:
        """Runs close after the reader's own clean-up."""
        self._closers.insert(0, close)

    def __enter__(self) -> AudioReader:
        return self

    def __exit__(
        self, kind: type[BaseException] | None, error: BaseException | None, trace: TracebackType | None
    ) -> None:
        self.close()


def open_audio(path: str | os.PathLike[str], *, raw_rate: int | None = None) -> AudioReader:
    """Opens a sound file, FIFO or standard input ("-") and checks its header.

    With raw_rate, the input is headerless 16-bit little-endian mono PCM at
    that rate. Devices are refused. Raises AudioError or OSError with the reason.
    """
    fd, owned = _open_input(path)
    try:
        head = _FileHead(fd) if stat.S_ISREG(os.fstat(fd).st_mode) else _StreamHead(fd)
        if raw_rate is None:
            reader = _open_decoded(fd, head)
        else:
            frames = head.size // 2 if isinstance(head, _FileHead) else None
            reader = _pcm_reader(fd, AudioFormat(raw_rate, 1, frames), 0, frames and 2 * frames, head)
    except BaseException:
        if owned:
            os.close(fd)
        raise
    if owned:
        reader.close_also(lambda: os.close(fd))
    return reader


def read_audio(path: str | os.PathLike[str]) -> Audio:
    """Reads a whole sound file onto the 16-bit scale (see open_audio)."""
    with open_audio(path) as reader:
        channels = reader.format.channels
        parts = [to_16bit_scale(block) for block in reader.blocks()]
        samples = np.concatenate(parts) if parts else np.zeros((0, channels))
        return Audio(samples, reader.format.sample_rate)


def to_detector_input(audio: Audio) -> Int16Array:
    """Mono, 16 kHz, int16 with clipping: what the detector analyses."""
    if audio.channels == 0:
        raise AudioError("the audio has no channels")
    refuse_non_finite(audio.samples, audio.sample_rate)
    converter = BlockConverter(audio.sample_rate)
    return np.concatenate([converter.take(mix_channels(audio.samples)), converter.finish()])


def _open_input(path: str | os.PathLike[str]) -> tuple[int, bool]:
    """A file descriptor for the input and whether it is ours to close."""
    if os.fspath(path) == STDIN:
        fd = sys.stdin.fileno()
        if os.isatty(fd):
            raise AudioError("standard input is a terminal; pipe audio into it")
        _refuse_device(os.fstat(fd))
        return fd, False
    _refuse_device(os.stat(path))  # before opening: opening a device can have effects
    fd = os.open(path, os.O_RDONLY | getattr(os, "O_CLOEXEC", 0))
    try:
        _refuse_device(os.fstat(fd))
    except BaseException:
        os.close(fd)
        raise
    return fd, True


def _refuse_device(status: os.stat_result) -> None:
    if stat.S_ISCHR(status.st_mode) or stat.S_ISBLK(status.st_mode):
        kind = "character" if stat.S_ISCHR(status.st_mode) else "block"
        raise AudioError(f"a {kind} device, not an audio file or stream")
    if stat.S_ISDIR(status.st_mode):
        raise AudioError("a folder, not an audio file")


class _FileHead:
    """Reads a seekable file's header at any offset without moving it."""

    def __init__(self, fd: int) -> None:
        self.fd = fd
        self.size = os.fstat(fd).st_size

    def read_at(self, offset: int, count: int) -> bytes:
        return os.pread(self.fd, count, offset)


class _StreamHead:
    """Reads the head of a stream into memory, for the header, as far as asked."""

    def __init__(self, fd: int) -> None:
        self.raw = io.FileIO(fd, closefd=False)
        self.buffer = bytearray()
        self.ended = False

    def read_at(self, offset: int, count: int) -> bytes:
        while len(self.buffer) < offset + count and not self.ended:
            data = _read(self.raw, max(offset + count - len(self.buffer), _PIPE_CHUNK))
            self.ended = not data
            self.buffer += data
        return bytes(self.buffer[offset : offset + count])


@dataclass(frozen=True)
class _DataChunk:
    offset: int  # of the first sample byte
    size: int  # as the header states it


def _find_data_chunk(head: _FileHead | _StreamHead) -> _DataChunk | None:
    """The data chunk of a RIFF/WAVE header, walking the chunk headers only."""
    riff = head.read_at(0, 12)
    if len(riff) < 12 or riff[:4] != b"RIFF" or riff[8:] != b"WAVE":
        return None
    offset = 12
    while offset + 8 <= _HEAD_LIMIT:
        chunk = head.read_at(offset, 8)
        if len(chunk) < 8:
            return None
        size = struct.unpack("<I", chunk[4:])[0]
        if chunk[:4] == b"data":
            return _DataChunk(offset + 8, size)
        offset += 8 + size + (size & 1)  # chunks are padded to an even size
    return None


def _open_decoded(fd: int, head: _FileHead | _StreamHead) -> AudioReader:
    data = _find_data_chunk(head)
    # The number of data bytes, None for "to the end of the input".
    data_size = None if data is None else _data_size(data, head)
    pcm = None if data is None else _pcm16_format(head.read_at(0, data.offset), data_size)
    if data is not None and pcm is not None:
        return _pcm_reader(fd, pcm, data.offset, data_size, head)
    if isinstance(head, _FileHead):
        if data is None or data.size != 0 or data_size == 0:
            return _soundfile_reader(fd, closefd=False, seekable=True)
        # libsndfile takes a data size of 0 for an empty file; as a pipe it
        # reads the size that streaming writers leave, up to the end.
        prefix = bytearray(head.read_at(0, data.offset))
        resume_at: int | None = data.offset
    elif data is None:
        return _spooled(head)
    else:  # a WAV stream: what the header walk read comes first
        prefix, resume_at = head.buffer, None
    if data is not None and data.size == 0:
        prefix[data.offset - 4 : data.offset] = struct.pack("<I", 0xFFFFFFFF)
    return _soundfile_reader(_relay(bytes(prefix), fd, resume_at), closefd=True, seekable=False)


def _data_size(data: _DataChunk, head: _FileHead | _StreamHead) -> int | None:
    streamed = data.size == 0 or data.size >= _STREAMED_DATA_SIZE
    if isinstance(head, _StreamHead):
        return None if streamed else data.size
    held = max(head.size - data.offset, 0)
    if data.size <= held:
        return None if data.size == 0 and held > 0 else data.size
    if streamed:
        return None
    raise AudioError(f"truncated WAV file (the header announces {data.size} data bytes, it holds {held})")


def _pcm16_format(header: bytes, data_size: int | None) -> AudioFormat | None:
    """The format of 16-bit integer PCM WAV, None for every other encoding."""
    try:
        with wave.open(io.BytesIO(header), "rb") as wav:
            if wav.getsampwidth() != 2 or wav.getnchannels() < 1:
                return None
            channels = wav.getnchannels()
            frames = None if data_size is None else data_size // (2 * channels)
            return AudioFormat(wav.getframerate(), channels, frames)
    except (wave.Error, EOFError):
        return None


def _pcm_reader(
    fd: int, audio_format: AudioFormat, data_offset: int, data_size: int | None, head: _FileHead | _StreamHead
) -> AudioReader:
    """16-bit little-endian PCM from data_offset on, read as int16 directly."""
    raw = io.FileIO(fd, closefd=False)
    if isinstance(head, _StreamHead):
        prefix = bytes(head.buffer[data_offset:])
    else:
        prefix = b""
        raw.seek(data_offset)
        if data_size is None:  # a header written through a pipe: the data runs to the end
            data_size = max(head.size - data_offset, 0)
            audio_format = AudioFormat(
                audio_format.sample_rate, audio_format.channels, data_size // (2 * audio_format.channels)
            )
    check_format(audio_format)
    block_samples = _FILE_BLOCK_SAMPLES if isinstance(head, _FileHead) else _STREAM_BLOCK_SAMPLES
    blocks = _pcm_blocks(raw, prefix, audio_format.channels, data_size, block_samples)
    return AudioReader(audio_format, blocks, raw.close)


def _pcm_blocks(
    raw: io.FileIO, prefix: bytes, channels: int, data_size: int | None, block_samples: int
) -> Iterator[Block]:
    """Whole frames as they arrive; a stream's blocks are as large as its writes."""
    frame_bytes = 2 * channels
    buffer = bytearray(max(block_samples // channels, 1) * frame_bytes)
    remaining = data_size
    if remaining is not None:
        prefix = prefix[:remaining]
        remaining -= len(prefix)
    held = len(prefix)
    buffer[:held] = prefix
    while True:
        free = len(buffer) - held
        if remaining is not None:
            free = min(free, remaining)
        count = _readinto(raw, memoryview(buffer)[held : held + free]) if free > 0 else 0
        if remaining is not None:
            remaining -= count
        held += count
        whole = held - held % frame_bytes
        if whole:
            yield np.frombuffer(buffer, "<i2", whole // 2).reshape(-1, channels).astype(np.int16)
        buffer[: held - whole] = buffer[whole:held]
        held -= whole
        if count == 0 and (free > 0 or remaining == 0):
            return


def _relay(prefix: bytes, fd: int, resume_at: int | None) -> int:
    """A pipe that gives prefix, then what fd holds from resume_at (a file) or
    from where it stands (a stream), written by a thread of its own."""
    reader, writer = os.pipe()
    source = io.FileIO(os.dup(fd), closefd=True)  # the thread's own, closed when it ends

    def pump() -> None:
        try:
            if resume_at is not None:
                source.seek(resume_at)
            _write_all(writer, prefix)
            while data := _read(source, _PIPE_CHUNK):
                _write_all(writer, data)
        except OSError:  # the reader went away
            pass
        finally:
            os.close(writer)
            source.close()

    threading.Thread(target=pump, name="korvanel-relay", daemon=True).start()
    return reader


def _read(raw: io.FileIO, size: int) -> bytes:
    """Up to size bytes as they arrive, b"" at the end; waits on non-blocking input."""
    while (data := raw.read(size)) is None:
        select.select([raw], [], [])
    return data


def _readinto(raw: io.FileIO, view: memoryview) -> int:
    while (count := raw.readinto(view)) is None:
        select.select([raw], [], [])
    return count


def _write_all(fd: int, data: bytes) -> None:
    view = memoryview(data)
    while view:
        view = view[os.write(fd, view) :]


def _spooled(head: _StreamHead) -> AudioReader:
    """A stream in another format than WAV, copied to a temporary file first:
    libsndfile reads FLAC, among others, from seekable input only. Its head
    must be a format libsndfile knows, so that a stream of something else
    (raw PCM without --raw) is refused instead of filling the disk."""
    import tempfile

    import soundfile

    head.read_at(0, _SNIFF_BYTES)
    try:
        with _decoder_messages_dropped():  # about the cut, not the stream: an MP3's Xing size
            soundfile.SoundFile(io.BytesIO(bytes(head.buffer))).close()
    except soundfile.LibsndfileError as error:
        reason = f"not a readable audio stream ({error.error_string})"
        raise AudioError(f"{reason}; headerless 16-bit PCM needs --raw") from None
    spool = tempfile.TemporaryFile(prefix="korvanel-")  # noqa: SIM115 (closed with the reader)
    try:
        spool.write(head.buffer)
        while data := _read(head.raw, _PIPE_CHUNK):
            spool.write(data)
        spool.flush()
        spool.seek(0)
        reader = _soundfile_reader(spool.fileno(), closefd=False, seekable=True)
    except BaseException:
        spool.close()
        raise
    reader.close_also(spool.close)
    return reader


@contextlib.contextmanager
def _decoder_messages_dropped() -> Iterator[None]:
    """Drops what native decoders print meanwhile (mpg123 warns through C's
    stdout, which is flushed only at exit, into the report): for a trial open
    of a stream's first bytes, whose warnings are about the bytes cut off,
    not about the stream. C's buffers are flushed on both sides, so that
    nothing of theirs crosses the window."""
    import ctypes

    libc = ctypes.CDLL(None)
    for stream in (sys.stdout, sys.stderr):
        if stream is not None:
            stream.flush()
    libc.fflush(None)
    saved = [os.dup(1), os.dup(2)]
    quiet = os.open(os.devnull, os.O_WRONLY)
    try:
        os.dup2(quiet, 1)
        os.dup2(quiet, 2)
        yield
    finally:
        libc.fflush(None)
        for fd, original in enumerate(saved, start=1):
            os.dup2(original, fd)
            os.close(original)
        os.close(quiet)


def _soundfile_reader(fd: int, *, closefd: bool, seekable: bool) -> AudioReader:
    import soundfile

    try:
        sound = soundfile.SoundFile(fd, closefd=closefd)  # libsndfile closes fd if it fails
    except soundfile.LibsndfileError as error:
        raise AudioError(f"not a readable audio file ({_decoder_reason(error.error_string)})") from None
    try:
        audio_format = AudioFormat(sound.samplerate, sound.channels, sound.frames if seekable else None)
        check_format(audio_format)
    except BaseException:
        sound.close()
        raise
    # 8- and 16-bit integer encodings fit int16 exactly; all else is read as float64.
    dtype = "int16" if sound.subtype in ("PCM_16", "PCM_S8", "PCM_U8") else "float64"
    block_samples = _FILE_BLOCK_SAMPLES if seekable else _STREAM_BLOCK_SAMPLES
    frames = max(block_samples // sound.channels, 1)
    return AudioReader(audio_format, _soundfile_blocks(sound, frames, dtype), sound.close)


def _decoder_reason(reason: str) -> str:
    """libsndfile's reason, but for the one it gives a file too short to
    decode (an MP3 cut off in its first frames), which blames pipes."""
    if "possibly a pipe" in reason:
        return "damaged or cut short"
    return reason


def _soundfile_blocks(sound: Any, frames: int, dtype: str) -> Iterator[Block]:
    import soundfile

    while True:
        try:
            block: Block = sound.read(frames, dtype=dtype, always_2d=True)
        except soundfile.LibsndfileError as error:
            raise AudioError(f"damaged audio data ({error.error_string})") from None
        if block.shape[0] == 0:
            return
        yield block
