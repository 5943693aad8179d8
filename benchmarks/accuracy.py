"""Accuracy of korvanel's presets beside webrtcvad and silero-vad, on labelled audio.

The labelled set is assembled here from parts every machine can have:
espeak-ng voices in eight languages and at several speeds, rendered one
sentence at a time and placed with pauses between them, so the true sentence
intervals are known exactly (each rendering trimmed to its non-silent part);
the same speech under white, pink and babble noise (a crowd of eighteen
espeak-ng talkers) at SNRs from 30 to -5 dB;
the same speech 10 to 40 dB quieter; and distractors without any speech:
steady, dithered, vibrato and gliding tones, dial and ring tones, synthetic
melodies and chords (each between a second of silence at both ends, which is
not scored). Generated audio is cached under build/accuracy.

Scores are frame-level (10 ms frames, a frame counts as speech when its
centre lies in an interval): precision, recall and F1 per condition; signed
boundary errors (detected minus true, milliseconds) at the starts and ends of
the sentences that one detected segment covers alone; the share of distractor
time called speech; and x-real-time of each detector over the whole set,
measured side by side in one run on one thread.

    python benchmarks/accuracy.py [--quick] [--tuning-set] [--json out.json] [--detectors NAME,...]

Needs espeak-ng (`apt-get install espeak-ng`), the `audio` and `bench` extras
and, for silero-vad, `pip install --no-deps silero-vad` (its ONNX model runs
on onnxruntime without torch).
"""

from __future__ import annotations

import argparse
import hashlib
import importlib.util
import io
import json
import os
import subprocess
import sys
import time
from collections.abc import Callable, Iterable, Sequence
from dataclasses import dataclass, field
from pathlib import Path

# numpy's and onnxruntime's thread pools would compete with the measured thread.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
os.environ.setdefault("OMP_NUM_THREADS", "1")

import numpy as np  # noqa: E402
import numpy.typing as npt  # noqa: E402

ROOT = Path(__file__).resolve().parent.parent
CACHE = ROOT / "build" / "accuracy"
RATE = 16000
FRAME = 160  # 10 ms scoring frames
SPEECH_RMS_DBFS = -26.0  # level of the speech (over its sentences) and of the distractors
Interval = tuple[int, int]
Int16Array = npt.NDArray[np.int16]
FloatArray = npt.NDArray[np.float64]

# ---------------------------------------------------------------- labelling and scoring


def frame_labels(intervals: Iterable[Interval], num_samples: int) -> npt.NDArray[np.bool_]:
    """One flag per 10 ms frame: its centre lies in one of the half-open intervals."""
    count = num_samples // FRAME
    centres = np.arange(count) * FRAME + FRAME // 2
    labels = np.zeros(count, dtype=np.bool_)
    for start, end in intervals:
        labels |= (centres >= start) & (centres < end)
    return labels


@dataclass
class Counts:
    """Frame counts summed over the items of one condition."""

    true_positive: int = 0
    false_positive: int = 0
    false_negative: int = 0
    frames: int = 0

    def add(self, truth: npt.NDArray[np.bool_], detected: npt.NDArray[np.bool_]) -> None:
        self.true_positive += int(np.count_nonzero(truth & detected))
        self.false_positive += int(np.count_nonzero(~truth & detected))
        self.false_negative += int(np.count_nonzero(truth & ~detected))
        self.frames += int(truth.size)

    @property
    def precision(self) -> float:
        called = self.true_positive + self.false_positive
        return self.true_positive / called if called else 1.0

    @property
    def recall(self) -> float:
        present = self.true_positive + self.false_negative
        return self.true_positive / present if present else 1.0

    @property
    def f1(self) -> float:
        p, r = self.precision, self.recall
        return 2 * p * r / (p + r) if p + r else 0.0

    @property
    def called_share(self) -> float:
        """Share of all frames called speech (for audio without speech)."""
        return (self.true_positive + self.false_positive) / self.frames if self.frames else 0.0


def boundary_errors(truth: Sequence[Interval], detected: Sequence[Interval]) -> tuple[list[int], list[int]]:
    """Signed start and end errors (detected minus true, samples) of every true
    interval that exactly one detected segment overlaps, that segment
    overlapping no other true interval."""
    def overlaps(a: Interval, b: Interval) -> bool:
        return a[0] < b[1] and b[0] < a[1]

    starts: list[int] = []
    ends: list[int] = []
    for sentence in truth:
        covering = [segment for segment in detected if overlaps(segment, sentence)]
        if len(covering) != 1:
            continue
        segment = covering[0]
        if sum(overlaps(segment, other) for other in truth) != 1:
            continue
        starts.append(segment[0] - sentence[0])
        ends.append(segment[1] - sentence[1])
    return starts, ends


def error_summary(errors: Sequence[int]) -> dict[str, float]:
    """Median and 10th/90th percentiles in milliseconds."""
    if not errors:
        return {"count": 0, "median": float("nan"), "p10": float("nan"), "p90": float("nan")}
    ms = np.asarray(errors, dtype=np.float64) * 1000.0 / RATE
    p10, median, p90 = np.percentile(ms, [10, 50, 90])
    return {"count": len(errors), "median": float(median), "p10": float(p10), "p90": float(p90)}


