"""Speech decided cell by cell: voicing as evidence, energy continuity for the rest.

The detector's segment logic opens a segment at voicing and holds it while
any loud frame follows; on natural speech that starts late, ends early, loses
short replies and, over music, holds one segment across the whole recording.
`FrameRules` decides instead every 8 ms cell (one detector hop) on its own,
from the detector's frame trace and a short-time level of the samples:

1. level: each cell's level (dBFS) over 256 samples centred on it;
2. noise floor: the lowest 40 ms mean level (centred) of the last
   `floor_seconds` (causal; the memory is that window);
3. pitch cells: the frames the detector scores above `score_threshold`,
   each placed on the cell at its centre (1024 samples after its start);
4. held pitch: a cell whose pitch stays on the same value from frame to
   frame most of the time around it, or whose level stays within
   `flat_level_db` around it, holds a note (tones, glides, melodies,
   chords), and one whose pitch moves back and forth at 4.5-8 Hz sings
   vibrato;
5. music around: where many of the last 2 s of cells held a note, the
   level a pitch cell must reach above the floor rises from `seed_margin_db`
   towards `music_margin_db`, so that music under the speech keeps the
   floor's company and speech over it does not;
6. seeds: pitch cells that hold no note, sing no vibrato and reach the
   margin, with at least `min_seeds` such cells around them (and more of
   them than cells that hold a note or sing within `note_cells`);
7. active cells: the 40 ms mean level `extend_margin_db` above the floor
   and within `speech_range_db` of the loudest seed near it, quieter gaps
   up to `close_seconds` (stop closures) closed, but never a cell of a
   note held or sung for `note_break_cells` or more (a tone or a melody
   after a word is not its coda); under noise (the speech less than
   `noisy_db` over the floor) the level cannot tell;
8. speech: the seeds, the active cells up to `onset_seconds` (towards
   `music_onset_seconds` where music was heard) before and
   `coda_seconds` after a seed without a break (unvoiced onsets and
   codas), the gaps under `bridge_seconds` between seeds, and under noise
   the cells `noisy_onset_seconds` before and `noisy_coda_seconds` after
   a seed, all of that reach from `noisy_full_db` over the floor down,
   less of it towards `noisy_db`;
9. learned: the rules' speech (8) is one input of a small network
   (`speech_model`) that also reads each cell's level in five bands over
   their own noise floors, the detector's harmonic scores and the stages
   above, over up to `MODEL_CONTEXT` cells each side; speech is the seeds
   and the cells whose log-odds, averaged over `LOGIT_CELLS` each side,
   are positive, within `model_onset_seconds` before or
   `model_coda_seconds` after a seed of their stretch. Under noise it
   finds the consonants and the ends of words that the broadband level
   loses, and lets go sooner after them.

Every input of a cell's decision lies at most `FrameRules.look_ahead`
samples after the cell: the decision is causal with that bounded look-ahead,
so a prefix of a signal decides its cells as the whole signal does up to
that distance from its end. `CellTrace` keeps every intermediate array,
which shows why a stretch was called speech.
"""

from __future__ import annotations

import dataclasses
import math
from dataclasses import dataclass

import numpy as np
import numpy.typing as npt

from korvanel_tools import _native
from korvanel_tools.audio import Int16Array
from korvanel_tools.refine import speech_model
from korvanel_tools.results import (
    DETECTOR_RATE,
    FRAME_LENGTH,
    HOP,
    Detection,
    FrameTrace,
    Segment,
    detector_segment,
)

BoolArray = npt.NDArray[np.bool_]
FloatArray = npt.NDArray[np.float64]

CELL = HOP
"""Samples per cell: one detector hop."""
LEVEL_WINDOW = 2 * CELL
"""Samples over which a cell's level is measured, centred on the cell."""
PITCH_OFFSET = FRAME_LENGTH // 2 // CELL
"""Cells from a detector frame's first cell to the cell at its centre."""
SMOOTH_CELLS = 5
"""Cells of the centred mean level that the noise floor follows (40 ms)."""
MUSIC_SECONDS = 2.0
"""How far back the share of held-note cells is counted."""
SILENCE_DBFS = -120.0
"""Level of a cell of digital silence."""
STEADY_STEP = 0.012
"""Semitones under which a frame's pitch counts as unchanged from the previous frame's."""
PITCH_JUMP = 2.0
"""Semitones over which a frame-to-frame change is a jump (new note, octave error), not a movement."""
VIBRATO_HALF_PERIODS = (8, 14)
"""Frame lags over which a vibrato's pitch movement reverses (4.5-7.8 Hz)."""
VIBRATO_WINDOW = 24
"""Frames each side over which vibrato is looked for (0.2 s)."""
VIBRATO_BLOCK = 8192
"""Windows examined at once for vibrato, which bounds the memory of that step."""
LEVEL_CONTEXTS = (4, 12, 25)
"""Cells each side over which the band and broadband levels are averaged for the network."""
SIDE_CONTEXT = 6
"""Cells each side of the means whose difference tells the levels' rise or
fall across a cell: the mean of the 13 cells centred 13 after it less that
of the 13 centred 13 before it (reaching 19 cells each side)."""
FLAG_CONTEXT = 6
"""Cells each side over which the stages' flags are averaged, and the scores' maximum taken."""
SCORE_CONTEXT = 12
"""Cells each side over which the harmonic scores are averaged."""
MODEL_CONTEXT = max(*LEVEL_CONTEXTS, 3 * SIDE_CONTEXT + 1, FLAG_CONTEXT, SCORE_CONTEXT)
"""The furthest cell on either side whose features a cell's features read."""
LOGIT_CELLS = 2
"""Cells each side over which the network's log-odds are averaged."""
FEATURE_BLOCK = 16384
"""Cells whose features are gathered at once (131 s), which bounds the memory of that step."""
LEVEL_CLIP_DB = (-10.0, 40.0)
"""Range that levels over a floor are clipped to before the network reads them."""
MARGIN_CLIP_DB = (0.0, 20.0)
"""Range that seed margins are clipped to before the network reads them."""


