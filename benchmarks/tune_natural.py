"""Chooses the settings of korvanel_tools.frame_decision on the tuning split of
benchmarks/natural_speech.py (the two tuning voices only).

The detector runs once per signal (its trace at the lowest score threshold
tried); each candidate setting is then scored from the cached traces with
accuracy.py's frame F1. A setting's objective is the mean F1 of the sixteen
conditions less a penalty for every distractor called speech beyond 2 %.

    python benchmarks/tune_natural.py [--quick] [--rounds N] [--seed S]
"""

from __future__ import annotations

import argparse
import dataclasses
import json
import sys
from collections.abc import Sequence

import numpy as np

import accuracy
import natural_speech
from korvanel_tools.detection import analyse
from korvanel_tools.frame_decision import FrameRules, decide, segments_of
from korvanel_tools.settings import SadConfig

LOWEST_SCORE = 0.05
ENERGY_THRESHOLD = 55.0

# Each setting's candidates; a round changes one setting at a time (coordinate search).
SPACE: dict[str, Sequence[float]] = {
    "score_threshold": (0.05, 0.08, 0.1, 0.13, 0.16, 0.2),
    "floor_seconds": (0.75, 1.0, 1.5, 2.0, 3.0),
    "seed_margin_db": (0.0, 1.5, 3.0, 4.5, 6.0),
    "music_margin_db": (8.0, 10.0, 12.0, 14.0, 16.0, 18.0),
    "music_share": (0.1, 0.2, 0.3, 0.5),
    "steady_share": (0.35, 0.5, 0.65),
    "vibrato_correlation": (-0.35, -0.45, -0.55),
    "vibrato_coverage": (0.5, 0.6, 0.75),
    "min_seeds": (2, 3, 4, 6, 8),
    "extend_margin_db": (1.0, 2.0, 3.0, 4.0, 6.0, 8.0),
    "speech_range_db": (30.0, 35.0, 40.0, 45.0, 50.0),
    "reference_seconds": (1.0, 2.0, 3.0),
    "noisy_db": (6.0, 10.0, 15.0, 20.0, 25.0),
    "onset_seconds": (0.1, 0.15, 0.2, 0.25, 0.3, 0.4),
    "coda_seconds": (0.1, 0.2, 0.3, 0.4, 0.5),
    "bridge_seconds": (0.1, 0.15, 0.25, 0.35, 0.5),
    "pad_seconds": (0.0, 0.01, 0.02, 0.04),
}


def traces(items: Sequence[natural_speech.Item]) -> dict[int, object]:
    config = SadConfig(score_threshold=LOWEST_SCORE, energy_threshold=ENERGY_THRESHOLD)
    return {id(item.samples): analyse(item.samples, 16000, item.samples.size, config=config) for item in items}


def score(items: Sequence[natural_speech.Item], cached: dict[int, object], rules: FrameRules) -> tuple[float, dict]:
    def detect(samples: np.ndarray) -> list[tuple[int, int]]:
        detection = cached[id(samples)]
        found = segments_of(decide(samples, detection.frames, rules), detection, rules)  # type: ignore[attr-defined]
        return [(s.detector_start, s.detector_end) for s in found]

    results = accuracy.evaluate(items, {"tuned": detect})
    summary = accuracy.summarise(items, results)["tuned"]
    penalty = sum(max(0.0, share - 0.02) for share in summary["distractors"].values())  # type: ignore[index]
    return summary["mean_f1"] - penalty, summary  # type: ignore[index,operator]


def main(argv: Sequence[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--show", action="store_true", help="only score the defaults, per condition")
    args = parser.parse_args(argv)
    items = natural_speech.build_set("tuning", natural_speech.TUNING_VOICES, args.quick)
    cached = traces(items)
    best = FrameRules()
    best_score, summary = score(items, cached, best)
    print(f"defaults: {best_score:.4f}", flush=True)
    if args.show:
        accuracy.print_report({"tuned": summary})
        return 0
    for round_ in range(args.rounds):
        for name, values in SPACE.items():
            for value in values:
                candidate = dataclasses.replace(best, **{name: value})
                if candidate == best:
                    continue
                value_score, _ = score(items, cached, candidate)
                if value_score > best_score + 1e-4:
                    best, best_score = candidate, value_score
                    print(f"round {round_}: {name} = {value}: {best_score:.4f}", flush=True)
    print(json.dumps(best.to_dict()))
    _, summary = score(items, cached, best)
    accuracy.print_report({"tuned": summary})
    return 0


if __name__ == "__main__":
    sys.exit(main())