def runs_to_intervals(flags: npt.NDArray[np.bool_], step: int) -> list[Interval]:
    """Intervals of consecutive true flags, each flag standing for `step` samples."""
    padded = np.concatenate(([False], flags, [False])).astype(np.int8)
    edges = np.flatnonzero(np.diff(padded))
    return [(int(a) * step, int(b) * step) for a, b in zip(edges[::2], edges[1::2], strict=True)]


# ---------------------------------------------------------------- the labelled set

# (espeak-ng voice, words per minute, sentences). Short replies are there on purpose.
VOICES: list[tuple[str, int, list[str]]] = [
    ("en-gb+m3", 160, [
        "The morning train to the coast was late again.",
        "Yes.",
        "She folded the map, looked at the sky and decided to walk.",
        "Nobody in the village remembered who had planted the old oak tree.",
        "Please close the window before you leave.",
        "Seven people were waiting outside the bakery at dawn.",
        "Thank you very much.",
        "If the river rises any further, the bridge will have to be closed.",
    ]),
    ("en-us+f3", 175, [
        "Can you tell me where the nearest pharmacy is?",
        "The results of the survey will be published next week.",
        "Okay, fine.",
        "My brother fixed the bicycle with nothing but a spoon and some wire.",
        "It rained all afternoon, so we stayed inside and played cards.",
        "The museum opens at ten on weekdays.",
        "Turn left at the second traffic light.",
        "Honestly, I have never seen anything like it.",
    ]),
    ("de+m1", 150, [
        "Der Zug nach Hamburg fährt heute von Gleis sieben ab.",
        "Ich habe den Schlüssel in der Küche vergessen.",
        "Guten Morgen.",
        "Im Sommer fahren wir jedes Jahr an einen kleinen See in den Bergen.",
        "Kannst du mir bitte das Salz geben?",
        "Die Ausstellung war viel größer, als wir erwartet hatten.",
        "Morgen soll es den ganzen Tag regnen.",
        "Wir treffen uns um halb acht vor dem Kino.",
    ]),
    ("fr+f2", 165, [
        "Le marché du samedi est le plus animé de la région.",
        "Nous avons attendu le bus pendant presque une heure.",
        "Merci beaucoup.",
        "Elle a repeint la porte en bleu pour faire plaisir à sa grand-mère.",
        "Le musée est fermé le mardi.",
        "Il faut absolument goûter la tarte aux pommes de ce café.",
        "Je ne sais pas encore si je viendrai demain.",
        "Les enfants jouaient dans le jardin jusqu'à la tombée de la nuit.",
    ]),
    ("es+m4", 185, [
        "El tren de la mañana siempre llega con retraso.",
        "Mi abuela prepara la mejor paella del barrio.",
        "Claro que sí.",
        "Después de la cena salimos a caminar por la playa.",
        "¿Sabes a qué hora cierra la biblioteca?",
        "Los precios han subido mucho este año.",
        "Nunca había visto tantas estrellas en el cielo.",
        "Mañana tengo que levantarme muy temprano.",
    ]),
    ("it+f4", 140, [
        "La pasticceria all'angolo apre alle sette.",
        "Abbiamo perso l'ultimo autobus e siamo tornati a piedi.",
        "Va bene.",
        "Il concerto di ieri sera è stato davvero emozionante.",
        "Mio cugino lavora in un piccolo ristorante vicino al porto.",
        "Puoi chiudere la porta, per favore?",
        "D'estate le strade del centro sono piene di turisti.",
        "Non dimenticare di comprare il pane.",
    ]),
    ("nl+m2", 200, [
        "De fiets van mijn zus staat al weken in de schuur.",
        "Morgen gaan we met de hele klas naar het museum.",
        "Dank je wel.",
        "Het regende zo hard dat de straat onder water liep.",
        "Weet jij waar de sleutels van de auto liggen?",
        "In de winter schaatsen we op de vaart achter het huis.",
        "De bakker op de hoek verkoopt het lekkerste brood.",
        "Ik bel je straks nog even terug.",
    ]),
    ("pt+f1", 155, [
        "O autocarro para o centro passa de vinte em vinte minutos.",
        "A minha vizinha tem um gato que dorme o dia inteiro.",
        "Obrigado.",
        "No verão passado fomos acampar perto de um rio muito bonito.",
        "Podes ajudar-me a levar estas caixas?",
        "O restaurante fecha mais cedo ao domingo.",
        "Ainda não li o livro que me emprestaste.",
        "Amanhã vamos visitar os meus avós na aldeia.",
    ]),
]
# Voices of the babble: other speakers reading the same texts, all at once.
BABBLE_VOICES = ["en-us+m1", "de+f3", "fr+m3", "es+f1", "it+m1", "nl+f2"]
BABBLE_REPEATS = 3
SNRS = (30, 20, 10, 5, 0, -5)
NOISES = ("white", "pink", "babble")
LEVELS = (-10, -20, -30, -40)


