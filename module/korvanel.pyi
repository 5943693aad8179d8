# Type stub for the korvanel extension module.
from collections.abc import Sequence
from typing import SupportsIndex

def do_sad(arg0: Sequence[SupportsIndex], arg1: SupportsIndex, /) -> list[int]:
    """Speech in 16 kHz mono 16-bit samples[0:arg1].

    Returns [first start, last end, mean level] of the speech segments, or
    [0] when there is none. Samples must lie in -32768..32767 (str and bytes
    are refused); arg1 may not exceed len(arg0) (ValueError).
    """
