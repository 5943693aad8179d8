"""End-to-end detection on synthetic signals whose outcome is known."""

from __future__ import annotations

import pytest

import korvanel
from signals import RATE, harmonic, noise, pcm, silence, steady_tone, syllables

HOP = 128
FRAME = 2048


def detect(samples: list[int]) -> list[int]:
    return korvanel.do_sad(samples, len(samples))


@pytest.mark.parametrize(
    "samples",
    [
        pytest.param(pcm(silence(5.0)), id="silence"),
        pytest.param(pcm(noise(4.0, 5.0)), id="quiet-noise"),
        pytest.param(pcm(silence(0.5), noise(3.0, 20000.0), silence(0.5)), id="loud-noise"),
        pytest.param(pcm(silence(0.5), steady_tone(3.0), silence(0.5)), id="steady-tone"),
        pytest.param(pcm(silence(0.5), syllables(2, seconds=0.04), silence(0.5)), id="too-short"),
    ],
)
def test_no_speech(samples: list[int]) -> None:
    assert detect(samples) == [0]


def test_syllables_form_one_segment_ending_at_a_low_energy_frame() -> None:
    samples = pcm(silence(0.5), syllables(6), silence(0.5))
    start, end, level = detect(samples)
    speech_end = len(samples) - int(0.5 * RATE) - int(0.08 * RATE)
    # The run opens at a frame that reaches into the speech and ends at the
    # first frame below the threshold: a frame start, within a frame of the end.
    assert 0.5 * RATE - FRAME - 700 < start < 0.5 * RATE
    assert end % HOP == 0 and speech_end - FRAME <= end <= speech_end
    assert level > 5500 // 2


def test_segment_start_is_clamped_at_zero() -> None:
    assert detect(pcm(syllables(6), silence(0.5)))[0] == 0


def test_run_still_voiced_at_the_end_closes_at_the_first_unmeasured_frame() -> None:
    samples = pcm(silence(0.5), harmonic(2.0))
    first_unmeasured = -(-(len(samples) - FRAME) // HOP) * HOP
    assert detect(samples)[1] == first_unmeasured


def test_loud_unvoiced_gap_closes_a_run_that_fails_the_pitch_track_check() -> None:
    tone, loud_noise = steady_tone(1.0), noise(1.0, 20000.0)
    assert detect(pcm(silence(0.5), tone, silence(0.5))) == [0]
    start, end, _ = detect(pcm(silence(0.5), tone, loud_noise, silence(0.5)))
    # Closed after more than 2000 loud unvoiced samples; the end lies 700
    # samples past the latest voiced frame start, not at a low-energy frame.
    assert (end - 700) % HOP == 0
    assert 1.5 * RATE - FRAME < end < 1.5 * RATE + 700


def syllable_pair(distance: int) -> list[int]:
    return pcm(silence(0.5), syllables(4), silence(distance / RATE), syllables(4), silence(0.5))


def test_segments_merge_within_4000_samples_and_split_beyond() -> None:
    lead = pcm(silence(0.5), syllables(4), silence(0.5))
    start, end, level = detect(lead)
    # Identical syllable groups at onsets a whole number of hops apart are
    # analysed identically, so the second group's segment starts `offset`
    # samples after the first one's and ends `offset` after its end.
    block = len(pcm(syllables(4)))
    for extra, merged in [(3908, True), (4036, False)]:
        offset = end + extra - start
        gap = offset - block
        assert gap % HOP == 0 and gap > FRAME
        samples = pcm(silence(0.5), syllables(4), silence(gap / RATE), syllables(4), silence(0.5))
        pair = detect(samples)
        assert pair[:2] == [start, end + offset]
        # A merge averages the second run's energy with the halved first
        # level; two segments keep their halved levels apart.
        if merged:
            assert pair[2] > 1.4 * level
        else:
            assert pair[2] == level


@pytest.mark.parametrize("limit, found", [(15999, False), (16000, True)])
def test_one_second_is_the_shortest_analysed_range(limit: int, found: bool) -> None:
    samples = pcm(silence(0.1), syllables(2, seconds=0.3, gap=0.05), silence(1.0))
    result = korvanel.do_sad(samples, limit)
    assert (len(result) == 3) == found
    if found:
        assert 0 <= result[0] <= result[1] <= limit


def test_limit_hides_everything_from_the_last_frame_on() -> None:
    samples = pcm(silence(0.5), syllables(6), silence(0.5))
    limit = len(samples) - 5000
    tail = list(samples)
    tail[limit - 1 :] = [32767 if i % 2 else -32768 for i in range(len(samples) - limit + 1)]
    assert korvanel.do_sad(tail, limit) == korvanel.do_sad(samples, limit)