@dataclass(frozen=True)
class Item:
    """One labelled signal: 16 kHz int16 samples, true speech intervals and
    its condition; scored: the part of it that is scored (all of it when empty)."""

    name: str
    condition: str
    samples: Int16Array = field(repr=False)
    truth: tuple[Interval, ...]
    scored: tuple[Interval, ...] = ()

    @property
    def is_distractor(self) -> bool:
        return self.condition.startswith("distractor")


def render(voice: str, speed: int, text: str) -> FloatArray:
    """espeak-ng's rendering of text at 16 kHz, trimmed to its non-silent part
    (samples within 60 dB of its peak), on the -1..1 scale."""
    import soundfile
    import soxr

    key = hashlib.sha256(f"{voice}|{speed}|{text}".encode()).hexdigest()[:20]
    cached = CACHE / "sentences" / f"{key}.npy"
    if cached.exists():
        return np.load(cached)
    wav = subprocess.run(
        ["espeak-ng", "-v", voice, "-s", str(speed), "--stdout", text],
        check=True,
        capture_output=True,
    ).stdout
    data, rate = soundfile.read(io.BytesIO(wav), dtype="float64")
    speech = np.asarray(soxr.resample(data, rate, RATE, quality="VHQ"), dtype=np.float64)
    loud = np.flatnonzero(np.abs(speech) > 1e-3 * np.max(np.abs(speech)))
    speech = speech[loud[0] : loud[-1] + 1]
    cached.parent.mkdir(parents=True, exist_ok=True)
    np.save(cached, speech)
    return speech


def rms_to(signal: FloatArray, dbfs: float) -> FloatArray:
    """signal scaled to an RMS of dbfs relative to int16 full scale."""
    rms = float(np.sqrt(np.mean(signal**2)))
    return signal * (32768.0 * 10 ** (dbfs / 20) / rms)


def speech_mix(voices: Sequence[tuple[str, int, Sequence[str]]], seed: int) -> tuple[FloatArray, list[Interval]]:
    """Sentences one after another with pauses of 0.4-1.6 s, one second of
    silence at both ends; each sentence at the speech level. Returns the
    float signal (int16 scale) and the true sentence intervals."""
    rng = np.random.default_rng(seed)
    pieces: list[FloatArray] = [np.zeros(RATE)]
    truth: list[Interval] = []
    position = RATE
    for voice, speed, sentences in voices:
        for text in sentences:
            sentence = rms_to(render(voice, speed, text), SPEECH_RMS_DBFS)
            truth.append((position, position + sentence.size))
            pause = np.zeros(int(rng.uniform(0.4, 1.6) * RATE))
            pieces += [sentence, pause]
            position += sentence.size + pause.size
    pieces.append(np.zeros(RATE))
    return np.concatenate(pieces), truth


def to_int16(signal: FloatArray) -> Int16Array:
    return np.clip(np.rint(signal), -32768, 32767).astype(np.int16)


def pink_noise(count: int, rng: np.random.Generator) -> FloatArray:
    spectrum = np.fft.rfft(rng.standard_normal(count))
    frequencies = np.fft.rfftfreq(count, 1 / RATE)
    spectrum /= np.sqrt(np.maximum(frequencies, 20.0))
    noise: FloatArray = np.fft.irfft(spectrum, count)
    return noise


def babble_noise(count: int, voices: Sequence[tuple[str, int, Sequence[str]]], rng: np.random.Generator) -> FloatArray:
    """Eighteen talkers at once (each babble voice three times), each reading
    every text in its own order without pauses: a crowd rather than a few
    voices one could follow."""
    texts = [text for _, _, sentences in voices for text in sentences]
    total = np.zeros(count)
    for talker, voice in enumerate(BABBLE_VOICES * BABBLE_REPEATS):
        order = rng.permutation(len(texts))
        stream = np.concatenate([rms_to(render(voice, 170, texts[i]), -30.0) for i in order])
        stream = np.resize(np.roll(stream, talker * 7919), count)
        total += stream
    return total


def noise_of(kind: str, count: int, voices: Sequence[tuple[str, int, Sequence[str]]], seed: int) -> FloatArray:
    rng = np.random.default_rng(seed)
    if kind == "white":
        return rng.standard_normal(count)
    if kind == "pink":
        return pink_noise(count, rng)
    return babble_noise(count, voices, rng)


def with_snr(speech: FloatArray, truth: Sequence[Interval], noise: FloatArray, snr_db: float) -> FloatArray:
    """speech plus noise scaled so that the speech's power over its sentences
    is snr_db above the noise's power."""
    active = np.concatenate([speech[a:b] for a, b in truth])
    speech_power = float(np.mean(active**2))
    noise_power = float(np.mean(noise**2))
    return speech + noise * np.sqrt(speech_power / noise_power / 10 ** (snr_db / 10))


# Distractors: ten seconds each between one second of silence, at the speech level.
def _tone(frequencies: Iterable[float], t: FloatArray) -> FloatArray:
    return np.sum([np.sin(2 * np.pi * f * t) for f in frequencies], axis=0)


