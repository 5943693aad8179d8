"""Samples given as int16 buffers (numpy, array.array('h'), memoryview 'h')
are read in place; every other object takes the standard sequence
conversion. Both ways must accept and refuse the same objects and give the
same results."""

from __future__ import annotations

import array

import numpy as np
import pytest
import signals

import korvanel

ARGUMENT_ERROR = (
    "do_sad(): incompatible function arguments. The following argument types are supported:\n"
    "    1. (arg0: list[int], arg1: int) -> list[int]\n\nInvoked with: "
)

SPEECH = np.array(
    signals.pcm(signals.silence(0.4), signals.syllables(6), signals.noise(0.3, 3000.0), signals.silence(0.5)),
    dtype=np.int16,
)


def as_list(samples: object) -> list[int]:
    return [int(v) for v in samples]  # type: ignore[attr-defined]


@pytest.fixture(scope="module")
def expected() -> list[int]:
    result = korvanel.do_sad(SPEECH.tolist(), SPEECH.size)
    assert len(result) == 3  # the signal must hold speech, or the comparisons prove little
    return result


def readonly(a: np.ndarray) -> np.ndarray:
    a = a.copy()
    a.setflags(write=False)
    return a


@pytest.mark.parametrize(
    "make",
    [
        pytest.param(lambda s: s.copy(), id="numpy-int16"),
        pytest.param(readonly, id="numpy-int16-readonly"),
        pytest.param(lambda s: array.array("h", s.tobytes()), id="array-h"),
        pytest.param(lambda s: memoryview(array.array("h", s.tobytes())), id="memoryview-of-array"),
        pytest.param(lambda s: memoryview(s.tobytes()).cast("h"), id="memoryview-cast-bytes"),
        pytest.param(lambda s: memoryview(s), id="memoryview-of-numpy"),
        # Not read as buffers: the standard conversion, item by item.
        pytest.param(lambda s: np.repeat(s, 2)[::2], id="numpy-strided"),
        pytest.param(lambda s: s.astype(">i2"), id="numpy-big-endian"),
        pytest.param(lambda s: s.astype(np.int32), id="numpy-int32"),
        pytest.param(lambda s: s.astype(np.float64).astype(np.int64), id="numpy-int64"),
        pytest.param(lambda s: array.array("i", s.tolist()), id="array-i"),
        pytest.param(lambda s: np.stack([s, s]).T[:, 0], id="numpy-column"),
    ],
)
def test_every_kind_of_int16_input_gives_the_list_result(make, expected: list[int]) -> None:  # type: ignore[no-untyped-def]
    samples = make(SPEECH)
    assert korvanel.do_sad(samples, SPEECH.size) == expected
    # Shorter limits, through the same object.
    for limit in (16000, 16001, SPEECH.size - 2049, SPEECH.size // 2):
        assert korvanel.do_sad(samples, limit) == korvanel.do_sad(SPEECH[:limit].tolist(), limit)


@pytest.mark.parametrize(
    "samples",
    [
        pytest.param(np.array([1.0, 2.0]), id="numpy-float64"),
        pytest.param(np.array([40000], dtype=np.uint16), id="numpy-uint16-out-of-range"),
        pytest.param(np.array([[1, 2], [3, 4]], dtype=np.int16), id="numpy-2d"),
        pytest.param(array.array("d", [1.0]), id="array-d"),
        pytest.param(array.array("H", [40000]), id="array-H-out-of-range"),
        pytest.param(b"\x01\x00\x02\x00", id="bytes"),
    ],
)
def test_refused_buffers_raise_the_standard_type_error(samples: object) -> None:
    with pytest.raises(TypeError) as caught:
        korvanel.do_sad(samples, 1)
    assert str(caught.value).startswith(ARGUMENT_ERROR)


def test_other_buffers_keep_their_standard_meaning() -> None:
    # A byte memoryview is a sequence of small ints, as a bytearray is.
    assert korvanel.do_sad(memoryview(b"\x01\x00"), 2) == [0]
    # A 0-d array has no length: the sequence's own error propagates.
    with pytest.raises(TypeError, match="^len\\(\\) of unsized object$"):
        korvanel.do_sad(np.array(5, dtype=np.int16), 1)


@pytest.mark.parametrize(
    "samples",
    [
        pytest.param(np.array([0, 1, -1, 32767, -32768, 7], dtype=np.int16), id="numpy"),
        pytest.param(array.array("h", [0, 1, -1, 32767, -32768, 7]), id="array-h"),
        pytest.param(np.zeros(0, dtype=np.int16), id="numpy-empty"),
    ],
)
def test_buffer_limits_follow_the_list_rules(samples: object) -> None:
    size = len(samples)  # type: ignore[arg-type]
    assert korvanel.do_sad(samples, size) == [0]
    assert korvanel.do_sad(samples, -1) == [0]
    with pytest.raises(ValueError, match=f"^limit {size + 1} exceeds the number of samples {size}$"):
        korvanel.do_sad(samples, size + 1)


def test_the_buffer_is_released_and_left_unchanged() -> None:
    samples = array.array("h", SPEECH.tobytes())
    before = samples.tobytes()
    korvanel.do_sad(samples, len(samples))
    with pytest.raises(ValueError):
        korvanel.do_sad(samples, len(samples) + 1)
    samples.append(1)  # raises BufferError if a call still held the buffer
    assert samples.tobytes()[:-2] == before