@dataclass(frozen=True)
class FrameRules:
    """The settings of the cell-by-cell decision, chosen by
    benchmarks/tune_natural.py (seconds, dB, cells of 8 ms).

    score_threshold: harmonic score over which a frame is pitched.
    floor_seconds, floor_smooth_seconds: the noise floor is the lowest mean
    level over floor_smooth_seconds within the last floor_seconds.
    seed_margin_db, music_margin_db, music_share: a pitch cell must stand
    seed_margin_db over the floor, up to music_margin_db where music_share
    of the last 2 s held a note. steady_share, steady_cells: a note holds
    its pitch between steady_share of the pairs of pitched cells within
    steady_cells each side; flat_level_db, flat_cells: or its level within
    flat_level_db over flat_cells each side (0: no level test).
    vibrato_correlation, vibrato_coverage: vibrato is a pitch movement whose
    autocorrelation at a half period lies below vibrato_correlation, in
    windows at least vibrato_coverage pitched. min_seeds, seed_cells,
    note_cells: a seed has min_seeds candidates within seed_cells each side
    (and more of them than held or vibrato cells within the larger of
    seed_cells and note_cells). note_break_cells: no cell of a run of held
    or vibrato cells this long is active (0: none). extend_margin_db, music_extend_margin_db,
    speech_range_db, close_seconds, reference_seconds: active cells (see
    active_cells). noisy_db, noisy_margin_db, noisy_full_db,
    noisy_onset_seconds, noisy_coda_seconds: where the speech stands less
    than noisy_db over the floor, cells within the noisy onset and coda of a
    seed are speech: the whole reach where it stands noisy_full_db or less
    over the floor, a part in proportion in between. onset_seconds,
    coda_seconds, bridge_seconds: how far active cells before and after a
    seed, and gaps between seeds, are speech; music_onset_seconds: the
    onset where music was heard. pad_seconds: added to both ends of every
    segment. model_onset_seconds, model_coda_seconds: how far before and
    after a seed of its stretch a cell that the network calls speech may lie.
    """

    score_threshold: float = 0.05
    floor_seconds: float = 1.5
    floor_smooth_seconds: float = 0.12
    seed_margin_db: float = 0.0
    music_margin_db: float = 8.0
    music_share: float = 0.5
    steady_share: float = 0.65
    steady_cells: int = 16
    flat_level_db: float = 0.5
    flat_cells: int = 12
    vibrato_correlation: float = -0.45
    vibrato_coverage: float = 0.6
    min_seeds: int = 8
    seed_cells: int = 8
    extend_margin_db: float = 6.0
    music_extend_margin_db: float = 4.0
    speech_range_db: float = 35.0
    close_seconds: float = 0.2
    reference_seconds: float = 2.0
    noisy_db: float = 25.0
    noisy_margin_db: float = 0.0
    noisy_full_db: float = 10.0
    noisy_onset_seconds: float = 0.05
    noisy_coda_seconds: float = 0.4
    note_break_cells: int = 40
    note_cells: int = 25
    onset_seconds: float = 0.5
    music_onset_seconds: float = 0.4
    coda_seconds: float = 0.8
    bridge_seconds: float = 0.35
    pad_seconds: float = 0.0
    model_onset_seconds: float = 0.5
    model_coda_seconds: float = 0.8

    def __post_init__(self) -> None:
        for f in dataclasses.fields(self):
            value = getattr(self, f.name)
            if isinstance(value, bool) or not isinstance(value, int | float) or not math.isfinite(value):
                raise ValueError(f"{f.name} must be a finite number, got {value!r}")
            if value < 0 and not f.name.startswith("vibrato"):
                raise ValueError(f"{f.name} must not be negative, got {value!r}")
        if self.floor_seconds * DETECTOR_RATE < CELL:
            raise ValueError(f"floor_seconds must cover a cell, got {self.floor_seconds!r}")

    @property
    def look_ahead(self) -> int:
        """Samples after a cell's end that its decision may read: the pitch
        frame centred on a cell reaches half a frame past it; whether a
        pitch cell holds a note, sings vibrato or has seeds around it reads
        cells further on, and whether it lies in a long held note the rest
        of that note; extension and bridging look for the next seed,
        and the speech level near that seed looks one onset further; the
        network reads the features of cells further on, and its log-odds
        are averaged over more, and a cell it calls speech needs a seed
        of its stretch at most a model onset on."""
        pitch = FRAME_LENGTH // 2
        held = max(
            self.steady_cells, VIBRATO_WINDOW + VIBRATO_HALF_PERIODS[1], self.flat_cells + SMOOTH_CELLS
        )
        onset = max(self.onset_seconds, self.music_onset_seconds)
        reach = max(onset, self.bridge_seconds, self.noisy_onset_seconds)
        further = cells_in(reach) + cells_in(onset) + cells_in(self.close_seconds)
        smoothing = max(SMOOTH_CELLS, cells_in(self.floor_smooth_seconds)) // 2 + 1
        around = max(self.seed_cells, self.note_cells, self.note_break_cells)
        learned = MODEL_CONTEXT + LOGIT_CELLS + cells_in(self.model_onset_seconds)
        return pitch + CELL * (held + around + further + smoothing + learned)

    def to_dict(self) -> dict[str, float]:
        return dataclasses.asdict(self)


def cells_in(seconds: float) -> int:
    """A length in seconds as a whole number of cells (nearest)."""
    return round(seconds * DETECTOR_RATE / CELL)


@dataclass(frozen=True, eq=False)
class CellTrace:
    """Why each cell was or was not called speech (one entry per cell of
    CELL samples from sample 0): rules_speech is what the rules alone call
    speech, logit the network's averaged log-odds (NaN where it was not
    run), speech the decision."""

    level_db: FloatArray
    floor_db: FloatArray
    pitched: BoolArray
    held: BoolArray
    vibrato: BoolArray
    margin_db: FloatArray
    seed: BoolArray
    active: BoolArray
    noisy: BoolArray
    noisy_reach: FloatArray
    rules_speech: BoolArray
    logit: FloatArray
    speech: BoolArray
    detector_samples: int


# ---------------------------------------------------------------- the stages