def _glide(frequency: FloatArray) -> FloatArray:
    return np.sin(2 * np.pi * np.cumsum(frequency) / RATE)


def _notes(rng: np.random.Generator, seconds: float, note_seconds: float, low: float, high: float) -> FloatArray:
    """A fundamental per sample: notes of a pentatonic scale held for note_seconds each."""
    steps = np.array([0, 2, 4, 7, 9])
    scale = np.array([440.0 * 2 ** ((12 * octave + s - 9) / 12) for octave in range(-3, 2) for s in steps])
    scale = scale[(scale >= low) & (scale <= high)]
    count = int(np.ceil(seconds / note_seconds))
    return np.repeat(rng.choice(scale, count), int(note_seconds * RATE))[: int(seconds * RATE)]


def _envelope(count: int, note_samples: int, attack: float = 0.02, release: float = 0.6) -> FloatArray:
    """Attack then exponential decay within each note."""
    position = np.arange(count) % note_samples / RATE
    return np.minimum(position / attack, 1.0) * np.exp(-position / release)


def _harmonic_melody(rng: np.random.Generator, t: FloatArray) -> FloatArray:
    f0 = _notes(rng, t.size / RATE, 0.25, 150, 600)
    phase = 2 * np.pi * np.cumsum(f0) / RATE
    tone = np.sum([np.sin(k * phase) / k for k in range(1, 7)], axis=0)
    return tone * _envelope(t.size, int(0.25 * RATE))


def _plucked_melody(rng: np.random.Generator, t: FloatArray) -> FloatArray:
    """Karplus-Strong strings, one note every 0.3 s."""
    note_samples = int(0.3 * RATE)
    f0s = _notes(rng, t.size / RATE, 0.3, 110, 500)[::note_samples]
    out = np.zeros(t.size)
    for index, f0 in enumerate(f0s):
        period = int(RATE / f0)
        line = rng.uniform(-1, 1, period)
        note = np.empty(note_samples)
        for i in range(note_samples):
            note[i] = line[i % period]
            line[i % period] = 0.996 * 0.5 * (line[i % period] + line[(i + 1) % period])
        start = index * note_samples
        out[start : start + note_samples] = note[: t.size - start]
    return out


def _flute_melody(rng: np.random.Generator, t: FloatArray) -> FloatArray:
    """Legato notes with portamento and 5 Hz vibrato, few harmonics."""
    target = _notes(rng, t.size / RATE, 0.4, 250, 800)
    smooth = np.convolve(target, np.ones(800) / 800, mode="same")
    f0 = smooth * (1 + 0.01 * np.sin(2 * np.pi * 5.0 * t))
    phase = 2 * np.pi * np.cumsum(f0) / RATE
    return np.sin(phase) + 0.3 * np.sin(2 * phase) + 0.1 * np.sin(3 * phase)


def _chords(rng: np.random.Generator, t: FloatArray) -> FloatArray:
    roots = _notes(rng, t.size / RATE, 1.0, 130, 260)
    phase = 2 * np.pi * np.cumsum(roots) / RATE
    organ = [np.sin(ratio * k * phase) / k for ratio in (1.0, 1.26, 1.5) for k in (1, 2, 3)]
    return np.sum(organ, axis=0)


def _ring_cadence(t: FloatArray) -> FloatArray:
    """0.4 s on, 0.2 s off, 0.4 s on, 2 s off."""
    phase = t % 3.0
    return ((phase < 0.4) | ((phase >= 0.6) & (phase < 1.0))).astype(np.float64)


DISTRACTORS: dict[str, Callable[[np.random.Generator, FloatArray], FloatArray]] = {
    "tone 220 Hz": lambda rng, t: _tone([220.0], t),
    "tone 220 Hz dithered": lambda rng, t: _tone([220.0], t),
    "tone 1 kHz dithered": lambda rng, t: _tone([1000.0], t),
    "vibrato 300 Hz": lambda rng, t: _glide(300.0 * (1 + 0.03 * np.sin(2 * np.pi * 5.5 * t))),
    "glide 150-400 Hz": lambda rng, t: _glide(150.0 + 25.0 * t),
    "dial tone 350+440": lambda rng, t: _tone([350.0, 440.0], t),
    "ring tone 400+450": lambda rng, t: _tone([400.0, 450.0], t) * _ring_cadence(t),
    "melody harmonic": _harmonic_melody,
    "melody plucked": _plucked_melody,
    "melody flute": _flute_melody,
    "chords": _chords,
}


def distractor(name: str, seconds: float, seed: int) -> Int16Array:
    rng = np.random.default_rng(seed)
    t = np.arange(int(seconds * RATE)) / RATE
    signal = rms_to(DISTRACTORS[name](rng, t), SPEECH_RMS_DBFS)
    if name != "tone 220 Hz":  # sox's default: triangular dither of one LSB
        signal = signal + rng.uniform(-0.5, 0.5, t.size) + rng.uniform(-0.5, 0.5, t.size)
    silence = np.zeros(RATE)
    return to_int16(np.concatenate([silence, signal, silence]))


