"""How many frames an energy bound from the samples alone could spare the
transform, on silence, quiet rooms and speech.

A frame's energy is the norm of bins 1..n-1 of its windowed transform. By
Parseval, the squared magnitudes of all N bins sum to N times the windowed
samples' squares, and the bins above n mirror those below, so

    energy <= sqrt(n * sum(windowed^2))          (n = 1024, N = 2048)

A frame whose bound stays below the threshold (5500.0), with room for the
rounding of both sides, cannot reach it whatever the transform gives: it
could skip the transform. This script counts, per kind of audio, the frames
below the threshold (from the detector's own frame trace) and those that the
bound would catch, and checks that no frame the bound catches reaches the
threshold. It needs espeak-ng for the spoken sentences (skipped without it).
The quiet rooms are synthetic: pink noise and mains hum at the levels of a
quiet and an ordinary room.

    python benchmarks/energy_bound_share.py
"""

from __future__ import annotations

import shutil
import subprocess
import sys
import tempfile
import wave
from pathlib import Path

import numpy as np
import soxr

from korvanel_tools import _native

ROOT = Path(__file__).resolve().parent.parent
RATE = _native.SAMPLE_RATE
N = _native.FRAME_LENGTH
HALF = N // 2
THRESHOLD = _native.AnalysisConfig().energy_threshold
# Relative room for rounding: the bound's own sum and square root are within
# a few units of 2^-52 of the true value, and the transform's energy within
# about log2(N) + 1024 twiddle rotations of them (a few 1e-13); 1e-9 leaves
# orders of magnitude to spare.
MARGIN = 1e-9
SENTENCES = [
    ("en", "The quick brown fox jumps over the lazy dog. Speech comes and goes, with pauses between the phrases."),
    ("de", "Heute ist ein schoener Tag. Wir gehen spazieren und sprechen ueber das Wetter."),
    ("fr", "Le petit chat dort sur le canape. Nous parlons lentement, avec des pauses."),
]


def window() -> np.ndarray:
    i = np.arange(N, dtype=np.float64)
    return (0.35875 - np.cos((i * 6.283185307179586) / N) * 0.48829 + np.cos((i * 12.566370614359172) / N) * 0.14128
            - np.cos((i * 18.84955592153876) / N) * 0.01168)


def example() -> np.ndarray:
    with wave.open(str(ROOT / "examples" / "speech.wav"), "rb") as wav:
        return np.frombuffer(wav.readframes(wav.getnframes()), dtype="<i2").astype(np.int16)


def espeak(voice: str, text: str) -> np.ndarray | None:
    if shutil.which("espeak-ng") is None:
        return None
    with tempfile.TemporaryDirectory() as folder:
        out = Path(folder) / "s.wav"
        subprocess.run(["espeak-ng", "-v", voice, "-w", str(out), text], check=True)
        with wave.open(str(out), "rb") as wav:
            rate = wav.getframerate()
            pcm = np.frombuffer(wav.readframes(wav.getnframes()), dtype="<i2").astype(np.float64)
    return np.clip(np.rint(soxr.resample(pcm, rate, RATE)), -32768, 32767).astype(np.int16)


def room_tone(seconds: float, dbfs: float, seed: int) -> np.ndarray:
    """Pink noise (1/f power) with a 50 Hz hum 6 dB below it, at dbfs RMS."""
    rng = np.random.default_rng(seed)
    n = int(seconds * RATE)
    spectrum = np.fft.rfft(rng.normal(size=n))
    f = np.fft.rfftfreq(n, 1 / RATE)
    spectrum[1:] /= np.sqrt(f[1:])
    spectrum[0] = 0
    noise = np.fft.irfft(spectrum, n)
    noise /= np.sqrt(np.mean(noise**2))
    hum = np.sqrt(2) * 0.5 * np.sin(2 * np.pi * 50 * np.arange(n) / RATE)
    level = 32768 * 10 ** (dbfs / 20)
    return np.clip(np.rint((noise + hum) / np.sqrt(1.25) * level), -32768, 32767).astype(np.int16)


def shares(samples: np.ndarray) -> dict[str, float]:
    _, trace = _native.detect(samples, samples.size, _native.AnalysisConfig(), True)
    starts = np.asarray(trace.starts)
    energies = np.asarray(trace.energies)
    frames = starts.size
    # Frames the driver measures (the last ones of the input measure 0.0 unmeasured).
    fits = starts + N <= samples.size - 1
    w2 = window() ** 2
    x2 = samples.astype(np.float64) ** 2
    windowed = np.array([np.dot(x2[s:s + N], w2) if f else 0.0 for s, f in zip(starts, fits)])
    bound = np.sqrt(HALF * windowed) * (1 + MARGIN)
    caught = fits & (bound < THRESHOLD)
    # The window is at most 1.0, so the plain sum of squares bounds the
    # windowed one: an integer, from running sums, at no cost per frame.
    cs = np.concatenate([[0], np.cumsum(samples.astype(np.int64) ** 2)])
    plain = np.where(fits, cs[np.minimum(starts + N, samples.size)] - cs[starts], 0)
    caught_plain = fits & (np.sqrt(HALF * plain.astype(np.float64)) * (1 + MARGIN) < THRESHOLD)
    if np.any(energies[caught] >= THRESHOLD):
        raise AssertionError("a frame the bound catches reaches the threshold")
    below = fits & (energies < THRESHOLD)
    return {"frames": frames, "below": below.sum() / frames, "caught": caught.sum() / frames,
            "caught_of_below": caught.sum() / max(below.sum(), 1), "caught_plain": caught_plain.sum() / frames,
            "zero": (fits & (windowed == 0.0)).sum() / frames}


def material() -> dict[str, np.ndarray]:
    out = {"digital silence (60 s)": np.zeros(60 * RATE, dtype=np.int16),
           "quiet room, -70 dBFS (60 s, synthetic)": room_tone(60, -70, 1),
           "ordinary room, -55 dBFS (60 s, synthetic)": room_tone(60, -55, 2),
           "examples/speech.wav": example()}
    speech = [s for s in (espeak(voice, text) for voice, text in SENTENCES) if s is not None]
    if speech:
        gap = np.zeros(RATE, dtype=np.int16)
        joined = np.concatenate([part for s in speech for part in (s, gap)])
        out["espeak-ng en/de/fr, 1 s pauses"] = joined
        tone = room_tone(joined.size / RATE, -60, 3)
        out["the same in a -60 dBFS room"] = np.clip(joined.astype(np.int32) + tone, -32768, 32767).astype(np.int16)
    return out


def main() -> None:
    print("| audio | frames | below 5500 | caught by the windowed bound | of those below | caught by the plain bound "
          "| all-zero frames |")
    print("|---|---|---|---|---|---|---|")
    for name, samples in material().items():
        s = shares(samples)
        print(f"| {name} | {s['frames']:,} | {100 * s['below']:.1f}% | {100 * s['caught']:.1f}% | "
              f"{100 * s['caught_of_below']:.1f}% | {100 * s['caught_plain']:.1f}% | {100 * s['zero']:.1f}% |")
    sys.stdout.flush()


if __name__ == "__main__":
    main()
