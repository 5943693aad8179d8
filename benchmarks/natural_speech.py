"""A labelled set of natural-sounding speech: neural TTS (piper) in two voices.

Utterances are rendered with `piper-tts` from voices downloaded with
`huggingface_hub` from rhasspy/piper-voices (en_US-ljspeech-medium and
en_US-john-medium; en_GB-cori-high only with --voice cori, for a final check
that no setting was chosen on), resampled to 16 kHz, each brought to
-26 dBFS over its speech and laid out one after the other with pauses of
0.3-4 s. The truth comes from each clean utterance alone: its 10 ms frames
within 40 dB of its loudest frame, gaps under 150 ms bridged.

The layouts are mixed into sixteen conditions (clean; 10-40 dB quieter; white
and pink noise at +20, +10, 0 and -5 dB SNR; a room with RT60 0.5 s; a
telephone band; music 10 dB under the speech), and six distractors without
speech are added (steady and dithered tones, a glide, dial and ring tones,
mains hum, keyboard clicks, a plain and a vibrato melody).

Two splits with their own sentences and seeds: `tuning`, on which settings
are chosen, and `heldout`, which tuning never sees. Everything is seeded;
renderings are cached under build/natural-speech (never committed).

    python benchmarks/natural_speech.py [--split tuning|heldout] [--voice ...]

prints what the set holds; benchmarks/accuracy.py --natural scores it.
"""

from __future__ import annotations

import argparse
import hashlib
import json
import sys
from collections.abc import Iterable, Sequence
from dataclasses import dataclass, field
from pathlib import Path

import numpy as np
import numpy.typing as npt

ROOT = Path(__file__).resolve().parent.parent
CACHE = ROOT / "build" / "natural-speech"
RATE = 16000
FRAME = 160  # 10 ms truth frames
SPEECH_DBFS = -26.0
TRUTH_RANGE_DB = 40.0
BRIDGE_SECONDS = 0.15
PAUSES = (0.3, 4.0)
Interval = tuple[int, int]
FloatArray = npt.NDArray[np.float64]
Int16Array = npt.NDArray[np.int16]

VOICES = {
    "ljspeech": "en/en_US/ljspeech/medium/en_US-ljspeech-medium",
    "john": "en/en_US/john/medium/en_US-john-medium",
    # Held out: for the last evaluation only, never for choosing settings.
    "cori": "en/en_GB/cori/high/en_GB-cori-high",
}
TUNING_VOICES = ("ljspeech", "john")

# Questions, lists, numbers, one-word replies and long sentences.
SENTENCES = {
    "tuning": [
        "Okay.",
        "Where did you leave the keys to the blue car?",
        "We need eggs, flour, butter, sugar and a little salt.",
        "The meeting starts at nine forty-five on Thursday, the twelfth of March.",
        "Fine.",
        "Although the forecast promised sunshine, the whole valley was covered in fog until well after lunch.",
        "Right.",
        "Could you send me the report before five?",
        "Thank you.",
        "My phone number is four one five, two nine eight, three three one seven.",
        "She said nothing, picked up her coat, and walked straight out into the rain.",
        "Absolutely not.",
        "Is this the train to Boston, or the one to New York?",
        "Red, green, yellow, purple, orange and white.",
        "Sure.",
        "In nineteen sixty-nine, a few hundred million people watched the landing on television.",
        "Hello.",
        "The children had built a fort out of cushions, chairs, blankets and two very patient dogs.",
        "Why not?",
        "Please hold the line while I transfer your call.",
        "Yes.",
        "The total comes to thirty-two dollars and fifty cents.",
        "Wait, what did you just say?",
        "Shh.",
    ],
    "heldout": [
        "No.",
        "How long does it take to drive from here to the airport?",
        "Bring a pen, a notebook, your passport and two photographs.",
        "The flight leaves at six fifteen from gate twenty-three.",
        "Great.",
        "When the storm finally passed, the fishermen went down to the harbour to count the damage.",
        "Sorry?",
        "Have you ever tried to fix a bicycle chain in the dark?",
        "Of course.",
        "The code for the door is eight, eight, zero, four.",
        "He opened the letter slowly, read it twice, and then laughed out loud.",
        "Never mind.",
        "Do you want tea, coffee, or just a glass of water?",
        "Monday, Tuesday, Wednesday, Thursday and Friday.",
        "Good morning.",
        "About two thousand five hundred runners crossed the finish line before noon.",
        "Maybe.",
        "Nobody expected the little bakery on the corner to become the most famous shop in town.",
    ],
}
SEEDS = {"tuning": 1901, "heldout": 7703}
UTTERANCES_PER_LAYOUT = 6