def build_set(quick: bool, tuning: bool = False) -> list[Item]:
    """The labelled set (cached under build/accuracy). tuning: its variant for
    choosing settings, so that the figures reported on the set itself are not
    fitted to it: the same voices 15 words per minute slower, other pauses,
    other noise and other distractors."""
    voices = [(v, s, texts[:3]) for v, s, texts in VOICES[:4]] if quick else VOICES
    if tuning:
        voices = [(v, s - 15, texts) for v, s, texts in voices]
    snrs = (20, 0) if quick else SNRS
    levels = (-40,) if quick else LEVELS
    speech, truth = speech_mix(voices, seed=12 if tuning else 11)
    spans = tuple(truth)
    items = [Item("mix", "clean", to_int16(speech), spans)]
    for kind in NOISES:
        noise = noise_of(kind, speech.size, voices, seed=24 if tuning else 23)
        for snr in snrs:
            items.append(Item("mix", f"{kind} {snr:+d} dB", to_int16(with_snr(speech, truth, noise, snr)), spans))
    for level in levels:
        items.append(Item("mix", f"level {level:+d} dB", to_int16(speech * 10 ** (level / 20)), spans))
    seconds = 4.0 if quick else 10.0
    for index, name in enumerate(DISTRACTORS):
        samples = distractor(name, seconds, seed=(200 if tuning else 100) + index)
        items.append(Item(name, "distractor", samples, (), scored=((RATE, samples.size - RATE),)))
    return items


# ---------------------------------------------------------------- detectors

Detector = Callable[[Int16Array], list[Interval]]


def korvanel_detectors() -> dict[str, Detector]:
    import korvanel_tools
    from korvanel_tools.refine.presets import PRESETS

    def run(preset: str) -> Detector:
        def detect(samples: Int16Array) -> list[Interval]:
            detection = korvanel_tools.detect(samples, RATE, preset=preset)
            return [(s.detector_start, s.detector_end) for s in detection.segments]

        return detect

    return {f"korvanel {name}": run(name) for name in PRESETS}


def webrtcvad_detectors() -> dict[str, Detector]:
    if importlib.util.find_spec("webrtcvad") is None:
        return {}
    import webrtcvad

    def run(mode: int) -> Detector:
        vad = webrtcvad.Vad(mode)

        def detect(samples: Int16Array) -> list[Interval]:
            data = samples.tobytes()
            count = samples.size // FRAME
            flags = np.array(
                [vad.is_speech(data[2 * FRAME * i : 2 * FRAME * (i + 1)], RATE) for i in range(count)],
                dtype=np.bool_,
            )
            return runs_to_intervals(flags, FRAME)

        return detect

    return {f"webrtcvad {mode}": run(mode) for mode in (1, 3)}


