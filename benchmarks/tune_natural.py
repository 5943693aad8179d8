"""Chooses the settings of korvanel_tools.refine.frame_decision on the tuning split of
benchmarks/natural_speech.py (the two tuning voices only).

The detector runs once per signal (its trace at the lowest score threshold
tried); each candidate setting is then scored from the cached traces with
accuracy.py's frame F1. A setting's objective is the mean F1 of the sixteen
conditions less a penalty for every distractor called speech beyond 2 %;
each distractor is scored over its own rendering and `--extra` more from
seeds of their own (neither split's), so that no setting is chosen for one
rendering of a melody.

    python benchmarks/tune_natural.py [--quick] [--rounds N] [--random N] [--extra N] [--jobs N] [--start JSON] [--show]

prints each improvement, the settings found (JSON) and their figures.
"""

from __future__ import annotations

import argparse
import dataclasses
import json
import multiprocessing
import multiprocessing.pool
import sys
from collections.abc import Sequence
from typing import Any

import numpy as np

import accuracy
import natural_speech
from korvanel_tools.detector import analyse
from korvanel_tools.results import Detection
from korvanel_tools.refine.frame_decision import FrameRules, decide, segments_of
from korvanel_tools.settings import SadConfig

LOWEST_SCORE = 0.05
ENERGY_THRESHOLD = 55.0

# Each setting's candidates; a round changes one setting at a time (coordinate search).
SPACE: dict[str, Sequence[float]] = {
    "score_threshold": (0.05, 0.08, 0.1, 0.13, 0.16, 0.2, 0.25),
    "floor_seconds": (0.75, 1.0, 1.5, 2.0, 3.0),
    "floor_smooth_seconds": (0.04, 0.08, 0.12, 0.2, 0.3),
    "seed_margin_db": (0.0, 1.5, 3.0, 4.5, 6.0),
    "music_margin_db": (8.0, 10.0, 12.0, 14.0, 16.0, 18.0),
    "music_share": (0.1, 0.2, 0.3, 0.5),
    "steady_share": (0.35, 0.5, 0.65),
    "flat_level_db": (0.0, 0.5, 1.0, 1.5, 2.0, 3.0),
    "flat_cells": (12, 25, 40),
    "vibrato_correlation": (-0.35, -0.45, -0.55),
    "vibrato_coverage": (0.5, 0.6, 0.75),
    "min_seeds": (4, 6, 8, 10, 12),
    "seed_cells": (8, 12, 16),
    "steady_cells": (8, 12, 16),
    "extend_margin_db": (1.0, 2.0, 3.0, 4.0, 6.0, 8.0),
    "music_extend_margin_db": (4.0, 6.0, 8.0, 10.0, 12.0),
    "speech_range_db": (30.0, 35.0, 40.0, 45.0, 50.0),
    "close_seconds": (0.0, 0.05, 0.1, 0.15, 0.2),
    "reference_seconds": (1.0, 2.0, 3.0),
    "noisy_db": (0.0, 6.0, 10.0, 15.0, 20.0, 25.0),
    "noisy_margin_db": (0.0, 0.25, 0.5, 1.0, 1.5, 2.0),
    "noisy_full_db": (0.0, 5.0, 10.0, 15.0, 20.0, 25.0),
    "note_break_cells": (0, 15, 25, 40, 60),
    "note_cells": (0, 12, 16, 20, 25, 30),
    "music_onset_seconds": (0.05, 0.1, 0.2, 0.3, 0.4),
    "noisy_onset_seconds": (0.0, 0.05, 0.1, 0.15, 0.2, 0.3, 0.4),
    "noisy_coda_seconds": (0.0, 0.1, 0.2, 0.3, 0.4, 0.6),
    "onset_seconds": (0.1, 0.2, 0.3, 0.4, 0.5, 0.6),
    "coda_seconds": (0.2, 0.3, 0.4, 0.5, 0.6, 0.8),
    "bridge_seconds": (0.1, 0.25, 0.35, 0.5, 0.7),
    "pad_seconds": (0.0, 0.01, 0.02, 0.04),
    "model_onset_seconds": (0.2, 0.3, 0.5, 0.8),
    "model_coda_seconds": (0.3, 0.5, 0.8, 1.2),
}