LEVELS = (-10, -20, -30, -40)
SNRS = (20, 10, 0, -5)
CONDITIONS = (
    "clean",
    *(f"level {d:+d} dB" for d in LEVELS),
    *(f"white {s:+d} dB" for s in SNRS),
    *(f"pink {s:+d} dB" for s in SNRS),
    "reverb 0.5 s",
    "telephone",
    "music -10 dB",
)
DISTRACTORS = (
    "tones",
    "dithered tone",
    "glide",
    "dial tone",
    "ring tone",
    "hum",
    "keyboard",
    "melody",
    "vibrato melody",
)


@dataclass(frozen=True)
class Item:
    """One labelled signal (16 kHz int16): true speech intervals, condition,
    the part that is scored (all of it when empty) and the utterances' texts."""

    name: str
    condition: str
    samples: Int16Array = field(repr=False)
    truth: tuple[Interval, ...]
    scored: tuple[Interval, ...] = ()
    utterances: tuple[tuple[Interval, str], ...] = ()

    @property
    def is_distractor(self) -> bool:
        return self.condition.startswith("distractor")


# ---------------------------------------------------------------- truth


def frame_levels_db(signal: FloatArray) -> FloatArray:
    """Level of each whole 10 ms frame in dB (power, -inf for silence)."""
    count = signal.size // FRAME
    power = np.mean(signal[: count * FRAME].reshape(count, FRAME) ** 2, axis=1)
    with np.errstate(divide="ignore"):
        return np.asarray(10.0 * np.log10(power), dtype=np.float64)


def utterance_truth(signal: FloatArray) -> list[Interval]:
    """The speech of one clean utterance: 10 ms frames within 40 dB of its
    loudest frame, gaps under 150 ms bridged, as sample intervals."""
    levels = frame_levels_db(signal)
    if levels.size == 0 or not np.isfinite(levels.max()):
        return []
    active = levels >= levels.max() - TRUTH_RANGE_DB
    runs: list[list[int]] = []
    for index in np.flatnonzero(active):
        if runs and (index - runs[-1][1]) * FRAME < BRIDGE_SECONDS * RATE:
            runs[-1][1] = int(index) + 1
        else:
            runs.append([int(index), int(index) + 1])
    return [(a * FRAME, b * FRAME) for a, b in runs]


# ---------------------------------------------------------------- rendering


def voice_files(voice: str) -> tuple[Path, Path]:
    """The voice's model and config, downloaded from Hugging Face as a user would."""
    from huggingface_hub import hf_hub_download

    stem = VOICES[voice]
    model = hf_hub_download("rhasspy/piper-voices", stem + ".onnx")
    config = hf_hub_download("rhasspy/piper-voices", stem + ".onnx.json")
    return Path(model), Path(config)


_loaded: dict[str, object] = {}


def render(voice: str, text: str) -> FloatArray:
    """piper's rendering of text at 16 kHz on the -1..1 scale, trimmed to
    its non-silent part, cached."""
    key = hashlib.sha256(f"{voice}|{text}".encode()).hexdigest()[:20]
    cached = CACHE / "utterances" / f"{key}.npy"
    if cached.exists():
        return np.load(cached)
    import soxr
    from piper import PiperVoice

    if voice not in _loaded:
        model, config = voice_files(voice)
        _loaded[voice] = PiperVoice.load(str(model), config_path=str(config))
    engine = _loaded[voice]
    chunks = list(engine.synthesize(text))  # type: ignore[attr-defined]
    rate = chunks[0].sample_rate
    audio = np.concatenate([c.audio_float_array for c in chunks]).astype(np.float64)
    speech = np.asarray(soxr.resample(audio, rate, RATE, quality="VHQ"), dtype=np.float64)
    loud = np.flatnonzero(np.abs(speech) > 1e-3 * np.max(np.abs(speech)))
    speech = speech[max(0, loud[0] - FRAME) : loud[-1] + 1 + FRAME]
    cached.parent.mkdir(parents=True, exist_ok=True)
    np.save(cached, speech)
    return speech


