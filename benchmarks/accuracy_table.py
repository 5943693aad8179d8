"""Markdown tables from the JSON that benchmarks/accuracy.py --json writes.

    python benchmarks/accuracy_table.py FIGURES.json [--detectors NAME,...]

prints F1 per condition with the mean, utterances found, median start/end
errors per condition, distractor time called speech and speed, one column a
detector.
"""

from __future__ import annotations

import argparse
import json
import math
import sys
from collections.abc import Callable, Sequence
from pathlib import Path
from typing import Any


def table(
    title: str, rows: Sequence[str], names: Sequence[str], cell: Callable[[dict[str, Any], str], str]
) -> list[str]:
    lines = [f"**{title}**", "", "| | " + " | ".join(names) + " |", "|---" * (len(names) + 1) + "|"]
    lines += [f"| {row} | " + " | ".join(cell(summary, row) for summary in _order) + " |" for row in rows]
    return [*lines, ""]


_order: list[dict[str, Any]] = []


def _ms(value: float) -> str:
    return "–" if math.isnan(value) else f"{value:+.0f}"


def main(argv: Sequence[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("figures", type=Path)
    parser.add_argument("--detectors", help="comma-separated columns (default: all)")
    args = parser.parse_args(argv)
    summary: dict[str, dict[str, Any]] = json.loads(args.figures.read_text())
    names = args.detectors.split(",") if args.detectors else list(summary)
    _order[:] = [summary[n] for n in names]
    first = _order[0]
    conditions = list(first["conditions"])
    out = table("F1, 10 ms frames", [*conditions, "mean"], names, lambda s, c: (
        f"{s['mean_f1']:.3f}" if c == "mean" else f"{s['conditions'][c]['f1']:.3f}"))
    if first.get("utterances_found"):
        out += table("utterances found (half of their speech frames or more)", conditions, names,
                     lambda s, c: f"{s['utterances_found'].get(c, math.nan):.0%}")
        out += table("median start / end error, ms (detected - true)", conditions, names, lambda s, c: (
            _ms(s["condition_boundaries"][c]["start_ms"]["median"]) + " / "
            + _ms(s["condition_boundaries"][c]["end_ms"]["median"])))
    out += table("distractor time called speech", list(first["distractors"]), names,
                 lambda s, d: f"{s['distractors'][d]:.1%}")
    out += table("speed, x real time (one core, side by side)", ["x real time"], names,
                 lambda s, _: f"{s['x_real_time']:.0f}")
    print("\n".join(out))
    return 0


if __name__ == "__main__":
    sys.exit(main())
