"""Hostile arguments for the module boundary, shared by the hypothesis test
and the atheris target: objects whose length, items or index conversion
raise, lie or are of the wrong kind, and integers on every range edge."""

import warnings

import numpy as np

ALLOWED = (TypeError, ValueError, OverflowError, MemoryError)
BOUNDARY_INTS = [0, 1, -1, 15999, 16000, 32767, 32768, -32768, -32769, 2**31 - 1, 2**31, -(2**31), -(2**31) - 1,
                 2**63, -(2**63) - 1, 2**64, 10**100, -(10**100)]
DTYPES = ["?", "i1", "u1", "i2", "u2", "i4", "u4", "i8", "u8", "f2", "f4", "f8", "g", "c8", "c16", "G", "U3", "S3",
          "M8[s]", "m8[ms]", "O"]


class CallerError(Exception):
    """Raised by the hostile objects below."""


class FloatSub(float):
    pass


class IntSub(int):
    pass


class Index:
    """An item whose __index__ returns a value, raises, or returns a non-int."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        if isinstance(self.value, BaseException):
            raise self.value
        return self.value


class LyingSequence:
    """A sequence whose __len__ and __getitem__ need not agree, or raise."""

    def __init__(self, items, claimed, fail_at):
        self.items, self.claimed, self.fail_at = items, claimed, fail_at

    def __len__(self):
        if isinstance(self.claimed, BaseException):
            raise self.claimed
        return self.claimed

    def __getitem__(self, i):
        if i == self.fail_at:
            raise CallerError(f"item {i}")
        return self.items[i]


def numpy_array(values, dtype):
    """values as a numpy array of dtype, or zeros where numpy cannot convert them."""
    with warnings.catch_warnings(), np.errstate(all="ignore"):
        warnings.simplefilter("ignore")
        try:
            return np.array(values, dtype=object) if dtype == "O" else np.array(values).astype(dtype)
        except (OverflowError, ValueError, TypeError):
            return np.zeros(len(values)).astype(dtype)