def rms_db_over(signal: FloatArray, intervals: Iterable[Interval]) -> float:
    parts = [signal[a:b] for a, b in intervals]
    joined = np.concatenate(parts) if parts else signal
    return float(10.0 * np.log10(np.mean(joined**2) + 1e-30))


def layout(
    voice: str, texts: Sequence[str], rng: np.random.Generator
) -> tuple[FloatArray, list[Interval], list[tuple[Interval, str]]]:
    """Utterances one after the other, each at -26 dBFS over its speech,
    with pauses of 0.3-4 s before each and after the last."""
    pieces: list[FloatArray] = []
    truth: list[Interval] = []
    spans: list[tuple[Interval, str]] = []
    position = 0

    def pause() -> None:
        nonlocal position
        count = int(rng.uniform(*PAUSES) * RATE)
        pieces.append(np.zeros(count))
        position += count

    for text in texts:
        pause()
        speech = render(voice, text)
        own = utterance_truth(speech)
        speech = speech * 10 ** ((SPEECH_DBFS - rms_db_over(speech, own)) / 20)
        truth += [(position + a, position + b) for a, b in own]
        spans.append(((position + own[0][0], position + own[-1][1]), text))
        pieces.append(speech)
        position += speech.size
    pause()
    return np.concatenate(pieces), truth, spans


# ---------------------------------------------------------------- conditions


def pink_noise(count: int, rng: np.random.Generator) -> FloatArray:
    spectrum = np.fft.rfft(rng.standard_normal(count))
    scale = np.ones(spectrum.size)
    scale[1:] = 1.0 / np.sqrt(np.arange(1, spectrum.size))
    scale[0] = 0.0
    return np.asarray(np.fft.irfft(spectrum * scale, count), dtype=np.float64)


def under(speech: FloatArray, truth: Sequence[Interval], other: FloatArray, db: float) -> FloatArray:
    """speech + other, other scaled to `db` relative to the speech's level."""
    gain = 10 ** ((rms_db_over(speech, truth) + db - rms_db_over(other, [(0, other.size)])) / 20)
    return speech + gain * other


def room_response(rt60: float, rng: np.random.Generator) -> FloatArray:
    """A synthetic room: a direct path, a few early reflections and an
    exponentially decaying diffuse tail reaching -60 dB at rt60."""
    count = int(rt60 * 1.2 * RATE)
    t = np.arange(count) / RATE
    tail = rng.standard_normal(count) * np.exp(-6.9078 * t / rt60)
    onset = int(0.005 * RATE)
    tail[:onset] = 0.0
    tail *= 0.35
    response = tail
    response[0] = 1.0
    for delay, gain in ((0.0031, 0.5), (0.0057, -0.4), (0.0089, 0.3), (0.0123, 0.25)):
        response[int(delay * RATE)] += gain
    return response


def fft_convolve(signal: FloatArray, response: FloatArray) -> FloatArray:
    size = signal.size + response.size - 1
    n = 1 << (size - 1).bit_length()
    out = np.fft.irfft(np.fft.rfft(signal, n) * np.fft.rfft(response, n), n)[: signal.size]
    return np.asarray(out, dtype=np.float64)


