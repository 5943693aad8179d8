"""korvanel_tools.detect: which arrays it reads, on which scale, and which it
refuses; a Stream reads and refuses the same arrays, with the same messages."""

from __future__ import annotations

import wave
from decimal import Decimal

import korvanel
import numpy as np
import pytest
from conftest import EXAMPLE, RATE

import korvanel_tools


@pytest.fixture(scope="module")
def pcm() -> np.ndarray:
    with wave.open(str(EXAMPLE), "rb") as wav:
        return np.frombuffer(wav.readframes(wav.getnframes()), "<i2").copy()


@pytest.fixture(scope="module")
def reference(pcm: np.ndarray) -> korvanel_tools.Detection:
    return korvanel_tools.detect(pcm, RATE)


SAME_SIGNAL = {
    "big-endian-int16": lambda pcm: pcm.astype(">i2"),
    "list-of-ints": lambda pcm: pcm.tolist(),
    "int64": lambda pcm: pcm.astype(np.int64),
    "32-bit-pcm": lambda pcm: pcm.astype(np.int32) * 65536,
    "big-endian-32-bit-pcm": lambda pcm: (pcm.astype(np.int32) * 65536).astype(">i4"),
    "float64": lambda pcm: pcm / 32768.0,
    "float32-big-endian": lambda pcm: (pcm / 32768.0).astype(">f4"),
    "one-column": lambda pcm: pcm[:, np.newaxis],
    "two-equal-channels": lambda pcm: np.column_stack([pcm, pcm]),
}


@pytest.mark.parametrize("make", SAME_SIGNAL.values(), ids=SAME_SIGNAL.keys())
def test_unambiguous_inputs_give_the_int16_result(
    pcm: np.ndarray, reference: korvanel_tools.Detection, make
) -> None:  # type: ignore[no-untyped-def]
    detection = korvanel_tools.detect(make(pcm), RATE)
    assert detection.do_sad == reference.do_sad
    assert detection.segments == reference.segments


def test_unsigned_and_list_inputs_are_16_bit_values(pcm: np.ndarray) -> None:
    positive = pcm.clip(0)
    expected = korvanel.do_sad(positive.tolist(), positive.size)
    assert list(korvanel_tools.detect(positive.astype(np.uint16), RATE).do_sad) == expected
    assert list(korvanel_tools.detect(positive.tolist(), RATE).do_sad) == expected


def test_float_audio_that_clips_a_little_is_read(pcm: np.ndarray) -> None:
    hot = pcm / 32768.0 * 3.0  # peaks near 3: clipped, not refused
    detection = korvanel_tools.detect(hot, RATE)
    clipped = np.clip(np.rint(pcm * 3.0), -32768, 32767).astype(np.int16)
    assert list(detection.do_sad) == korvanel.do_sad(clipped, clipped.size)
    assert korvanel_tools.detect(np.zeros(20000, np.int32), RATE).do_sad == (0,)  # silence either way


REFUSED = [
    ("channels-first", lambda pcm: np.stack([pcm, pcm]), ValueError, "channels first"),
    ("mono-channels-first", lambda pcm: pcm[np.newaxis, :], ValueError, "pass samples.T"),
    ("int32-holding-16-bit", lambda pcm: pcm.astype(np.int32), ValueError, r"astype\(np.int16\)"),
    ("float-on-16-bit-scale", lambda pcm: pcm.astype(np.float64), ValueError, "-1..1 scale"),
    ("float32-on-16-bit-scale", lambda pcm: pcm.astype(np.float32), ValueError, "divide them by 32768"),
    ("float-far-beyond", lambda pcm: np.full(pcm.size, 1e300), ValueError, "reach 1e"),
    ("no-channels", lambda pcm: np.zeros((pcm.size, 0)), ValueError, "no channels"),
    ("raw-bytes", lambda pcm: pcm.tobytes(), TypeError, "raw bytes"),
    ("nan", lambda pcm: np.where(np.arange(pcm.size) == 5, np.nan, pcm / 32768.0), ValueError, "NaN"),
    ("int64-out-of-range", lambda pcm: pcm.astype(np.int64) * 2, ValueError, r"-32768\.\.32767"),
    ("list-out-of-range", lambda pcm: [40000] * 100, ValueError, r"-32768\.\.32767"),
    ("int8", lambda pcm: (pcm // 256).astype(np.int8), TypeError, "int8"),
    ("bool", lambda pcm: pcm > 0, TypeError, "bool"),
    ("complex", lambda pcm: pcm.astype(np.complex64), TypeError, "complex"),
    ("decimals", lambda pcm: [Decimal(1)] * 100, TypeError, "object"),
    ("three-dimensional", lambda pcm: pcm[: 8 * 1000].reshape(1000, 4, 2), ValueError, "shape"),
]


@pytest.mark.parametrize(
    ("make", "error", "match"), [case[1:] for case in REFUSED], ids=[c[0] for c in REFUSED]
)
def test_ambiguous_inputs_are_refused_with_what_was_expected(pcm: np.ndarray, make, error, match) -> None:  # type: ignore[no-untyped-def]
    with pytest.raises(error, match=match):
        korvanel_tools.detect(make(pcm), RATE)


# The tests only a whole signal can pass, and Python sequences, which a
# stream refuses as such.
NOT_FOR_STREAMS = {
    "channels-first", "mono-channels-first", "int32-holding-16-bit", "list-out-of-range", "decimals",
}  # fmt: skip


@pytest.mark.parametrize(
    "make",
    [v for k, v in SAME_SIGNAL.items() if k != "list-of-ints"],
    ids=[k for k in SAME_SIGNAL if k != "list-of-ints"],
)
def test_a_stream_reads_every_array_detect_reads(
    pcm: np.ndarray, reference: korvanel_tools.Detection, make
) -> None:  # type: ignore[no-untyped-def]
    with korvanel_tools.Stream() as stream:
        for block in np.array_split(make(pcm), 7):
            stream.feed(block)
    assert stream.do_sad == reference.do_sad
    assert stream.segments == reference.segments


@pytest.mark.parametrize("rate", [RATE, 48000])
@pytest.mark.parametrize(
    ("make", "error"),
    [case[1:3] for case in REFUSED if case[0] not in NOT_FOR_STREAMS],
    ids=[c[0] for c in REFUSED if c[0] not in NOT_FOR_STREAMS],
)
def test_a_stream_refuses_what_detect_refuses_with_the_same_message(
    pcm: np.ndarray, rate: int, make, error
) -> None:  # type: ignore[no-untyped-def]
    samples = make(pcm)
    with pytest.raises(error) as by_detect:
        korvanel_tools.detect(samples, rate)
    stream = korvanel_tools.Stream(rate)
    with pytest.raises(error) as by_stream:
        stream.feed(samples)
    assert str(by_stream.value) == str(by_detect.value)
    assert stream.num_samples == 0
