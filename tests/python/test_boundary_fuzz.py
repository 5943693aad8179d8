"""Hostile arguments at the module boundary.

Arbitrary Python objects are passed as either argument of do_sad. Every call
must return a valid result or raise TypeError, ValueError, OverflowError or
MemoryError, or the exception that the caller's own sequence raised when its
length or an item was taken; never crash the interpreter and never raise
SystemError.
"""

import array
import operator
import os

import numpy as np
import pytest
from hypothesis import HealthCheck, event, given, settings
from hypothesis import strategies as st

import korvanel
from hostile import (
    ALLOWED,
    BOUNDARY_INTS,
    DTYPES,
    CallerError,
    FloatSub,
    Index,
    IntSub,
    LyingSequence,
    numpy_array,
)
from signals import two_syllables

# ASan aborts on an allocation beyond its maximum instead of failing it, so
# the lengths that sequences claim stay moderate under the sanitizers.
MAX_CLAIMED_LENGTH = 2**20 if os.environ.get("KORVANEL_SANITIZED") else 2**40


SPEECH = two_syllables()


def with_item(samples, position, item):
    out = list(samples)
    out[position % len(out)] = item
    return out


small_ints = st.one_of(st.integers(-40000, 40000), st.sampled_from(BOUNDARY_INTS))
scalars = st.one_of(
    small_ints,
    st.integers(),
    st.builds(IntSub, small_ints),
    st.booleans(),
    st.floats(),
    st.builds(FloatSub, st.floats(allow_nan=False)),
    st.complex_numbers(max_magnitude=1e6),
    st.none(),
    st.text(max_size=4),
    st.binary(max_size=4),
    st.builds(Index, st.one_of(small_ints, st.just(CallerError("index")), st.just(2.5), st.just("7"))),
    st.builds(lambda v, t: numpy_array([v], t)[0], small_ints, st.sampled_from(DTYPES)),
)


def containers(children):
    return st.one_of(
        st.lists(children, max_size=6),
        st.lists(children, max_size=6).map(tuple),
        st.lists(children, max_size=6).map(lambda xs: (x for x in xs)),
        st.lists(children, max_size=6).map(iter),
        st.lists(children, max_size=4).map(lambda xs: {i: x for i, x in enumerate(xs)}),
        st.builds(LyingSequence, st.lists(children, max_size=6),
                  st.one_of(st.integers(-3, 8), st.just(MAX_CLAIMED_LENGTH), st.just(2**63 - 1),
                            st.just(CallerError("len")), st.just(2.0)),
                  st.integers(-1, 6)),
    )


def sample_blocks():
    """Valid-looking sample sequences long enough to be analysed, in many kinds."""
    block = st.lists(st.integers(-32768, 32767), min_size=1, max_size=64)
    repeats = st.integers(1, 400)
    return st.one_of(
        st.builds(lambda b, r: b * r, block, repeats),
        st.builds(lambda b, r: tuple(b * r), block, repeats),
        st.builds(lambda b, r, t: numpy_array(b * r, t), block, repeats, st.sampled_from(DTYPES)),
        st.builds(lambda b, r: array.array("h", b * r), block, repeats),
        st.builds(lambda b, r: memoryview(array.array("h", b * r)), block, repeats),
        st.builds(lambda b: bytearray(b), st.binary(max_size=20000)),
        st.builds(lambda b: memoryview(b), st.binary(max_size=20000)),
        st.builds(lambda n: memoryview(np.zeros((n, 2), dtype=np.int16)), st.integers(0, 20)),
        st.builds(lambda n: range(-n, n), st.integers(0, 20000)),
        st.builds(lambda b: str(b), block),
        st.builds(lambda b: bytes(b), st.binary(max_size=100)),
    )


hostile = st.recursive(scalars, containers, max_leaves=20)
# Detected speech with one item replaced: the conversion fails late in a long
# sequence, or the whole detection runs when the item is acceptable.
speech_with_item = st.builds(with_item, st.just(SPEECH), st.integers(0, 15999), st.one_of(scalars, hostile))
samples_arg = st.one_of(sample_blocks(), hostile, speech_with_item)
limit_arg = st.one_of(small_ints, st.integers(), hostile)


def own_error(obj):
    """The exception type the object's own sequence protocol raises, if any."""
    try:
        n = len(obj)
        for i in range(min(n, 100000)):
            obj[i]
    except BaseException as error:  # noqa: BLE001 - any error the object raises counts
        return type(error)
    return None


def check_call(samples, limit):
    try:
        result = korvanel.do_sad(samples, limit)
    except SystemError:
        raise
    except ALLOWED as error:
        event(f"raised {type(error).__name__}")
        return
    except Exception as error:
        event(f"raised by the caller's object: {type(error).__name__}")
        assert own_error(samples) is type(error), f"{type(error).__name__}: {error}"
        return
    event(f"returned {len(result)} element(s)")
    assert type(result) is list
    assert all(type(v) is int for v in result)
    if len(result) == 1:
        assert result == [0]
    else:
        assert len(result) == 3
        start, end, _level = result
        assert 0 <= start <= end <= operator.index(limit)


FUZZ_SETTINGS = settings(max_examples=300, deadline=None, derandomize=True,
                         suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])


@FUZZ_SETTINGS
@given(samples=samples_arg, limit=limit_arg)
def test_arbitrary_arguments(samples, limit):
    check_call(samples, limit)


@FUZZ_SETTINGS
@given(samples=st.one_of(sample_blocks(), speech_with_item))
def test_arbitrary_samples_with_their_own_length(samples):
    try:
        limit = len(samples)
    except TypeError:
        limit = 0
    check_call(samples, limit)


@pytest.mark.skipif(bool(os.environ.get("KORVANEL_SANITIZED")),
                    reason="ASan aborts on an allocation beyond its maximum instead of failing it")
def test_sequence_claiming_a_huge_length_raises_memory_error():
    with pytest.raises(MemoryError):
        korvanel.do_sad(LyingSequence([], 2**40, -1), 0)