def band_pass(signal: FloatArray, rate: int, low: float, high: float) -> FloatArray:
    """A steep band pass in the frequency domain, with 50 Hz raised-cosine skirts."""
    n = signal.size
    freqs = np.fft.rfftfreq(n, 1.0 / rate)
    gain = np.clip((freqs - (low - 50)) / 100, 0, 1) * np.clip(((high + 50) - freqs) / 100, 0, 1)
    gain = 0.5 - 0.5 * np.cos(np.pi * gain)
    return np.asarray(np.fft.irfft(np.fft.rfft(signal) * gain, n), dtype=np.float64)


def telephone(signal: FloatArray) -> FloatArray:
    """8 kHz, 300-3400 Hz, mu-law-like 8-bit companding, back at 16 kHz."""
    import soxr

    narrow = np.asarray(soxr.resample(signal, RATE, 8000, quality="VHQ"), dtype=np.float64)
    narrow = band_pass(narrow, 8000, 300, 3400)
    mu = 255.0
    peak = 1.0
    coded = np.sign(narrow) * np.log1p(mu * np.minimum(np.abs(narrow) / peak, 1)) / np.log1p(mu)
    coded = np.round(coded * 127) / 127
    narrow = np.sign(coded) * (np.expm1(np.abs(coded) * np.log1p(mu)) / mu) * peak
    return np.asarray(soxr.resample(narrow, 8000, RATE, quality="VHQ"), dtype=np.float64)[: signal.size]


def _note_hz(midi: float) -> float:
    return float(440.0 * 2 ** ((midi - 69) / 12))


def _harmonic(freq: FloatArray | float, t: FloatArray, harmonics: int, tilt: float) -> FloatArray:
    phase = 2 * np.pi * np.cumsum(np.broadcast_to(freq, t.shape)) / RATE
    return np.asarray(sum(tilt**k * np.sin((k + 1) * phase) for k in range(harmonics)), dtype=np.float64)


def music(seconds: float, rng: np.random.Generator) -> FloatArray:
    """A band: chords on a harmonic pad, a melody with harmonics, bass, and
    drums (kick, snare, hi-hat) at 100-130 beats a minute."""
    count = int(seconds * RATE)
    out = np.zeros(count)
    beat = 60.0 / rng.uniform(100, 130)
    bar = 4 * beat
    progression = [(48, 52, 55), (53, 57, 60), (55, 59, 62), (45, 48, 52)]
    position, index = 0, int(rng.integers(4))
    while position < count:
        length = min(int(bar * RATE), count - position)
        t = np.arange(length) / RATE
        chord = progression[index % 4]
        env = np.minimum(1, t / 0.05) * np.exp(-t / (bar * 0.8))
        pad = sum(_harmonic(_note_hz(m), t, 6, 0.6) for m in chord)
        bass = _harmonic(_note_hz(chord[0] - 12), t, 4, 0.5)
        out[position : position + length] += 0.25 * env * pad + 0.4 * env * bass
        # Melody: eighths and quarters over the chord's scale.
        scale = [chord[0] + 12 + s for s in (0, 2, 4, 5, 7, 9, 11, 12)]
        p = 0
        while p < length:
            note_len = min(int(beat * RATE * rng.choice([0.5, 1.0, 1.5])), length - p)
            tn = np.arange(note_len) / RATE
            f = _note_hz(float(rng.choice(scale)))
            note = _harmonic(f, tn, 8, 0.55) * np.minimum(1, tn / 0.01) * np.exp(-tn / 0.35)
            out[position + p : position + p + note_len] += 0.5 * note
            p += note_len
        # Drums.
        for b in range(4):
            start = position + int(b * beat * RATE)
            for hat in (0.0, 0.5):
                s = start + int(hat * beat * RATE)
                n = min(int(0.04 * RATE), count - s)
                if n > 0:
                    noise = np.diff(rng.standard_normal(n + 1))
                    out[s : s + n] += 0.15 * noise * np.exp(-np.arange(n) / (0.01 * RATE))
            n = min(int(0.25 * RATE), count - start)
            if n <= 0:
                continue
            tk = np.arange(n) / RATE
            if b % 2 == 0:
                kick = np.sin(2 * np.pi * (50 * tk + 60 * 0.05 * (1 - np.exp(-tk / 0.05))))
                out[start : start + n] += 0.9 * kick * np.exp(-tk / 0.12)
            else:
                snare = rng.standard_normal(n) * np.exp(-tk / 0.06) + 0.5 * np.sin(
                    2 * np.pi * 190 * tk
                ) * np.exp(-tk / 0.05)
                out[start : start + n] += 0.5 * snare
        position += length
        index += 1
    return out


