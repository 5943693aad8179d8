#!/usr/bin/env python3
"""Writes the seed corpus of the detection fuzzers into fuzz/corpus/.

Each seed is a few bytes in the format of fuzz/fuzz_input.h: mostly scores of
silence, gliding harmonic syllables, steady tones, noise and square waves,
plus a tiled sample block, raw samples and the limit variants.
Usage: fuzz/make_seeds.py [OUTPUT_DIR]
"""

import pathlib
import random
import struct
import sys

SCORE, TILED, RAW = 0, 1, 2
SILENCE, HARMONIC, NOISE, SQUARE = 0, 1, 2, 3


def piece(kind, blocks, f0_from=0, f0_to=0, amplitude=0):
    """A score piece of `blocks` * 256 samples (1..64); f0 in Hz, amplitude in sample units."""
    return bytes([(kind << 6) | (blocks - 1), (f0_from - 60) // 2 if f0_from else 0,
                  (f0_to - 60) // 2 if f0_to else 0, min(255, amplitude // 129)])


def score(*pieces, limit_mode=0, amount=0):
    return bytes([SCORE, limit_mode, amount]) + b"".join(pieces)


def syllable(f0_from=120, f0_to=180, amplitude=3000, blocks=20):
    return piece(HARMONIC, blocks, f0_from, f0_to, amplitude)


def seeds():
    rng = random.Random(20261220)
    block = struct.pack("<64h", *(rng.randint(-32768, 32767) for _ in range(64)))
    return {
        "silence": score(piece(SILENCE, 64)),
        "one_syllable": score(piece(SILENCE, 9), syllable(), piece(SILENCE, 40)),
        "syllable_at_start": score(syllable(), piece(SILENCE, 50)),
        "two_syllables_merge": score(piece(SILENCE, 9), syllable(), piece(SILENCE, 6), syllable(180, 120),
                                     piece(SILENCE, 30)),
        "two_syllables_split": score(piece(SILENCE, 9), syllable(), piece(SILENCE, 24), syllable(200, 260),
                                     piece(SILENCE, 30)),
        "syllable_to_the_limit": score(piece(SILENCE, 40), syllable(150, 220, 6000, 30)),
        "steady_tone": score(piece(HARMONIC, 64, 150, 150, 6000)),
        "tone_then_loud_noise": score(piece(SILENCE, 4), piece(HARMONIC, 20, 150, 150, 6000),
                                      piece(NOISE, 40, 0, 0, 20000)),
        "full_scale_square": score(piece(SQUARE, 64, 200, 200, 0)),
        "gliding_square": score(piece(SILENCE, 8), piece(SQUARE, 30, 120, 240, 0), piece(SILENCE, 30)),
        "tiled_block": bytes([TILED, 0, 10]) + block,
        "raw_short": bytes([RAW, 0, 0]) + block,
        "limit_below_analysis": score(piece(SILENCE, 9), syllable(), piece(SILENCE, 40), limit_mode=6, amount=100),
        "limit_beyond_samples": score(piece(SILENCE, 9), syllable(), piece(SILENCE, 40), limit_mode=7, amount=3),
    }


def main():
    out = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).parent / "corpus")
    out.mkdir(parents=True, exist_ok=True)
    for name, data in seeds().items():
        (out / name).write_bytes(data)


if __name__ == "__main__":
    main()