def silero_detectors() -> dict[str, Detector]:
    found = importlib.util.find_spec("silero_vad")
    if found is None or found.origin is None or importlib.util.find_spec("onnxruntime") is None:
        return {}
    import onnxruntime

    # silero_vad's Python helpers import torch; its ONNX file and the state
    # machine below (the package's get_speech_timestamps with its defaults) do not.
    model = Path(found.origin).parent / "data" / "silero_vad_16k_sequence.onnx"
    options = onnxruntime.SessionOptions()
    options.intra_op_num_threads = 1
    options.inter_op_num_threads = 1
    session = onnxruntime.InferenceSession(str(model), options, providers=["CPUExecutionProvider"])

    def probabilities(samples: Int16Array) -> FloatArray:
        window, context, block = 512, 64, 512
        audio = samples.astype(np.float32) / 32768.0
        count = -(-audio.size // window)
        frames = np.zeros(count * window, dtype=np.float32)
        frames[: audio.size] = audio
        frames = frames.reshape(count, window)
        contexts = np.zeros((count, context), dtype=np.float32)
        contexts[1:] = frames[:-1, -context:]
        inputs = np.concatenate((contexts, frames), axis=1)
        hidden = np.zeros((1, 1, 128), dtype=np.float32)
        cell = np.zeros((1, 1, 128), dtype=np.float32)
        out = []
        for first in range(0, count, block):
            values, hidden, cell = session.run(
                ["speech_probs", "hn", "cn"], {"input": inputs[first : first + block], "h": hidden, "c": cell}
            )
            out.append(values.reshape(-1))
        return np.concatenate(out).astype(np.float64)

    def detect(samples: Int16Array) -> list[Interval]:
        return silero_timestamps(probabilities(samples), samples.size)

    return {"silero-vad": detect}


def ten_vad_detectors() -> dict[str, Detector]:
    if importlib.util.find_spec("ten_vad") is None:
        return {}
    try:
        from ten_vad import TenVad

        TenVad(256, 0.5)
    except (ImportError, OSError):  # its native library may not load on this machine
        return {}

    def detect(samples: Int16Array) -> list[Interval]:
        # ten-vad's own flags at its default threshold (0.5), one a 16 ms hop.
        hop = 256
        vad = TenVad(hop, 0.5)
        count = samples.size // hop
        flags = np.array(
            [vad.process(np.ascontiguousarray(samples[i * hop : (i + 1) * hop]))[1] for i in range(count)],
            dtype=np.bool_,
        )
        return runs_to_intervals(flags, hop)

    return {"ten-vad": detect}


def silero_timestamps(probs: FloatArray, num_samples: int) -> list[Interval]:
    """silero-vad's get_speech_timestamps with its defaults: threshold 0.5
    (0.35 to end), 250 ms shortest speech, 100 ms shortest silence, 30 ms padding."""
    window, threshold, negative = 512, 0.5, 0.35
    min_speech, min_silence, pad = 0.25 * RATE, 0.1 * RATE, int(0.03 * RATE)
    speeches: list[list[int]] = []
    triggered, start, temp_end = False, 0, 0
    for i, p in enumerate(probs):
        position = window * i
        if p >= threshold and temp_end:
            temp_end = 0
        if p >= threshold and not triggered:
            triggered, start = True, position
            continue
        if p < negative and triggered:
            temp_end = temp_end or position
            if position - temp_end < min_silence:
                continue
            if temp_end - start > min_speech:
                speeches.append([start, temp_end])
            triggered, temp_end = False, 0
    if triggered and num_samples - start > min_speech:
        speeches.append([start, num_samples])
    for i, speech in enumerate(speeches):  # padding, halving the gap where neighbours would meet
        if i == 0:
            speech[0] = max(0, speech[0] - pad)
        if i < len(speeches) - 1:
            gap = speeches[i + 1][0] - speech[1]
            if gap < 2 * pad:
                speech[1] += gap // 2
                speeches[i + 1][0] = max(0, speeches[i + 1][0] - gap // 2)
            else:
                speech[1] = min(num_samples, speech[1] + pad)
                speeches[i + 1][0] = max(0, speeches[i + 1][0] - pad)
        else:
            speech[1] = min(num_samples, speech[1] + pad)
    return [(a, b) for a, b in speeches]


# ---------------------------------------------------------------- running and reporting


@dataclass
class Result:
    counts: dict[str, Counts] = field(default_factory=dict)
    starts: dict[str, list[int]] = field(default_factory=dict)
    ends: dict[str, list[int]] = field(default_factory=dict)
    seconds: float = 0.0
    audio_seconds: float = 0.0
    # Per condition: [utterances with at least half of their speech frames called speech, utterances].
    utterances: dict[str, list[int]] = field(default_factory=dict)


def evaluate(items: Sequence[Item], detectors: dict[str, Detector], rounds: int = 1) -> dict[str, Result]:
    """Runs every detector on every item, the detectors interleaved item by
    item so that their timings share the machine's state; keeps the fastest
    of `rounds` timings per call."""
    results = {name: Result() for name in detectors}
    for item in items:
        truth = frame_labels(item.truth, item.samples.size)
        scored = frame_labels(item.scored or ((0, item.samples.size),), item.samples.size)
        for name, detect in detectors.items():
            best = float("inf")
            for _ in range(rounds):
                began = time.perf_counter()
                found = detect(item.samples)
                best = min(best, time.perf_counter() - began)
            result = results[name]
            result.seconds += best
            result.audio_seconds += item.samples.size / RATE
            key = item.name if item.is_distractor else item.condition
            detected = frame_labels(found, item.samples.size)
            result.counts.setdefault(key, Counts()).add(truth[scored], detected[scored])
            if not item.is_distractor:
                starts, ends = boundary_errors(item.truth, found)
                result.starts.setdefault(item.condition, []).extend(starts)
                result.ends.setdefault(item.condition, []).extend(ends)
                tally = result.utterances.setdefault(item.condition, [0, 0])
                for (first, last), _text in getattr(item, "utterances", ()):
                    own = truth & frame_labels(((first, last),), item.samples.size)
                    tally[0] += int(np.count_nonzero(own & detected) * 2 >= np.count_nonzero(own))
                    tally[1] += 1
    return results


def _condition_group(condition: str) -> str:
    """clean, noisy at 10 dB or more, noisy below 10 dB, quieter."""
    if condition == "clean":
        return "clean"
    if condition.startswith("level"):
        return "quieter"
    if condition.split()[0] not in ("white", "pink", "babble"):
        return condition
    snr = int(condition.split()[1])
    return "noise >= 10 dB" if snr >= 10 else "noise < 10 dB"


def summarise(items: Sequence[Item], results: dict[str, Result]) -> dict[str, object]:
    conditions = list(dict.fromkeys(item.condition for item in items if not item.is_distractor))
    distractors = [item.name for item in items if item.is_distractor]
    summary: dict[str, object] = {}
    for name, result in results.items():
        by_condition = {
            c: {"precision": k.precision, "recall": k.recall, "f1": k.f1}
            for c in conditions
            for k in [result.counts[c]]
        }
        at_0db = Counts()
        for kind in NOISES:
            counts = result.counts.get(f"{kind} +0 dB")
            if counts is not None:
                at_0db.true_positive += counts.true_positive
                at_0db.false_positive += counts.false_positive
                at_0db.false_negative += counts.false_negative
        groups: dict[str, dict[str, list[int]]] = {}
        for condition in conditions:
            group = groups.setdefault(_condition_group(condition), {"starts": [], "ends": []})
            group["starts"] += result.starts.get(condition, [])
            group["ends"] += result.ends.get(condition, [])
        distractor_frames = sum(result.counts[d].frames for d in distractors)
        distractor_called = sum(result.counts[d].called_share * result.counts[d].frames for d in distractors)
        quietest = quietest_level(items)
        summary[name] = {
            "conditions": by_condition,
            "mean_f1": float(np.mean([v["f1"] for v in by_condition.values()])),
            "utterances_found": {
                c: found / total for c, (found, total) in result.utterances.items() if total
            },
            "condition_boundaries": {
                c: {"start_ms": error_summary(result.starts.get(c, [])), "end_ms": error_summary(result.ends.get(c, []))}
                for c in conditions
            },
            "f1_0db": at_0db.f1,
            "boundaries": {
                group: {"start_ms": error_summary(v["starts"]), "end_ms": error_summary(v["ends"])}
                for group, v in groups.items()
            },
            "distractors": {d: result.counts[d].called_share for d in distractors},
            "distractor_share": distractor_called / distractor_frames if distractor_frames else 0.0,
            "recall_drop_quietest": (
                result.counts["clean"].recall - result.counts[quietest].recall if quietest else float("nan")
            ),
            "x_real_time": result.audio_seconds / result.seconds if result.seconds else float("inf"),
        }
    return summary


def quietest_level(items: Sequence[Item]) -> str | None:
    """The condition of the quietest copy of the speech, if the set has one."""
    levels = [int(item.condition.split()[1]) for item in items if item.condition.startswith("level")]
    return f"level {min(levels):+d} dB" if levels else None


def print_report(summary: dict[str, object], out: Callable[[str], None] = print) -> None:
    names = list(summary)
    width = max(12, *(len(n) for n in names))
    first = summary[names[0]]
    assert isinstance(first, dict)

    def row(label: str, cells: Iterable[str]) -> None:
        out(f"{label:<24}" + "".join(f"{c:>{width + 2}}" for c in cells))

    def table(title: str, keys: Iterable[str], cell: Callable[[dict[str, object], str], str]) -> None:
        out(f"\n{title}")
        row("", names)
        for key in keys:
            row(key, (cell(summary[n], key) for n in names))  # type: ignore[arg-type]

    conditions = list(first["conditions"])
    table("F1 (precision / recall) per condition, 10 ms frames", conditions,
          lambda s, c: "{f1:.3f} ({precision:.2f}/{recall:.2f})".format(**s["conditions"][c]))  # type: ignore[index]
    groups = list(first["boundaries"])
    for edge in ("start_ms", "end_ms"):
        table(f"{edge[:-3]} error, ms (detected - true): median [p10, p90] (sentences)", groups,
              lambda s, g, e=edge: "{median:+.0f} [{p10:+.0f},{p90:+.0f}] ({count})".format(  # type: ignore[misc]
                  **s["boundaries"][g][e]))  # type: ignore[index]
    if first["utterances_found"]:
        table("utterances found (at least half of their speech frames)", list(first["utterances_found"]),
              lambda s, c: f"{s['utterances_found'].get(c, float('nan')):.0%}")  # type: ignore[index]
        for edge in ("start_ms", "end_ms"):
            table(f"{edge[:-3]} error per condition, ms: median (utterances)", conditions,
                  lambda s, c, e=edge: "{median:+.0f} ({count})".format(  # type: ignore[misc]
                      **s["condition_boundaries"][c][e]))  # type: ignore[index]
    table("distractor time called speech", list(first["distractors"]),
          lambda s, d: f"{s['distractors'][d]:.1%}")  # type: ignore[index]
    table("totals", ["mean F1 of the conditions", "F1 at 0 dB (3 noises)", "distractor share", "recall drop, quietest", "x real time"],
          lambda s, k: {
              "mean F1 of the conditions": f"{s['mean_f1']:.3f}",
              "F1 at 0 dB (3 noises)": f"{s['f1_0db']:.3f}",
              "distractor share": f"{s['distractor_share']:.1%}",
              "recall drop, quietest": f"{s['recall_drop_quietest']:+.3f}",
              "x real time": f"{s['x_real_time']:.0f}",
          }[k])


def check_goals(summary: dict[str, object], tuned: str, reference: str) -> list[tuple[str, bool, str]]:
    """The tuned preset's goals, each with whether it is met and the figure."""
    s = summary[tuned]
    r = summary[reference]
    assert isinstance(s, dict) and isinstance(r, dict)
    clean = s["conditions"]["clean"]["f1"]
    end = s["boundaries"]["clean"]["end_ms"]["median"]
    speed = s["x_real_time"] / r["x_real_time"]
    return [
        ("F1 >= 0.97 clean", clean >= 0.97, f"{clean:.3f}"),
        ("F1 >= 0.93 at 0 dB", s["f1_0db"] >= 0.93, f"{s['f1_0db']:.3f}"),
        ("median end error within 50 ms (clean)", abs(end) <= 50, f"{end:+.0f} ms"),
        ("distractor time called speech < 5 %", s["distractor_share"] < 0.05, f"{s['distractor_share']:.1%}"),
        ("recall at the quietest level within 0.03", s["recall_drop_quietest"] <= 0.03,
         f"{s['recall_drop_quietest']:+.3f}"),
        ("speed within 10 % of exact", speed >= 1 / 1.1, f"{speed:.2f}x of {reference}"),
    ]


def check_natural_goals(summary: dict[str, object], tuned: str) -> list[tuple[str, bool, str]]:
    """The goals on natural speech, each with whether it is met and the figure."""
    s = summary[tuned]
    assert isinstance(s, dict)
    f1 = {c: v["f1"] for c, v in s["conditions"].items()}
    worst = min(f1, key=f1.__getitem__)
    found = s["utterances_found"]
    wanted = [c for c in ("clean", "telephone", "white +0 dB") if c in found]
    least = min(wanted, key=found.__getitem__) if wanted else None
    distractor = max(s["distractors"], key=s["distractors"].__getitem__) if s["distractors"] else None
    goals = [
        ("mean F1 >= 0.963", s["mean_f1"] >= 0.963, f"{s['mean_f1']:.3f}"),
        ("no condition below 0.93", f1[worst] >= 0.93, f"{worst}: {f1[worst]:.3f}"),
        ("clean >= 0.975", f1.get("clean", 0) >= 0.975, f"{f1.get('clean', float('nan')):.3f}"),
    ]
    if "music -10 dB" in f1:
        goals.append(("music >= 0.95", f1["music -10 dB"] >= 0.95, f"{f1['music -10 dB']:.3f}"))
    if distractor is not None:
        share = s["distractors"][distractor]
        goals.append(("each distractor < 5 % speech", share < 0.05, f"{distractor}: {share:.1%}"))
    if least is not None:
        goals.append(("utterances found >= 95 % (clean, telephone, white 0 dB)", found[least] >= 0.95,
                      f"{least}: {found[least]:.0%}"))
    for c in ("clean", "white +0 dB", "pink +0 dB"):
        if c in s["condition_boundaries"]:
            b = s["condition_boundaries"][c]
            start, end = b["start_ms"]["median"], b["end_ms"]["median"]
            goals.append((f"median start/end within 50 ms ({c})", abs(start) <= 50 and abs(end) <= 50,
                          f"{start:+.0f} / {end:+.0f} ms"))
    return goals


def main(argv: Sequence[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="a small set: four voices, two SNRs, 4 s distractors")
    parser.add_argument("--json", type=Path, help="also write the figures to this file")
    parser.add_argument("--detectors", help="comma-separated names to run (default: all available)")
    parser.add_argument("--rounds", type=int, default=1, help="timing repeats per call (fastest kept)")
    parser.add_argument(
        "--tuning-set", action="store_true", help="the set's variant for choosing settings (see build_set)"
    )
    parser.add_argument(
        "--natural",
        choices=("tuning", "heldout"),
        help="the natural-speech set of benchmarks/natural_speech.py (piper voices) in this split instead",
    )
    parser.add_argument(
        "--voice",
        action="append",
        help="with --natural: piper voices (default: the two tuning voices; cori is held out)",
    )
    parser.add_argument(
        "--only-voice",
        help="with --natural: score only this voice's signals of the set (no distractors), e.g. the one"
        " voice a network of train_natural.py --voices was not trained on",
    )
    args = parser.parse_args(argv)

    detectors = {
        **korvanel_detectors(), **webrtcvad_detectors(), **silero_detectors(), **ten_vad_detectors()
    }
    if args.detectors:
        wanted = args.detectors.split(",")
        detectors = {name: detectors[name] for name in wanted}
    began = time.perf_counter()
    if args.natural:
        import natural_speech

        voices = tuple(args.voice or natural_speech.TUNING_VOICES)
        items: Sequence[Item] = natural_speech.build_set(args.natural, voices, args.quick)  # type: ignore[assignment]
        if args.only_voice:
            items = [item for item in items if item.name.startswith(args.only_voice + "-")]
    else:
        items = build_set(args.quick, tuning=args.tuning_set)
    audio = sum(item.samples.size for item in items) / RATE
    print(f"labelled set: {len(items)} signals, {audio:.0f} s, built in {time.perf_counter() - began:.1f} s")
    summary = summarise(items, evaluate(items, detectors, args.rounds))
    print_report(summary)
    if args.natural:
        for name in (n for n in summary if n.startswith("korvanel")):
            print(f"\ngoals on natural speech: {name}")
            for goal, met, figure in check_natural_goals(summary, name):
                print(f"  {'met    ' if met else 'NOT met'}  {goal}: {figure}")
    elif "korvanel recommended" in summary and "korvanel exact" in summary:
        print("\ngoals of the recommended preset")
        for goal, met, figure in check_goals(summary, "korvanel recommended", "korvanel exact"):
            print(f"  {'met    ' if met else 'NOT met'}  {goal}: {figure}")
    if args.json:
        args.json.write_text(json.dumps(summary, indent=1))
    return 0


if __name__ == "__main__":
    sys.exit(main())