# Chords of the varied band (semitones over the key): major, minor and seventh progressions.
PROGRESSIONS = (
    ((0, 4, 7), (5, 9, 12), (7, 11, 14), (-3, 0, 4)),
    ((0, 3, 7), (-4, 0, 3), (-9, -5, -2), (-2, 2, 5)),
    ((2, 5, 9, 12), (7, 11, 14, 17), (0, 4, 7, 11), (0, 4, 7, 11)),
    ((0, 4, 7, 10), (5, 9, 12, 15), (0, 4, 7, 10), (7, 11, 14, 17)),
)


def _partials(
    freq: FloatArray | float, t: FloatArray, gains: Sequence[float], stretch: float = 0.0
) -> FloatArray:
    """Harmonics k = 1, 2, ... of `freq` at `gains`, each raised by the factor
    sqrt(1 + stretch k^2) (a string's stiffness), from a random-free phase of 0."""
    phase = 2 * np.pi * np.cumsum(np.broadcast_to(freq, t.shape)) / RATE
    out = np.zeros(t.size)
    for k, gain in enumerate(gains, start=1):
        if gain:
            out += gain * np.sin(k * np.sqrt(1 + stretch * k * k) * phase)
    return out


def _voice_of(kind: str, midi: float, n: int, rng: np.random.Generator) -> FloatArray:
    """One note of `n` samples played by an instrument of the varied band."""
    t = np.arange(n) / RATE
    f = _note_hz(midi)
    top = max(1, min(14, int(7000 / f)))
    if kind == "pad":
        gains = [rng.uniform(0.4, 0.7) ** k for k in range(top)]
        env = np.minimum(1, t / rng.uniform(0.05, 0.4)) * np.minimum(1, (t[-1] - t) / 0.1 + 1e-3)
        return _partials(f, t, gains) * env
    if kind == "organ":
        gains = [1.0 / (k + 1) if k % 2 == 0 else 0.3 / (k + 1) for k in range(top)]
        return _partials(f, t, gains) * np.minimum(1, t / 0.01) * np.minimum(1, (t[-1] - t) / 0.02 + 1e-3)
    if kind == "piano":
        gains = [0.8**k / (1 + 0.2 * k) for k in range(top)]
        return (
            _partials(f, t, gains, rng.uniform(0.0, 4e-4))
            * np.minimum(1, t / 0.004)
            * np.exp(-t / rng.uniform(0.3, 1.0))
        )
    if kind == "pluck":
        out = np.zeros(n)
        for k in range(top):  # each harmonic decays faster than the one below it
            out += (
                0.7**k
                * np.sin(2 * np.pi * (k + 1) * f * t)
                * np.exp(-t * (2 + 3 * k) / rng.uniform(0.6, 1.2))
            )
        return out * np.minimum(1, t / 0.002)
    if kind in ("strings", "lead"):
        rate, depth = rng.uniform(4.5, 7.0), rng.uniform(0.1, 0.7)
        swell = np.minimum(1, t / rng.uniform(0.02, 0.4))  # vibrato grows in, as a player's does
        freq = f * 2 ** (depth / 12 * swell * np.sin(2 * np.pi * rate * t + rng.uniform(0, 6.3)))
        gains = [rng.uniform(0.5, 0.8) ** k for k in range(top)]
        env = np.minimum(1, t / rng.uniform(0.02, 0.15)) * np.minimum(1, (t[-1] - t) / 0.05 + 1e-3)
        return _partials(freq, t, gains) * env
    if kind == "flute":
        gains = [1.0, 0.3, 0.12, 0.05][:top]
        breath = np.diff(rng.standard_normal(n + 1)) * 0.03
        freq = f * 2 ** (0.15 / 12 * np.sin(2 * np.pi * 5 * t))
        env = np.minimum(1, t / 0.06) * np.minimum(1, (t[-1] - t) / 0.05 + 1e-3)
        return (_partials(freq, t, gains) + breath) * env
    raise ValueError(kind)


