"""Allocation failure inside a detection call reaches Python as MemoryError.

korvanel_fault_probe is a test-only companion of the korvanel module (built
by scripts/sanitize.sh with KORVANEL_BUILD_FAULT_PROBE=ON and put on
PYTHONPATH): it runs the same core behind the same conversions as
korvanel.do_sad, with a chosen allocation of the detection failing.
"""


import pytest

import korvanel
from signals import two_syllables

probe = pytest.importorskip(
    "korvanel_fault_probe",
    reason="the test-only korvanel_fault_probe module is built by scripts/sanitize.sh",
)


@pytest.fixture(scope="module")
def speech():
    samples = two_syllables()
    expected = korvanel.do_sad(samples, len(samples))
    assert len(expected) == 3
    return samples, expected


def test_every_failing_point_tried_raises_memory_error_and_leaves_nothing(speech):
    samples, expected = speech
    # The first call also makes what the process keeps (the kernel choice):
    # the count is that of a call like every later one.
    probe.allocations_of_do_sad(samples, len(samples))
    count = probe.allocations_of_do_sad(samples, len(samples))
    assert count > 0
    with pytest.raises(MemoryError):  # warms up the exception translation
        probe.do_sad_failing_at(samples, len(samples), 1)
    blocks, size = probe.live_blocks(), probe.live_bytes()
    for n in sorted({1, 2, 3, count // 3, count // 2, count - 1, count}):
        with pytest.raises(MemoryError):
            probe.do_sad_failing_at(samples, len(samples), n)
        assert (probe.live_blocks(), probe.live_bytes()) == (blocks, size), f"allocation {n}"
    assert probe.do_sad_failing_at(samples, len(samples), count + 1) == expected
    assert (probe.live_blocks(), probe.live_bytes()) == (blocks, size)