def extra_distractors(count: int) -> list[natural_speech.Item]:
    """`count` more renderings of every distractor, from seeds of their own
    (neither split's), so that a setting is not chosen for one rendering."""
    rate = natural_speech.RATE
    items: list[natural_speech.Item] = []
    for name in natural_speech.DISTRACTORS:
        for k in range(count):
            rng = np.random.default_rng([natural_speech.SEEDS["tuning"], 77, k])
            body = natural_speech.distractor(name, 10.0, rng)
            signal = natural_speech.to_int16(np.concatenate((np.zeros(rate), body, np.zeros(rate))))
            scored = ((rate, rate + body.size),)
            items.append(natural_speech.Item(name, f"distractor {name}", signal, (), scored))
    return items


def traces(items: Sequence[natural_speech.Item]) -> list[Detection]:
    config = SadConfig(score_threshold=LOWEST_SCORE, energy_threshold=ENERGY_THRESHOLD)
    return [analyse(item.samples, 16000, item.samples.size, config=config) for item in items]


_items: Sequence[natural_speech.Item] = ()
_traces: list[Detection] = []


def _found(task: tuple[int, FrameRules]) -> list[tuple[int, int]]:
    index, rules = task
    item, detection = _items[index], _traces[index]
    assert detection.frames is not None
    found = segments_of(decide(item.samples, detection.frames, rules), detection, rules)
    return [(s.detector_start, s.detector_end) for s in found]


def score(pool: multiprocessing.pool.Pool, rules: FrameRules) -> tuple[float, dict[str, Any]]:
    """The objective and accuracy.py's summary for these rules."""
    found = pool.map(_found, [(i, rules) for i in range(len(_items))])
    by_samples = {id(item.samples): f for item, f in zip(_items, found, strict=True)}
    results = accuracy.evaluate(_items, {"tuned": lambda samples: by_samples[id(samples)]})
    summary: dict[str, Any] = accuracy.summarise(_items, results)["tuned"]  # type: ignore[assignment]
    penalty = sum(max(0.0, share - 0.02) for share in summary["distractors"].values())
    return summary["mean_f1"] - penalty, summary


def main(argv: Sequence[str] | None = None) -> int:
    global _items, _traces
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="one layout a voice")
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--jobs", type=int, default=4)
    parser.add_argument("--show", action="store_true", help="only score the starting point, per condition")
    parser.add_argument(
        "--random",
        type=int,
        default=0,
        help="after the rounds, this many trials that change three settings at once",
    )
    parser.add_argument("--seed", type=int, default=19, help="seed of the random trials")
    parser.add_argument(
        "--extra", type=int, default=4, help="more renderings of each distractor, pooled with its own"
    )
    parser.add_argument("--start", help="settings to start from, as JSON (default: FrameRules())")
    args = parser.parse_args(argv)
    _items = natural_speech.build_set("tuning", natural_speech.TUNING_VOICES, args.quick)
    _items += extra_distractors(args.extra)
    _traces = traces(_items)
    with multiprocessing.get_context("fork").Pool(args.jobs) as pool:
        best = FrameRules(**json.loads(args.start)) if args.start else FrameRules()
        best_score, summary = score(pool, best)
        print(f"defaults: {best_score:.4f}", flush=True)
        for round_ in range(0 if args.show else args.rounds):
            for name, values in SPACE.items():
                for value in values:
                    candidate = dataclasses.replace(best, **{name: value})
                    if candidate == best:
                        continue
                    value_score, value_summary = score(pool, candidate)
                    if value_score > best_score + 1e-4:
                        best, best_score, summary = candidate, value_score, value_summary
                        print(f"round {round_}: {name} = {value}: {best_score:.4f}", flush=True)
        rng = np.random.default_rng(args.seed)
        names = list(SPACE)
        for trial in range(args.random):
            changes = {n: SPACE[n][rng.integers(len(SPACE[n]))] for n in rng.choice(names, 3, replace=False)}
            candidate = dataclasses.replace(best, **changes)
            value_score, value_summary = score(pool, candidate)
            if value_score > best_score + 1e-4:
                best, best_score, summary = candidate, value_score, value_summary
                print(f"trial {trial}: {changes}: {best_score:.4f}", flush=True)
    print(json.dumps(best.to_dict()))
    accuracy.print_report({"tuned": summary})
    return 0


if __name__ == "__main__":
    sys.exit(main())