def _drums(count: int, beat: float, rng: np.random.Generator) -> FloatArray:
    """A drum pattern: kick, snare or rim, closed hi-hat or shaker, a tom fill now and then."""
    out = np.zeros(count)
    hats = int(rng.choice([2, 4]))
    snare_tone = rng.uniform(150, 260)

    def hit(start: int, sound: FloatArray, gain: float) -> None:
        n = min(sound.size, count - start)
        if n > 0:
            out[start : start + n] += gain * sound[:n]

    tk = np.arange(int(0.3 * RATE)) / RATE
    kick = np.sin(2 * np.pi * (rng.uniform(40, 60) * tk + 60 * 0.05 * (1 - np.exp(-tk / 0.05)))) * np.exp(
        -tk / 0.12
    )
    b = 0
    while int(b * beat * RATE) < count:
        start = int(b * beat * RATE)
        if b % 2 == 0 or rng.random() < 0.15:
            hit(start, kick, 0.9)
        if b % 2 == 1:
            hit(
                start,
                rng.standard_normal(tk.size) * np.exp(-tk / 0.06)
                + 0.5 * np.sin(2 * np.pi * snare_tone * tk) * np.exp(-tk / 0.05),
                0.5,
            )
        for h in range(hats):
            n = int(0.04 * RATE)
            hit(
                start + int(h / hats * beat * RATE),
                np.diff(rng.standard_normal(n + 1)) * np.exp(-np.arange(n) / (0.01 * RATE)),
                rng.uniform(0.08, 0.2),
            )
        if b % 16 == 15:
            for q in range(4):
                tom = np.sin(2 * np.pi * (140 - 20 * q) * tk) * np.exp(-tk / 0.1)
                hit(start + int(q / 4 * beat * RATE), tom, 0.5)
        b += 1
    return out


def varied_music(seconds: float, rng: np.random.Generator) -> FloatArray:
    """A band of its own each call, for training only: a key, a tempo of 70-170
    beats a minute and a progression (major, minor, sevenths), its chords on
    one or two of a pad, an organ, a piano or plucked strings, a melody on
    strings or a lead with vibrato, a flute or a piano, a bass, and drums in
    most pieces (kick, snare, hi-hats or a shaker, tom fills)."""
    count = int(seconds * RATE)
    out = np.zeros(count)
    beat = 60.0 / rng.uniform(70, 170)
    key = 48 + int(rng.integers(-5, 7))
    chords = PROGRESSIONS[int(rng.integers(len(PROGRESSIONS)))]
    bar = int(4 * beat * RATE * rng.choice([0.5, 1.0, 2.0]))
    harmony = list(
        rng.choice(["pad", "organ", "piano", "pluck"], size=int(rng.integers(1, 3)), replace=False)
    )
    lead = str(rng.choice(["strings", "lead", "flute", "piano"]))
    gains = {kind: rng.uniform(0.1, 0.3) for kind in harmony}
    lead_gain, bass_gain = rng.uniform(0.3, 0.6), rng.uniform(0.2, 0.5)
    arpeggio = rng.random() < 0.5
    position, index = 0, int(rng.integers(len(chords)))
    while position < count:
        n = min(bar, count - position)
        chord = [key + c for c in chords[index % len(chords)]]
        for kind in harmony:
            if arpeggio and kind in ("piano", "pluck"):
                step = max(1, int(beat * RATE / 2))
                for j, p in enumerate(range(0, n, step)):
                    m = min(step * 2, n - p)
                    out[position + p : position + p + m] += gains[kind] * _voice_of(
                        kind, chord[j % len(chord)] + 12, m, rng
                    )
            else:
                for m in chord:
                    out[position : position + n] += gains[kind] * _voice_of(kind, m + 12, n, rng)
        out[position : position + n] += bass_gain * _voice_of("organ", chord[0] - 12, n, rng)
        scale = [chord[0] + 12 + s for s in (0, 2, 4, 5, 7, 9, 11, 12, 14)]
        p = 0
        while p < n:
            m = min(int(beat * RATE * rng.choice([0.5, 1.0, 1.5, 2.0, 3.0])), n - p)
            if rng.random() < 0.85:
                out[position + p : position + p + m] += lead_gain * _voice_of(
                    lead, float(rng.choice(scale)), m, rng
                )
            p += m
        position += n
        index += 1
    if rng.random() < 0.75:
        out += _drums(count, beat, rng)
    return out


