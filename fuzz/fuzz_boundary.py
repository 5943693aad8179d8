#!/usr/bin/env python3
"""atheris target for the module boundary: the fuzzer's bytes build arbitrary
Python objects (nested sequences, huge and negative integers, floats and float
subclasses, bools, objects whose __index__ or __len__ raises or lies,
generators, numpy arrays of every dtype, bytearray, memoryview, strings) that
are passed as either argument of korvanel.do_sad.

Every call must return [0] or [start, end, level] with
0 <= start <= end <= limit, or raise TypeError, ValueError, OverflowError or
MemoryError, or the exception that the caller's own sequence raises when its
length or an item is taken. A SystemError, any other exception or a crash
fails.

Usage: python fuzz/fuzz_boundary.py [libFuzzer flags] [CORPUS_DIR]
"""

import array
import operator
import sys
from pathlib import Path

import atheris

with atheris.instrument_imports():
    import numpy as np  # noqa: F401  (instrumented for coverage)

import korvanel

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "python"))
from hostile import (  # noqa: E402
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

MAX_CLAIMED_LENGTH = 2**20  # also safe when the module runs under ASan


class Builder:
    def __init__(self, data):
        self.fdp = atheris.FuzzedDataProvider(data)

    def small_int(self):
        if self.fdp.ConsumeBool():
            return self.fdp.PickValueInList(BOUNDARY_INTS)
        return self.fdp.ConsumeIntInRange(-40000, 40000)

    def scalar(self):
        kind = self.fdp.ConsumeIntInRange(0, 11)
        if kind == 0:
            return self.small_int()
        if kind == 1:
            return self.fdp.ConsumeInt(self.fdp.ConsumeIntInRange(1, 20))
        if kind == 2:
            return self.fdp.ConsumeBool()
        if kind == 3:
            return self.fdp.ConsumeFloat()
        if kind == 4:
            return FloatSub(self.fdp.ConsumeRegularFloat())
        if kind == 5:
            return complex(self.fdp.ConsumeRegularFloat(), 1.0)
        if kind == 6:
            return None
        if kind == 7:
            return self.fdp.ConsumeUnicodeNoSurrogates(3)
        if kind == 8:
            return self.fdp.ConsumeBytes(3)
        if kind == 9:
            return Index(self.fdp.PickValueInList([self.small_int(), CallerError("index"), 2.5, "7"]))
        if kind == 10:
            return numpy_array([self.small_int()], self.fdp.PickValueInList(DTYPES))[0]
        return IntSub(self.small_int())

    def items(self, depth):
        return [self.value(depth + 1) for _ in range(self.fdp.ConsumeIntInRange(0, 6))]

    def value(self, depth=0):
        if depth > 3 or self.fdp.remaining_bytes() == 0:
            return self.scalar()
        kind = self.fdp.ConsumeIntInRange(0, 12)
        if kind <= 3:
            return self.scalar()
        if kind == 4:
            return self.items(depth)
        if kind == 5:
            return tuple(self.items(depth))
        if kind == 6:
            return (x for x in self.items(depth))
        if kind == 7:
            return {i: x for i, x in enumerate(self.items(depth))}
        if kind == 8:
            claimed = self.fdp.PickValueInList([self.fdp.ConsumeIntInRange(-3, 8), MAX_CLAIMED_LENGTH, 2**63 - 1,
                                                CallerError("len"), 2.0])
            return LyingSequence(self.items(depth), claimed, self.fdp.ConsumeIntInRange(-1, 6))
        return self.samples()

    def samples(self):
        block = [self.fdp.ConsumeIntInRange(-32768, 32767) for _ in range(self.fdp.ConsumeIntInRange(1, 64))]
        tiled = block * self.fdp.ConsumeIntInRange(1, 400)
        kind = self.fdp.ConsumeIntInRange(0, 6)
        if kind == 0:
            return tiled
        if kind == 1:
            return tuple(tiled)
        if kind == 2:
            return numpy_array(tiled, self.fdp.PickValueInList(DTYPES))
        if kind == 3:
            return array.array("h", tiled)
        if kind == 4:
            return memoryview(array.array("h", tiled))
        if kind == 5:
            return bytearray(self.fdp.ConsumeBytes(20000))
        return range(-len(tiled), len(tiled))


def own_error(obj):
    try:
        n = len(obj)
        for i in range(min(n, 100000)):
            obj[i]
    except BaseException as error:  # noqa: BLE001 - any error the object raises counts
        return type(error)
    return None


def test_one_input(data):
    build = Builder(data)
    samples = build.value()
    limit = build.small_int() if build.fdp.ConsumeBool() else build.value()
    try:
        result = korvanel.do_sad(samples, limit)
    except SystemError:
        raise
    except ALLOWED:
        return
    except Exception as error:
        if own_error(samples) is not type(error):
            raise
        return
    assert type(result) is list and all(type(v) is int for v in result), result
    if len(result) == 1:
        assert result == [0], result
    else:
        assert len(result) == 3, result
        assert 0 <= result[0] <= result[1] <= operator.index(limit), (result, limit)


def main():
    atheris.instrument_all()
    atheris.Setup(sys.argv, test_one_input)
    atheris.Fuzz()


if __name__ == "__main__":
    main()