def cell_levels(pcm: Int16Array) -> FloatArray:
    """Level in dBFS of LEVEL_WINDOW samples centred on each cell (the
    window starts a quarter before its cell), from the native sums of
    squared samples: whole numbers far below 2**53, exact in any order."""
    energies = _native.window_energies(
        np.ascontiguousarray(pcm, dtype=np.int16), CELL, LEVEL_WINDOW, LEVEL_WINDOW // 4
    )
    power = energies / (LEVEL_WINDOW * 32768.0 * 32768.0)
    with np.errstate(divide="ignore"):
        levels = 10.0 * np.log10(power)
    return np.asarray(np.maximum(levels, SILENCE_DBFS), dtype=np.float64)


def smoothed_levels(levels: FloatArray, cells: int = SMOOTH_CELLS) -> FloatArray:
    """The mean power of `cells` cells centred on each cell, in dBFS. The
    powers are added window by window from the earliest, never as the
    difference of running sums, whose rounding depends on where the signal
    starts: a cell's mean is the same in every window of cells that holds
    its neighbours, as a stream's steps need."""
    return _mean_level(_powers(levels), cells)


def _powers(levels: FloatArray) -> FloatArray:
    power = levels / 10.0
    return np.asarray(np.power(10.0, power, out=power), dtype=np.float64)


def _mean_level(power: FloatArray, cells: int, *, plain: bool = False) -> FloatArray:
    """smoothed_levels of the levels whose powers these are: the sums of
    `cells` powers from half of them before each cell (the first cell's power
    before the signal, zeros after it), added in order natively (or with
    plain in numpy), then the mean in dB."""
    if not plain:
        return np.asarray(_mean_levels(power[None], cells)[0])
    count = power.size
    half = cells // 2
    padded = np.concatenate(
        (np.full(half, power[0] if power.size else 0.0), power, np.full(cells - half, 0.0))
    )
    total = padded[0:count].copy()
    for k in range(1, cells):
        total += padded[k : k + count]
    return _in_db(total, cells)