def condition_of(
    name: str, speech: FloatArray, truth: Sequence[Interval], rng: np.random.Generator
) -> FloatArray:
    if name == "clean":
        return speech
    kind, value = (name.split() + [""])[:2]
    if kind == "level":
        return speech * 10 ** (int(value) / 20)
    if kind == "white":
        return under(speech, truth, rng.standard_normal(speech.size), -int(value))
    if kind == "pink":
        return under(speech, truth, pink_noise(speech.size, rng), -int(value))
    if kind == "reverb":
        wet = fft_convolve(speech, room_response(float(value), rng))
        return wet * 10 ** ((rms_db_over(speech, truth) - rms_db_over(wet, truth)) / 20)
    if kind == "telephone":
        return telephone(speech)
    if kind == "music":
        return under(speech, truth, music(speech.size / RATE, rng), int(value))
    raise ValueError(name)


# ---------------------------------------------------------------- distractors


def distractor(name: str, seconds: float, rng: np.random.Generator) -> FloatArray:
    """Sound without speech, at -26 dBFS."""
    count = int(seconds * RATE)
    t = np.arange(count) / RATE
    if name == "tones":
        out = np.zeros(count)
        step = count // 4
        for i, f in enumerate((250.0, 440.0, 1000.0, 180.0)):
            tt = t[: step if i < 3 else count - 3 * step]
            out[i * step : i * step + tt.size] = _harmonic(f, tt, 1 + 2 * (i % 2), 0.5)
    elif name == "dithered tone":
        out = _harmonic(float(rng.uniform(150, 300)), t, 3, 0.5) + 0.003 * rng.standard_normal(count)
    elif name == "glide":
        sweep = 0.5 - 0.5 * np.cos(2 * np.pi * t / rng.uniform(2.0, 3.5))
        out = _harmonic(140.0 * 2 ** (1.4 * sweep), t, 4, 0.5)
    elif name == "dial tone":
        out = np.sin(2 * np.pi * 350 * t) + np.sin(2 * np.pi * 440 * t)
    elif name == "ring tone":
        on = (t % 3.0 < 0.4) | ((t % 3.0 >= 0.6) & (t % 3.0 < 1.0))
        out = (np.sin(2 * np.pi * 400 * t) + np.sin(2 * np.pi * 450 * t)) * on
    elif name == "hum":
        mains = float(rng.choice([50.0, 60.0]))
        out = _harmonic(mains, t, 8, 0.7) + 0.3 * pink_noise(count, rng)
    elif name == "keyboard":
        out = 0.002 * rng.standard_normal(count)
        position = 0
        while True:
            position += int(rng.uniform(0.08, 0.35) * RATE)
            if position + 800 >= count:
                break
            n = 800
            tn = np.arange(n) / RATE
            click = np.diff(rng.standard_normal(n + 1)) * np.exp(-tn / 0.004)
            click += 0.5 * np.sin(2 * np.pi * rng.uniform(1500, 4000) * tn) * np.exp(-tn / 0.008)
            out[position : position + n] += click * rng.uniform(0.4, 1.0)
    elif name in ("melody", "vibrato melody"):
        out = np.zeros(count)
        position = 0
        vibrato = name == "vibrato melody"
        while position < count:
            n = min(int(rng.uniform(0.3, 0.9) * RATE), count - position)
            tn = np.arange(n) / RATE
            f = _note_hz(float(rng.integers(55, 76)))
            if vibrato:
                freq = f * 2 ** (
                    0.6 / 12 * np.sin(2 * np.pi * rng.uniform(5, 6.5) * tn + rng.uniform(0, 6.3))
                )
                env = np.minimum(1, tn / 0.05) * np.minimum(1, (tn[-1] - tn) / 0.05 + 1e-3)
                out[position : position + n] = _harmonic(freq, tn, 10, 0.65) * env
            else:
                out[position : position + n] = (
                    _harmonic(f, tn, 4, 0.4) * np.minimum(1, tn / 0.01) * np.exp(-tn / 0.4)
                )
            position += n
    else:
        raise ValueError(name)
    return out * 10 ** ((SPEECH_DBFS - rms_db_over(out, [(0, count)])) / 20)


