"""Synthetic test signals at 16 kHz, built so that the detector's behaviour
on each is known: voiced speech-like sound, steady tones, noise, silence."""

from __future__ import annotations

import math

import numpy as np

RATE = 16000


def silence(seconds: float) -> np.ndarray:
    return np.zeros(int(round(seconds * RATE)))


def harmonic(seconds: float, f0_mean: float = 130.0, f0_swing: float = 30.0, swing_hz: float = 2.5,
             amplitude: float = 6000.0) -> np.ndarray:
    """A harmonic complex (partials up to 4 kHz, falling 1/h) whose
    fundamental moves around f0_mean by +-f0_swing: voiced, with a pitch track
    that varies like speech."""
    t = np.arange(int(round(seconds * RATE))) / RATE
    f0 = f0_mean + f0_swing * np.sin(2 * np.pi * swing_hz * t)
    phase = 2 * np.pi * np.cumsum(f0) / RATE
    wave = np.zeros_like(t)
    for h in range(1, int(4000 // (f0_mean - f0_swing)) + 1):
        wave += np.where(h * f0 < 4000, np.sin(h * phase) / h, 0.0)
    return amplitude * wave / np.max(np.abs(wave))


def steady_tone(seconds: float, f0: float = 200.0, amplitude: float = 6000.0) -> np.ndarray:
    """The same harmonic complex with a fixed fundamental: voiced, but a pitch
    track no speaker produces."""
    return harmonic(seconds, f0_mean=f0, f0_swing=0.0, amplitude=amplitude)


def syllables(count: int, seconds: float = 0.3, gap: float = 0.08, **kwargs: float) -> np.ndarray:
    """Voiced syllables with a smooth rise and fall, separated by short gaps."""
    parts = []
    for _ in range(count):
        voiced = harmonic(seconds, **kwargs)
        envelope = np.sin(np.pi * np.arange(voiced.size) / voiced.size) ** 0.5
        parts += [voiced * envelope, silence(gap)]
    return np.concatenate(parts)


def noise(seconds: float, amplitude: float, seed: int = 1) -> np.ndarray:
    return np.random.default_rng(seed).uniform(-amplitude, amplitude, int(round(seconds * RATE)))


def pcm(*parts: np.ndarray) -> list[int]:
    """Concatenates parts into 16-bit samples (rounded, clipped)."""
    joined = np.concatenate(parts) if parts else np.zeros(0)
    return np.clip(np.round(joined), -32768, 32767).astype(np.int16).tolist()


def two_syllables() -> list[int]:
    """Two short voiced syllables (gliding harmonic complexes) in 16000 samples,
    built without numpy: the shortest input in which speech is found."""
    samples = [0] * 16000
    n = 2560
    for offset in (1000, 1000 + 3840):
        phase = 0.0
        for t in range(n):
            phase += 2.0 * math.pi * (120.0 + 60.0 * t / n) / 16000.0
            x = sum(math.sin(h * phase) / h for h in range(1, 13))
            samples[offset + t] = int(3000.0 * math.sin(math.pi * t / n) * x)
    return samples