def _mean_levels(power: FloatArray, cells: int) -> FloatArray:
    """_mean_level of each row of powers (one row a signal), the sums native."""
    return _in_db(_window_sums(power, cells // 2, cells, None), cells)


def _in_db(total: FloatArray, cells: int) -> FloatArray:
    """The mean power of sums of `cells` powers in dB (in place)."""
    total /= cells
    with np.errstate(divide="ignore"):
        np.log10(total, out=total)
    total *= 10.0
    return np.asarray(np.maximum(total, SILENCE_DBFS, out=total), dtype=np.float64)


def _window_sums(values: FloatArray, lead: int, width: int, before: float | None = 0.0) -> FloatArray:
    """The native window sums (decision/cell_windows.h): for each value (of
    each row) the `width` values from `lead` before it, added from the
    earliest, `before` (None: the row's first value) before the row."""
    contiguous = np.ascontiguousarray(values, dtype=np.float64)
    return np.asarray(_native.window_sums(contiguous, lead, width, before))


def noise_floor(levels: FloatArray, rules: FrameRules) -> tuple[FloatArray, FloatArray]:
    """The mean level over floor_smooth_seconds (centred), and its lowest
    value over the last floor_seconds: the floor. The longer the mean, the
    less the floor sinks into the dips of a fluctuating noise, and the less
    a steady noise wavers over it."""
    return _floor_of(_powers(levels), rules)


def smooth_and_floor(levels: FloatArray, rules: FrameRules) -> tuple[FloatArray, FloatArray, FloatArray]:
    """smoothed_levels and noise_floor's two arrays, from one conversion of
    the levels to powers."""
    power = _powers(levels)
    return (_mean_level(power, SMOOTH_CELLS), *_floor_of(power, rules))


def levels_over_floors(power: FloatArray, rules: FrameRules) -> FloatArray:
    """smooth_and_floor's smoothed level less its floor for each row of
    powers (one row a signal, each a share of full scale), the rows' means
    and logarithms each taken by one numpy call over all of them: the same
    bits, row by row."""
    power = np.ascontiguousarray(power, dtype=np.float64)
    smooth = _mean_levels(power, SMOOTH_CELLS)
    steady = _mean_levels(power, max(1, cells_in(rules.floor_smooth_seconds)))
    window = max(1, round(rules.floor_seconds * DETECTOR_RATE / CELL))
    for row, floor_row in zip(smooth, steady, strict=True):
        row -= _trailing_min(floor_row, window)
    return smooth


def _floor_of(power: FloatArray, rules: FrameRules) -> tuple[FloatArray, FloatArray]:
    window = max(1, round(rules.floor_seconds * DETECTOR_RATE / CELL))
    steady = _mean_level(power, max(1, cells_in(rules.floor_smooth_seconds)))
    return steady, _trailing_min(steady, window)


def _trailing_min(values: FloatArray, window: int) -> FloatArray:
    """Minimum of values[i - window + 1 .. i] for every i."""
    padded = np.concatenate((np.full(window - 1, np.inf), values))
    return _sliding(np.minimum, padded, window)


def _sliding(extreme: np.ufunc, values: FloatArray, window: int) -> FloatArray:
    """extreme (np.minimum or np.maximum) of every `window` values in a row,
    values[i : i + window] for every i, by the native sliding extremes
    (exact: the values hold no NaN)."""
    contiguous = np.ascontiguousarray(values, dtype=np.float64)
    return np.asarray(_native.sliding_extremes(contiguous, window, extreme is np.maximum))


def plain_sliding(extreme: np.ufunc, values: FloatArray, window: int) -> FloatArray:
    """_sliding in numpy alone: in blocks of `window`, the running extreme
    forward and backward, of which each window takes one of each (van Herk
    and Gil-Werman: the work does not grow with the window)."""
    count = values.size - window + 1
    if count <= 0:
        return np.zeros(0)
    fill = np.inf if extreme is np.minimum else -np.inf
    blocks = np.concatenate((values, np.full(-values.size % window, fill))).reshape(-1, window)
    forward = extreme.accumulate(blocks, axis=1).ravel()
    backward = extreme.accumulate(blocks[:, ::-1], axis=1)[:, ::-1].ravel()
    return np.asarray(extreme(backward[:count], forward[window - 1 : window - 1 + count]), dtype=np.float64)


def pitch_cells(frames: FrameTrace, count: int, rules: FrameRules) -> tuple[BoolArray, FloatArray]:
    """Per cell: whether the frame centred on it is pitched, and its pitch in semitones."""
    pitched = np.zeros(count, dtype=np.bool_)
    tone = np.full(count, np.nan)
    cells = frames.start // CELL + PITCH_OFFSET
    inside = cells < count
    voiced = (frames.score > rules.score_threshold) & (frames.f0 > 0) & inside
    pitched[cells[voiced]] = True
    tone[cells[voiced]] = 12.0 * np.log2(frames.f0[voiced] / 55.0)
    return pitched, tone


def held_pitch(pitched: BoolArray, tone: FloatArray, rules: FrameRules) -> tuple[BoolArray, BoolArray]:
    """Cells that hold a note (the pitch unchanged between most pairs of
    pitched cells around them) and cells that sing vibrato."""
    step = np.abs(np.diff(tone, prepend=np.nan))
    valid = np.isfinite(step) & (step < PITCH_JUMP)
    unchanged = valid & (step < STEADY_STEP)
    w = rules.steady_cells
    pairs = _centred_count(valid, w)
    same = _centred_count(unchanged, w)
    held = pitched & (pairs >= 6) & (same >= rules.steady_share * np.maximum(pairs, 1))
    return held, _vibrato(np.where(valid, np.diff(tone, prepend=np.nan), 0.0), valid, pitched, rules)


def flat_level(pitched: BoolArray, smooth: FloatArray, rules: FrameRules) -> BoolArray:
    """Pitch cells whose 40 ms level stays within flat_level_db over
    flat_cells cells each side: a tone, a glide or a vibrato holds its level,
    speech, a string of syllables, never does."""
    w = rules.flat_cells
    if rules.flat_level_db <= 0 or smooth.size == 0:
        return np.zeros(smooth.size, dtype=np.bool_)
    low = np.concatenate((np.full(w, np.inf), smooth, np.full(w, np.inf)))
    high = np.concatenate((np.full(w, -np.inf), smooth, np.full(w, -np.inf)))
    lowest = _sliding(np.minimum, low, 2 * w + 1)
    highest = _sliding(np.maximum, high, 2 * w + 1)
    return np.asarray(pitched & (highest - lowest < rules.flat_level_db))


def _vibrato(
    motion: FloatArray, valid: BoolArray, pitched: BoolArray, rules: FrameRules, *, plain: bool = False
) -> BoolArray:
    """Pitched cells around which the pitch movement reverses every half period of
    a 4.5-7.8 Hz vibrato (its autocorrelation at that lag below
    rules.vibrato_correlation), over a window at least
    rules.vibrato_coverage pitched: the native correlations
    (decision/vibrato.h), or with plain those of _worst_correlation, the same bits."""
    w = VIBRATO_WINDOW
    high = VIBRATO_HALF_PERIODS[1]
    count = motion.size
    result = np.zeros(count, dtype=np.bool_)
    if count < 2 * w + high + 1:
        return result
    coverage = _centred_count(valid, w)
    candidates = np.flatnonzero(pitched & (coverage >= rules.vibrato_coverage * (2 * w + 1)))
    candidates = candidates[(candidates >= w) & (candidates + w + high < count)]
    if candidates.size == 0:
        return result
    if not plain:
        worst = _native.worst_correlations(np.ascontiguousarray(motion, dtype=np.float64))
        result[candidates] = worst[candidates] < rules.vibrato_correlation
        return result
    for first in range(0, candidates.size, VIBRATO_BLOCK):
        block = candidates[first : first + VIBRATO_BLOCK]
        result[block] = _worst_correlation(motion, block) < rules.vibrato_correlation
    return result


def _worst_correlation(motion: FloatArray, centres: npt.NDArray[np.intp]) -> FloatArray:
    """The lowest autocorrelation, over the vibrato's half periods, of the
    pitch movement in the window around each (ascending) centre, each sum
    taken from the window's first value (_row_sums; numpy's own sums pair
    their terms as no other code does). The window a lag compares with is the
    window of a later cell: the windows of every centre and of the cells up
    to a longest half period after it are centred (and their energies
    summed) once, in rows that follow each other as the cells do."""
    w = VIBRATO_WINDOW
    low, high = VIBRATO_HALF_PERIODS
    first = int(centres[0])
    marked = np.zeros(int(centres[-1]) - first + high + 1, dtype=np.bool_)
    for lag in range(high + 1):
        marked[centres - first + lag] = True
    own = (np.cumsum(marked) - 1)[centres - first]
    # Whole windows taken as rows of a sliding view: far cheaper than a gather by a 2-d index.
    windows = np.lib.stride_tricks.sliding_window_view(motion, 2 * w + 1)[
        np.flatnonzero(marked) + (first - w)
    ]
    windows -= (_row_sums(windows) / windows.shape[1])[:, None]
    terms = np.empty_like(windows)  # one buffer for every lag's products
    energies = _row_sums(np.multiply(windows, windows, out=terms)) + 1e-12
    worst = np.full(centres.size, np.inf)
    for lag in range(low, high + 1):
        products = _row_sums(np.multiply(windows[:-lag], windows[lag:], out=terms[:-lag]))
        r = products[own] / np.sqrt(energies[own] * energies[own + lag])
        worst = np.minimum(worst, r)
    return worst


def _row_sums(rows: FloatArray) -> FloatArray:
    """Each row's sum, from its first value on."""
    total = rows[:, 0].copy()
    for k in range(1, rows.shape[1]):
        total += rows[:, k]
    return total


def _centred_count(flags: BoolArray, half: int) -> FloatArray:
    """How many of each flag's `half` neighbours each side and itself (those
    that exist) are set, natively by running counts: whole numbers, exact,
    plain_centred_sum's values of the flags as 0 and 1."""
    return np.asarray(_native.centred_counts(np.ascontiguousarray(flags, dtype=np.bool_), half))


def plain_centred_sum(values: FloatArray, half: int) -> FloatArray:
    """The sum of each value's `half` neighbours each side and itself (those
    that exist), from running sums, numpy alone."""
    sums = np.concatenate(([0.0], np.cumsum(values)))
    index = np.arange(values.size)
    high = np.minimum(index + half + 1, values.size)
    low = np.maximum(index - half, 0)
    return np.asarray(sums[high] - sums[low], dtype=np.float64)


def _trailing_mean(values: FloatArray, window: int) -> FloatArray:
    sums = np.concatenate(([0.0], np.cumsum(values)))
    index = np.arange(values.size)
    low = np.maximum(index + 1 - window, 0)
    return np.asarray((sums[index + 1] - sums[low]) / window, dtype=np.float64)


def music_weight(held: BoolArray, rules: FrameRules) -> FloatArray:
    """0 where no note was held over the last MUSIC_SECONDS, rising to 1
    where music_share of the cells held one."""
    share = _trailing_mean(held.astype(np.float64), cells_in(MUSIC_SECONDS))
    if rules.music_share == 0:
        return np.asarray(share > 0, dtype=np.float64)
    return np.asarray(np.clip(share / rules.music_share, 0.0, 1.0))


def _between(low: float, high: float, weight: FloatArray) -> FloatArray:
    return np.asarray(low + (high - low) * weight)


def speech_reference(levels: FloatArray, seed: BoolArray, rules: FrameRules) -> FloatArray:
    """The loudest seed from reference_seconds back to onset_seconds ahead
    (SILENCE_DBFS where there is none): the level the speech around a cell
    reaches."""
    ahead = cells_in(max(rules.onset_seconds, rules.music_onset_seconds))
    window = cells_in(rules.reference_seconds) + ahead + 1
    loud = np.where(seed, levels, SILENCE_DBFS)
    shifted = np.concatenate((loud[ahead:], np.full(min(ahead, loud.size), SILENCE_DBFS)))
    padded = np.concatenate((np.full(window - 1, SILENCE_DBFS), shifted))
    return _sliding(np.maximum, padded, window)


def active_cells(
    smooth: FloatArray,
    steady: FloatArray,
    floor: FloatArray,
    reference: FloatArray,
    music: FloatArray,
    rules: FrameRules,
) -> tuple[BoolArray, BoolArray]:
    """Cells whose level may belong to the speech around them (above the
    floor by extend_margin_db, towards music_extend_margin_db where music
    was heard, and within speech_range_db of the speech's level), and cells
    without music where the speech stands less than noisy_db above the
    floor, so that only the longer mean level can tell (noisy_margin_db over
    the floor)."""
    near = reference > SILENCE_DBFS
    margin = _between(rules.extend_margin_db, rules.music_extend_margin_db, music)
    loud = (smooth - floor >= margin) & (smooth >= reference - rules.speech_range_db)
    noisy = near & (reference - floor < rules.noisy_db) & (music < 0.5)
    noisy &= steady - floor >= rules.noisy_margin_db
    return np.asarray(near & loud), np.asarray(noisy)


def noisy_reach(reference: FloatArray, floor: FloatArray, rules: FrameRules) -> FloatArray:
    """The share of the noisy onset and coda that a cell's noise allows: 1
    where the speech stands noisy_full_db or less over the floor, falling to
    0 at noisy_db (a step there when the two are equal)."""
    depth = reference - floor
    span = rules.noisy_db - rules.noisy_full_db
    if span <= 0:
        return np.asarray(depth < rules.noisy_db, dtype=np.float64)
    return np.asarray(np.clip((rules.noisy_db - depth) / span, 0.0, 1.0))


def long_runs(flags: BoolArray, shortest: int) -> BoolArray:
    """The cells of the runs of flags at least `shortest` cells long (none when shortest is 0)."""
    if shortest <= 0:
        return np.zeros(flags.size, dtype=np.bool_)
    padded = np.concatenate(([False], flags, [False])).astype(np.int8)
    edges = np.flatnonzero(np.diff(padded))
    starts, ends = edges[::2], edges[1::2]
    kept = ends - starts >= shortest
    return _covered(flags.size, starts[kept], ends[kept])


def close_gaps(flags: BoolArray, longest: int) -> BoolArray:
    """flags with every run of False of at most `longest` cells between two True cells set."""
    padded = np.concatenate(([True], flags, [True])).astype(np.int8)
    edges = np.flatnonzero(np.diff(padded))  # starts and ends of the False runs
    starts, ends = edges[::2], edges[1::2]
    closed = (starts > 0) & (ends < flags.size) & (ends - starts <= longest)
    return np.asarray(flags | _covered(flags.size, starts[closed], ends[closed]))


def _covered(count: int, starts: npt.NDArray[np.intp], ends: npt.NDArray[np.intp]) -> BoolArray:
    """The cells of the stretches [starts[i], ends[i]) as flags: runs of one
    kind, so that no stretch starts where another ends."""
    steps = np.zeros(count + 1, dtype=np.int8)
    steps[starts] = 1
    steps[ends] = -1
    return np.asarray(np.cumsum(steps[:count], dtype=np.int64) > 0)


def seeds_of_runs(
    seed: BoolArray, runs: BoolArray
) -> tuple[npt.NDArray[np.intp], npt.NDArray[np.intp], BoolArray, BoolArray]:
    """For each cell: the previous seed (or one before it) and the next (or
    one after it, -10**9 and 10**9 where there is none), and whether each
    lies in the cell's own run of `runs`: natively (decision/seed_runs.h),
    plain_seeds_of_runs' values."""
    previous, following, same_previous, same_following = _native.seed_runs(
        np.ascontiguousarray(seed, dtype=np.bool_), np.ascontiguousarray(runs, dtype=np.bool_)
    )
    return previous, following, same_previous, same_following


def plain_seeds_of_runs(
    seed: BoolArray, runs: BoolArray
) -> tuple[npt.NDArray[np.intp], npt.NDArray[np.intp], BoolArray, BoolArray]:
    """seeds_of_runs in numpy alone."""
    count = seed.size
    index = np.arange(count)
    previous = np.maximum.accumulate(np.where(seed, index, -(10**9)))
    following = np.minimum.accumulate(np.where(seed, index, 10**9)[::-1])[::-1]
    run = np.where(runs, np.cumsum(np.concatenate(([True], runs[1:] != runs[:-1]))), -1)
    same_previous = (previous >= 0) & (run == run[np.clip(previous, 0, count - 1)])
    same_following = (following < count) & (run == run[np.clip(following, 0, count - 1)])
    return previous, following, np.asarray(same_previous), np.asarray(same_following)


def speech_cells(
    seed: BoolArray,
    active: BoolArray,
    noisy: BoolArray,
    rules: FrameRules,
    music: FloatArray | None = None,
    reach: FloatArray | None = None,
) -> BoolArray:
    """Seeds; the active cells within onset_seconds (towards
    music_onset_seconds as the music weight rises) before or coda_seconds
    after a seed of their own active run, or between two seeds of their run
    closer than bridge_seconds; and, where it is noisy, the cells within
    the share `reach` (default 1) of noisy_onset_seconds before or
    noisy_coda_seconds after a seed, or between seeds closer than the
    bridge."""
    count = seed.size
    weight = np.zeros(count) if music is None else music
    share = np.ones(count) if reach is None else reach
    onsets = np.rint(_between(cells_in(rules.onset_seconds), cells_in(rules.music_onset_seconds), weight))
    index = np.arange(count)
    if not seed.any():
        return np.zeros(count, dtype=np.bool_)
    previous, following, same_previous, same_following = seeds_of_runs(seed, active | seed)
    since, until = index - previous, following - index
    onset = active & same_following & (until <= onsets)
    coda = active & same_previous & (since <= cells_in(rules.coda_seconds))
    bridge = active & same_previous & same_following & (since + until <= cells_in(rules.bridge_seconds))
    between = (previous >= 0) & (following < count) & (since + until <= cells_in(rules.bridge_seconds))
    unclear = noisy & (
        (until <= np.rint(share * cells_in(rules.noisy_onset_seconds)))
        | (since <= np.rint(share * cells_in(rules.noisy_coda_seconds)))
        | between
    )
    return np.asarray(seed | onset | coda | bridge | unclear)


def rule_trace(pcm: Int16Array, frames: FrameTrace, rules: FrameRules) -> CellTrace:
    """Every stage's result for 16 kHz samples and the detector's trace of
    them, the rules alone deciding (logit NaN)."""
    levels = cell_levels(pcm)
    count = levels.size
    smooth, steady, floor = smooth_and_floor(levels, rules)
    pitched, tone = pitch_cells(frames, count, rules)
    held, vibrato = held_pitch(pitched, tone, rules)
    held |= flat_level(pitched, smooth, rules)
    music = music_weight(held, rules)
    margin = _between(rules.seed_margin_db, rules.music_margin_db, music)
    candidate = pitched & ~held & ~vibrato & (levels - floor >= margin)
    support = _centred_count(candidate, rules.seed_cells)
    notes = _centred_count(held | vibrato, max(rules.seed_cells, rules.note_cells))
    seed = candidate & (support >= rules.min_seeds) & (support > notes)
    reference = speech_reference(levels, seed, rules)
    active, noisy = active_cells(smooth, steady, floor, reference, music, rules)
    active = close_gaps(active, cells_in(rules.close_seconds)) & ~long_runs(
        held | vibrato, rules.note_break_cells
    )
    reach = noisy_reach(reference, floor, rules)
    speech = speech_cells(seed, active, noisy, rules, music, reach)
    return CellTrace(
        levels,
        floor,
        pitched,
        held,
        vibrato,
        margin,
        seed,
        active,
        noisy,
        reach,
        speech,
        np.full(count, np.nan),
        speech,
        int(pcm.size),
    )


def decide(
    pcm: Int16Array,
    frames: FrameTrace,
    rules: FrameRules,
    bands: FloatArray | None = None,
    needed_from: int = 0,
) -> CellTrace:
    """Every stage's result for 16 kHz samples and the detector's trace of
    them: the rules' stages, then the network's, run only on the cells
    whose decision it can change (and LOGIT_CELLS each side, which their
    mean reads). bands: speech_model.relative_band_powers(pcm) when already known.
    needed_from: the first cell whose decision is wanted; the network is
    not run on the cells before it that the decision of none after it reads
    (a model coda back), whose `speech` and `logit` are then not the decision's."""
    trace = rule_trace(pcm, frames, rules)
    open_cells = undecided_cells(trace.seed, rules)
    open_cells[: max(0, needed_from - cells_in(rules.model_coda_seconds))] = False
    wanted = centred_mean(open_cells.astype(np.float64), LOGIT_CELLS) > 0.0
    logit = centred_mean(cell_logits(pcm, frames, trace, rules, wanted, bands), LOGIT_CELLS)
    logit[~open_cells] = np.nan
    speech = trace.seed | (logit > 0.0)
    return dataclasses.replace(trace, logit=logit, speech=speech & ~unseeded(speech, trace.seed, rules))


def undecided_cells(seed: BoolArray, rules: FrameRules) -> BoolArray:
    """The cells whose decision the network's log-odds can change: a seed is
    speech whatever they say, and `unseeded` takes away every cell further
    than model_coda_seconds after and model_onset_seconds before every seed."""
    coda, onset = cells_in(rules.model_coda_seconds), cells_in(rules.model_onset_seconds)
    since, until = seed_distances(seed, coda + 1, onset + 1)
    return np.asarray(~seed & ((since <= coda) | (until <= onset)))


def unseeded(speech: BoolArray, seed: BoolArray, rules: FrameRules) -> BoolArray:
    """The cells of speech further than model_onset_seconds before and
    model_coda_seconds after every seed of their own stretch: what the
    network alone would call speech, a note's attack or a glide."""
    if not speech.any():
        return np.zeros(speech.size, dtype=np.bool_)
    index = np.arange(speech.size)
    previous, following, same_previous, same_following = seeds_of_runs(seed, speech)
    near = (same_previous & (index - previous <= cells_in(rules.model_coda_seconds))) | (
        same_following & (following - index <= cells_in(rules.model_onset_seconds))
    )
    return np.asarray(speech & ~near)


# ---------------------------------------------------------------- the network's inputs


def cell_features(pcm: Int16Array, frames: FrameTrace, trace: CellTrace, rules: FrameRules) -> FloatArray:
    """What the network reads of each cell (one row a cell): each band's
    level over its own floor and the broadband level over the floor,
    their means over LEVEL_CONTEXTS cells each side and their rise or fall
    across the cell (side_difference over SIDE_CONTEXT); the cells since the
    previous seed (up to a coda) and until the next one (up to an onset);
    the noisy reach; the stages' flags (pitched, seed, held or vibrato,
    active, noisy, the rules' speech) and their means over FLAG_CONTEXT
    cells each side; the seed margin; the harmonic score of the frame
    centred on the cell, its maximum over FLAG_CONTEXT cells each side and
    its mean over SCORE_CONTEXT. benchmarks/train_natural.py trains on
    exactly these columns."""
    columns = _feature_rows(_NetworkInputs.of(pcm, frames, trace, rules), 0, trace.seed.size)
    return np.ascontiguousarray(columns.T)


def cell_logits(
    pcm: Int16Array,
    frames: FrameTrace,
    trace: CellTrace,
    rules: FrameRules,
    cells: BoolArray | None = None,
    bands: FloatArray | None = None,
) -> FloatArray:
    """The network's log-odds for every cell (only those of `cells`, NaN at
    the others, when given), by the native network (speech_model.NETWORK),
    which gathers each cell's features from the inputs a block of cells at a
    time: the bits of plain_cell_logits, in bounded memory. A cell's log-odds
    depend on its own features only, so they are the same whichever cells
    are run with it."""
    count = trace.seed.size
    wanted = np.ones(count, dtype=np.bool_) if cells is None else cells
    if not wanted.any():
        return np.full(count, np.nan)
    inputs = _NetworkInputs.of(pcm, frames, trace, rules, bands)
    return np.asarray(speech_model.NETWORK.logits(*inputs.rows(), wanted), dtype=np.float64)


def plain_cell_logits(
    pcm: Int16Array,
    frames: FrameTrace,
    trace: CellTrace,
    rules: FrameRules,
    cells: BoolArray | None = None,
    bands: FloatArray | None = None,
) -> FloatArray:
    """cell_logits in numpy alone, the plain form: the features of
    FEATURE_BLOCK cells at a time (and MODEL_CONTEXT more each side, which
    their means read) through speech_model.feature_logits."""
    count = trace.seed.size
    wanted = np.ones(count, dtype=np.bool_) if cells is None else cells
    out = np.full(count, np.nan)
    if not wanted.any():
        return out
    inputs = _NetworkInputs.of(pcm, frames, trace, rules, bands)
    for first in range(0, count, FEATURE_BLOCK):
        last = min(count, first + FEATURE_BLOCK)
        rows = np.flatnonzero(wanted[first:last]) + first
        if rows.size:
            low, high = max(0, int(rows[0]) - MODEL_CONTEXT), min(count, int(rows[-1]) + 1 + MODEL_CONTEXT)
            out[rows] = speech_model.feature_logits(_feature_rows(inputs, low, high)[:, rows - low])
    return out


_InputRows = tuple[FloatArray, FloatArray, FloatArray, FloatArray, FloatArray, FloatArray, FloatArray]


@dataclass(frozen=True, eq=False)
class _NetworkInputs:
    """The per-cell values that the features are taken from (one column a
    cell, as the rows of features that the network reads)."""

    levels: FloatArray  # each band's level over its floor, then the broadband one's
    since: FloatArray
    until: FloatArray
    reach: FloatArray
    flags: FloatArray
    margin: FloatArray
    score: FloatArray

    def rows(self) -> _InputRows:
        """The arrays in the order the native network takes them."""
        return (self.levels, self.since, self.until, self.reach, self.flags, self.margin, self.score)

    @staticmethod
    def of(
        pcm: Int16Array,
        frames: FrameTrace,
        trace: CellTrace,
        rules: FrameRules,
        bands: FloatArray | None = None,
    ) -> _NetworkInputs:
        if bands is None:
            bands = speech_model.relative_band_powers(pcm)
        levels = np.empty((bands.shape[1] + 1, trace.seed.size))
        levels[:-1] = levels_over_floors(bands.T, rules)
        np.subtract(trace.level_db, trace.floor_db, out=levels[-1])
        np.clip(levels, *LEVEL_CLIP_DB, out=levels)
        since, until = seed_distances(trace.seed, cells_in(rules.coda_seconds), cells_in(rules.onset_seconds))
        stages = (trace.pitched, trace.seed, trace.held | trace.vibrato, trace.active, trace.noisy)
        flags = np.empty((len(stages) + 1, trace.seed.size))
        for row, stage in zip(flags, (*stages, trace.rules_speech), strict=True):
            row[:] = stage
        margin = np.clip(trace.margin_db, *MARGIN_CLIP_DB)
        return _NetworkInputs(
            levels, since, until, trace.noisy_reach, flags, margin, cell_scores(frames, trace.seed.size)
        )


def _feature_rows(inputs: _NetworkInputs, low: int, high: int) -> FloatArray:
    """cell_features of cells [low, high), each mean and maximum over those
    cells only, one row a feature: each written in place, no columns joined."""
    levels, flags = inputs.levels[:, low:high], inputs.flags[:, low:high]
    score = inputs.score[low:high]
    singles = 7  # since, until, reach; margin, score, its maximum and its mean
    out = np.empty(((len(LEVEL_CONTEXTS) + 2) * levels.shape[0] + 2 * flags.shape[0] + singles, high - low))
    rows = _RowWriter(out)
    rows.put(levels)
    for half in LEVEL_CONTEXTS:
        _centred_mean_rows(levels, half, rows.next(levels.shape[0]))
    _side_difference_rows(levels, SIDE_CONTEXT, rows.next(levels.shape[0]))
    rows.put(inputs.since[low:high], inputs.until[low:high], inputs.reach[low:high])
    rows.put(flags)
    _centred_mean_rows(flags, FLAG_CONTEXT, rows.next(flags.shape[0]))
    rows.put(inputs.margin[low:high], score, centred_max(score, FLAG_CONTEXT))
    _centred_mean_rows(score[None], SCORE_CONTEXT, rows.next(1))
    return out


class _RowWriter:
    """Fills the rows of an array in turn."""

    def __init__(self, out: FloatArray) -> None:
        self.out = out
        self.row = 0

    def next(self, count: int) -> FloatArray:
        """The next `count` rows, to be written by the caller."""
        self.row += count
        return self.out[self.row - count : self.row]

    def put(self, *values: FloatArray) -> None:
        """Writes each of values (a row, or rows) into the next rows."""
        for value in values:
            self.next(1 if value.ndim == 1 else value.shape[0])[:] = value


def seed_distances(seed: BoolArray, back: int, ahead: int) -> tuple[FloatArray, FloatArray]:
    """Cells since the previous seed (at most back) and until the next (at most ahead)."""
    index = np.arange(seed.size)
    previous, following, _, _ = seeds_of_runs(seed, seed)
    return (
        np.minimum(index - previous, back).astype(np.float64),
        np.minimum(following - index, ahead).astype(np.float64),
    )


def cell_scores(frames: FrameTrace, count: int) -> FloatArray:
    """The harmonic score of the frame centred on each cell (0 where none is)."""
    score = np.zeros(count)
    cells = frames.start // CELL + PITCH_OFFSET
    inside = cells < count
    score[cells[inside]] = frames.score[inside]
    return score


def centred_mean(values: FloatArray, half: int) -> FloatArray:
    """The mean of each entry's `half` neighbours each side and itself (those
    that exist), along the first axis, summed from the earliest: the same
    whichever window of cells holds them. One-dimensional values are summed
    natively in that order (decision/cell_windows.h), the same bits."""
    count = values.shape[0]
    index = np.arange(count)
    present = (np.minimum(index + half, count - 1) - np.maximum(index - half, 0) + 1).astype(np.float64)
    if values.ndim == 1:
        return np.asarray(_window_sums(values, half, 2 * half + 1) / present)
    padded = np.concatenate(
        (np.zeros((half, *values.shape[1:])), values, np.zeros((half, *values.shape[1:])))
    )
    total = padded[0:count].copy()
    for k in range(1, 2 * half + 1):
        total += padded[k : k + count]
    return np.asarray(total / present.reshape(-1, *([1] * (values.ndim - 1))), dtype=np.float64)


def side_difference(values: FloatArray, half: int) -> FloatArray:
    """The centred mean over `half` cells each side of the entry 2 * half + 1
    after each one less that of the entry as far before it (the nearest
    entry that exists where those do not): whether the levels rise or fall
    across a cell, an onset from a coda. The same whichever window holds them."""
    means = centred_mean(values, half)
    index = np.arange(values.shape[0])
    step = 2 * half + 1
    last = values.shape[0] - 1
    return np.asarray(means[np.minimum(index + step, last)] - means[np.maximum(index - step, 0)])


def _centred_mean_rows(values: FloatArray, half: int, out: FloatArray) -> None:
    """centred_mean(values.T, half).T into out: each row's means along it,
    each sum in the same order."""
    count = values.shape[1]
    padded = np.zeros((values.shape[0], count + 2 * half))
    padded[:, half : half + count] = values
    out[:] = padded[:, 0:count]
    for k in range(1, 2 * half + 1):
        out += padded[:, k : k + count]
    index = np.arange(count)
    present = (np.minimum(index + half, count - 1) - np.maximum(index - half, 0) + 1).astype(np.float64)
    out /= present


def _side_difference_rows(values: FloatArray, half: int, out: FloatArray) -> None:
    """side_difference(values.T, half).T into out, the same bits."""
    means = np.empty_like(values)
    _centred_mean_rows(values, half, means)
    index = np.arange(values.shape[1])
    step = 2 * half + 1
    last = values.shape[1] - 1
    np.subtract(means[:, np.minimum(index + step, last)], means[:, np.maximum(index - step, 0)], out=out)


def centred_max(values: FloatArray, half: int) -> FloatArray:
    """The largest of each entry's `half` neighbours each side and itself."""
    padded = np.concatenate((np.full(half, -np.inf), values, np.full(half, -np.inf)))
    return np.asarray(np.lib.stride_tricks.sliding_window_view(padded, 2 * half + 1).max(axis=1))


def segments_of(trace: CellTrace, detection: Detection, rules: FrameRules) -> tuple[Segment, ...]:
    """The speech cells' runs as segments (see speech_segments)."""
    return speech_segments(trace.speech, trace.detector_samples, detection, rules)


def speech_segments(
    speech: BoolArray, detector_samples: int, detection: Detection, rules: FrameRules, first_cell: int = 0
) -> tuple[Segment, ...]:
    """Runs of speech cells (the first of them cell first_cell) as segments
    on the 16 kHz axis (of detector_samples samples), padded by
    rules.pad_seconds; a segment's level is the mean energy of the detector
    frames centred in it."""
    flags = np.concatenate(([False], speech, [False])).astype(np.int8)
    edges = np.flatnonzero(np.diff(flags))
    pad = round(rules.pad_seconds * DETECTOR_RATE)
    bounds: list[tuple[int, int]] = []
    for first, last in zip(edges[::2] + first_cell, edges[1::2] + first_cell, strict=True):
        start = max(0, int(first) * CELL - pad)
        end = min(detector_samples, int(last) * CELL + pad)
        if bounds and start <= bounds[-1][1]:
            start = bounds.pop()[0]
        bounds.append((start, end))
    frames = detection.frames
    centres = None if frames is None else frames.start + FRAME_LENGTH // 2
    out: list[Segment] = []
    for start, end in bounds:
        level = 0.0
        if frames is not None and centres is not None:
            low, high = np.searchsorted(centres, (start, end))
            level = float(frames.energy[low:high].mean()) if high > low else 0.0
        out.append(detector_segment(start, end, level, detection.sample_rate, detection.num_samples))
    return tuple(out)