# ---------------------------------------------------------------- the set


def to_int16(signal: FloatArray) -> Int16Array:
    return np.asarray(np.clip(np.round(signal * 32768.0), -32768, 32767), dtype=np.int16)


@dataclass(frozen=True)
class Layout:
    """One layout of a split's sentences, clean: voice v's layout g."""

    voice: str
    v: int
    g: int
    speech: FloatArray = field(repr=False)
    truth: tuple[Interval, ...]
    utterances: tuple[tuple[Interval, str], ...]


def layouts(
    split: str = "tuning", voices: Sequence[str] = TUNING_VOICES, quick: bool = False
) -> list[Layout]:
    """Every layout of the split's sentences in each voice, as build_set mixes them."""
    texts = SENTENCES[split]
    out: list[Layout] = []
    for v, voice in enumerate(voices):
        rng = np.random.default_rng([SEEDS[split], v])
        order = list(rng.permutation(len(texts)))
        groups = [order[i : i + UTTERANCES_PER_LAYOUT] for i in range(0, len(order), UTTERANCES_PER_LAYOUT)]
        if quick:
            groups = groups[:1]
        for g, group in enumerate(groups):
            speech, truth, spans = layout(voice, [texts[i] for i in group], rng)
            out.append(Layout(voice, v, g, speech, tuple(truth), tuple(spans)))
    return out


def build_set(
    split: str = "tuning", voices: Sequence[str] = TUNING_VOICES, quick: bool = False
) -> list[Item]:
    """Every layout of the split's sentences in every condition, and the distractors."""
    items: list[Item] = []
    for lay in layouts(split, voices, quick):
        for c, condition in enumerate(CONDITIONS):
            rng = np.random.default_rng([SEEDS[split], lay.v, lay.g, c])
            mixed = condition_of(condition, lay.speech, lay.truth, rng)
            name = f"{lay.voice}-{lay.g} {condition}"
            items.append(Item(name, condition, to_int16(mixed), lay.truth, (), lay.utterances))
    for d, name in enumerate(DISTRACTORS):
        rng = np.random.default_rng([SEEDS[split], 99, d])
        seconds = 4.0 if quick else 10.0
        body = distractor(name, seconds, rng)
        signal = np.concatenate((np.zeros(RATE), body, np.zeros(RATE)))
        items.append(Item(name, f"distractor {name}", to_int16(signal), (), ((RATE, RATE + body.size),)))
    return items


def main(argv: Sequence[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--split", choices=tuple(SENTENCES), default="tuning")
    parser.add_argument("--voice", action="append", choices=tuple(VOICES), help="default: the tuning voices")
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--write", type=Path, help="also write every signal as WAV into this folder")
    args = parser.parse_args(argv)
    items = build_set(args.split, tuple(args.voice or TUNING_VOICES), args.quick)
    seconds = sum(item.samples.size for item in items) / RATE
    print(json.dumps({"signals": len(items), "seconds": round(seconds, 1)}))
    if args.write:
        import soundfile

        args.write.mkdir(parents=True, exist_ok=True)
        for item in items:
            soundfile.write(args.write / (item.name.replace(" ", "_") + ".wav"), item.samples, RATE)
    return 0


if __name__ == "__main__":
    sys.exit(main())
