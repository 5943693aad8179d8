"""Trains the network of korvanel_tools.refine.speech_model on the tuning split
of benchmarks/natural_speech.py (the two tuning voices only; never the
held-out split or voice) and writes its weights as the module
src/korvanel_tools/refine/speech_weights.py.

Each 8 ms cell of every tuning signal (the sixteen conditions, the
distractors and `--extra` more renderings of each, as tune_natural.py scores
them) is one example: its features as frame_decision.cell_features gives
them (the rules' stages with the default FrameRules), its label whether its
centre lies in the truth; besides, each tuning layout once more under white
and once more under pink noise at each SNR of `--noise` (-8, -5 and -2 dB),
from noise seeds of their own; each layout once more over music at each
level of `--music` (-16, -12, -8 and -4 dB against the speech), a piece of
its own every time, of `--music-kind`: the split's band (`band`, the
default), natural_speech.varied_music (`varied`: other instruments, keys,
tempi and drums) or the two in turn (`both`); and each layout once more
under babble at each SNR of `--babble` (0, +5 and +10 dB): `--talkers` (24)
readings of the tuning sentences by the tuning voices at once, each in its
own order from its own offset, truth the layout's speech alone, a cell
without speech weighing `--babble-weight` (0.15) in the loss (at 1 the
network learns to miss much of the speech under babble at 0 dB). Seeds are
left out: they are speech whatever the network says. One hidden layer of
rectifiers, trained with Adam on the log-loss with weight decay `--l2` from
a fixed seed (1, chosen on the tuning split among 1-3), single-threaded:
the same weights on every run on one machine. `--voices ljspeech` trains on
one tuning voice alone, to score the network on the other one as on a
voice it never heard (`accuracy.py --natural tuning --voice ljspeech --voice
john --only-voice john`).

    python benchmarks/train_natural.py [--hidden N] [--epochs N] [--seed N] [--l2 W] [--noise=DB,...]
                                       [--music=DB,...] [--music-kind KIND] [--babble=DB,...]
                                       [--talkers N] [--babble-weight W] [--voices V,...] [--quick] [--out PATH]

then run benchmarks/accuracy.py --natural heldout for its figures.
"""

from __future__ import annotations

import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")  # a fixed order of sums in the matrix products
os.environ.setdefault("OMP_NUM_THREADS", "1")

import argparse  # noqa: E402
import subprocess  # noqa: E402
import sys  # noqa: E402
import textwrap  # noqa: E402
import time  # noqa: E402
from collections.abc import Sequence  # noqa: E402
from pathlib import Path  # noqa: E402

import numpy as np  # noqa: E402
import numpy.typing as npt  # noqa: E402

import natural_speech  # noqa: E402
import tune_natural  # noqa: E402
from korvanel_tools.refine import frame_decision as fd  # noqa: E402

FloatArray = npt.NDArray[np.float64]
WEIGHTS = natural_speech.ROOT / "src" / "korvanel_tools" / "refine" / "speech_weights.py"
BATCH = 512
LEARNING_RATE = 3e-3
L2 = 1e-4


def noise_mixes(lays: Sequence[natural_speech.Layout], snrs: Sequence[float]) -> list[natural_speech.Item]:
    """Each layout once more under white and once more under pink noise at
    each of `snrs` (dB), from noise seeds of their own (neither split's
    conditions'): more of the low-SNR cells, where the network has most to add."""
    items: list[natural_speech.Item] = []
    for lay in lays:
        for k, kind in enumerate(("white", "pink")):
            for s, snr in enumerate(snrs):
                rng = np.random.default_rng([natural_speech.SEEDS["tuning"], 55, lay.v, lay.g, k, s])
                noise = rng.standard_normal(lay.speech.size)
                if kind == "pink":
                    noise = natural_speech.pink_noise(lay.speech.size, rng)
                mixed = natural_speech.under(lay.speech, lay.truth, noise, -snr)
                items.append(mix_item(lay, f"{kind} {snr:+g} dB", mixed))
    return items


def mix_item(lay: natural_speech.Layout, condition: str, mixed: FloatArray) -> natural_speech.Item:
    """A training mix of the layout in this condition, scored against the layout's own truth."""
    name = f"{lay.voice}-{lay.g} {condition} (training)"
    return natural_speech.Item(name, condition, natural_speech.to_int16(mixed), lay.truth, (), lay.utterances)


def crowd(count: int, talkers: int, rng: np.random.Generator) -> FloatArray:
    """`talkers` voices at once, the tuning voices in turn, each reading every
    tuning sentence in its own order without pauses from its own offset,
    each sentence at the speech level: background chatter."""
    texts = natural_speech.SENTENCES["tuning"]
    total = np.zeros(count)
    for talker in range(talkers):
        voice = natural_speech.TUNING_VOICES[talker % len(natural_speech.TUNING_VOICES)]
        parts = []
        for i in rng.permutation(len(texts)):
            speech = natural_speech.render(voice, texts[i])
            own = natural_speech.utterance_truth(speech)
            parts.append(
                speech * 10 ** ((natural_speech.SPEECH_DBFS - natural_speech.rms_db_over(speech, own)) / 20)
            )
        stream = np.concatenate(parts)
        stream = np.roll(stream, int(rng.integers(stream.size)))
        total += np.resize(stream, count)
    return total


MUSIC_KINDS = ("varied", "band", "both")


def music_mixes(
    lays: Sequence[natural_speech.Layout], levels: Sequence[float], kind: str = "varied"
) -> list[natural_speech.Item]:
    """Each layout once more over music at each of `levels` (dB against the
    speech), a piece of its own every time: natural_speech.varied_music
    (other instruments, keys and tempi than the split's music condition, so
    that the network learns speech over music rather than over that one
    band), the split's own band (`music`, seeds of its own) or the two in turn."""
    items: list[natural_speech.Item] = []
    for lay in lays:
        for s, level in enumerate(levels):
            rng = np.random.default_rng([natural_speech.SEEDS["tuning"], 57, lay.v, lay.g, s])
            seconds = lay.speech.size / natural_speech.RATE
            varied = kind == "varied" or (kind == "both" and (lay.g + s) % 2 == 0)
            band = natural_speech.varied_music(seconds, rng) if varied else natural_speech.music(seconds, rng)
            mixed = natural_speech.under(lay.speech, lay.truth, band, level)
            items.append(mix_item(lay, f"music {level:+g} dB", mixed))
    return items


def babble_mixes(
    lays: Sequence[natural_speech.Layout], snrs: Sequence[float], talkers: int
) -> list[natural_speech.Item]:
    """Each layout once more under the chatter of `talkers` other readings of
    the tuning sentences at each of `snrs` (dB over the chatter), from seeds
    of their own; the truth is the layout's speech alone."""
    items: list[natural_speech.Item] = []
    for lay in lays:
        for s, snr in enumerate(snrs):
            rng = np.random.default_rng([natural_speech.SEEDS["tuning"], 56, lay.v, lay.g, s])
            mixed = natural_speech.under(lay.speech, lay.truth, crowd(lay.speech.size, talkers, rng), -snr)
            items.append(mix_item(lay, f"babble {snr:+g} dB", mixed))
    return items


def examples(
    quick: bool,
    extra: int,
    snrs: Sequence[float] = (),
    babble: Sequence[float] = (),
    music: Sequence[float] = (),
    talkers: int = 8,
    babble_weight: float = 1.0,
    music_kind: str = "varied",
    voices: Sequence[str] = natural_speech.TUNING_VOICES,
) -> tuple[FloatArray, FloatArray, FloatArray]:
    """Features, labels and weights in the loss of every cell of the tuning
    split (and of its noise mixes at `snrs` and babble mixes at `babble`, whose
    cells without speech weigh `babble_weight`) that is scored and no seed."""
    items = natural_speech.build_set("tuning", voices, quick)
    mixed = snrs or babble or music
    lays = natural_speech.layouts("tuning", voices, quick) if mixed else []
    if snrs:
        items += noise_mixes(lays, snrs)
    if music:
        items += music_mixes(lays, music, music_kind)
    if babble:
        items += babble_mixes(lays, babble, talkers)
    items += tune_natural.extra_distractors(extra)
    rules = fd.FrameRules()
    rows, labels, weights = [], [], []
    for item, detection in zip(items, tune_natural.traces(items), strict=True):
        assert detection.frames is not None
        trace = fd.rule_trace(item.samples, detection.frames, rules)
        centres = np.arange(trace.seed.size) * fd.CELL + fd.CELL // 2
        truth = inside(centres, item.truth)
        scored = inside(centres, item.scored) if item.scored else np.ones(centres.size, dtype=np.bool_)
        kept = scored & ~trace.seed
        rows.append(fd.cell_features(item.samples, detection.frames, trace, rules)[kept])
        labels.append(truth[kept])
        weight = np.ones(int(kept.sum()))
        if item.condition.startswith("babble"):
            weight[~truth[kept]] = babble_weight
        weights.append(weight)
    return np.concatenate(rows), np.concatenate(labels).astype(np.float64), np.concatenate(weights)


def inside(points: npt.NDArray[np.int64], intervals: Sequence[tuple[int, int]]) -> npt.NDArray[np.bool_]:
    out = np.zeros(points.size, dtype=np.bool_)
    for start, end in intervals:
        out |= (points >= start) & (points < end)
    return out


def train(
    x: FloatArray,
    y: FloatArray,
    hidden: int,
    epochs: int,
    seed: int,
    weight: FloatArray | None = None,
    l2: float = L2,
) -> dict[str, FloatArray]:
    """Adam on the mean log-loss, each cell's term times its `weight` (1 when
    not given), and a little weight decay; mini-batches in a seeded order."""
    rng = np.random.default_rng(seed)
    mean, scale = x.mean(axis=0), x.std(axis=0) + 1e-6
    z = (x - mean) / scale
    w = np.ones(y.size) if weight is None else weight
    inputs = x.shape[1]
    params = [
        rng.normal(0, 1 / np.sqrt(inputs), (inputs, hidden)),
        np.zeros(hidden),
        rng.normal(0, 1 / np.sqrt(hidden), hidden),
        np.zeros(1),
    ]
    first = [np.zeros_like(p) for p in params]
    second = [np.zeros_like(p) for p in params]
    step = 0
    for _ in range(epochs):
        order = rng.permutation(z.shape[0])
        for begin in range(0, z.shape[0], BATCH):
            batch = order[begin : begin + BATCH]
            xb, yb, wb = z[batch], y[batch], w[batch]
            h = np.maximum(xb @ params[0] + params[1], 0.0)
            p = 1.0 / (1.0 + np.exp(-(h @ params[2] + params[3])))
            d = wb * (p - yb) / batch.size
            dh = np.outer(d, params[2]) * (h > 0)
            grads = [xb.T @ dh + l2 * params[0], dh.sum(axis=0), h.T @ d + l2 * params[2], np.array([d.sum()])]
            step += 1
            for k, g in enumerate(grads):
                first[k] = 0.9 * first[k] + 0.1 * g
                second[k] = 0.999 * second[k] + 0.001 * g * g
                corrected = first[k] / (1 - 0.9**step)
                params[k] = params[k] - LEARNING_RATE * corrected / (
                    np.sqrt(second[k] / (1 - 0.999**step)) + 1e-8
                )
    return {"mean": mean, "scale": scale, "hidden": params[0], "hidden_bias": params[1],
            "output": params[2], "output_bias": params[3]}  # fmt: skip


def module_text(weights: dict[str, FloatArray], command: str) -> str:
    def numbers(values: FloatArray) -> str:
        return "(" + ", ".join(repr(float(v)) for v in values) + ",)"

    rows = ", ".join(numbers(row) for row in weights["hidden"])
    made = "\n".join(textwrap.wrap(f"({command}); do not edit: train again.", 100, break_on_hyphens=False))
    return f'''"""The weights of speech_model's network, written by benchmarks/train_natural.py
{made}"""

MEAN: tuple[float, ...] = {numbers(weights["mean"])}
"""Each feature's mean over the training cells, taken off before the network reads it."""
SCALE: tuple[float, ...] = {numbers(weights["scale"])}
"""Each feature's spread over the training cells, which it is divided by."""
HIDDEN: tuple[tuple[float, ...], ...] = ({rows},)
"""One row a feature, one column a hidden unit."""
HIDDEN_BIAS: tuple[float, ...] = {numbers(weights["hidden_bias"])}
OUTPUT: tuple[float, ...] = {numbers(weights["output"])}
"""Each hidden unit's weight in the log-odds of speech."""
OUTPUT_BIAS: float = {float(weights["output_bias"][0])!r}
'''


def main(argv: Sequence[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--hidden", type=int, default=24, help="hidden units")
    parser.add_argument("--epochs", type=int, default=12)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--l2", type=float, default=L2, help="weight decay of the hidden and output weights")
    parser.add_argument("--extra", type=int, default=4, help="more renderings of each distractor")
    parser.add_argument(
        "--noise",
        default="-8,-5,-2",
        help="SNRs (dB, comma-separated; '' for none) of more white and pink mixes of each layout",
    )
    parser.add_argument(
        "--babble",
        default="0,5,10",
        help="SNRs (dB over the chatter, comma-separated; '' for none) of more babble mixes of each layout",
    )
    parser.add_argument(
        "--music",
        default="-16,-12,-8,-4",
        help="levels (dB against the speech, comma-separated; '' for none) of more mixes over varied music",
    )
    parser.add_argument("--music-kind", choices=MUSIC_KINDS, default="band", help="the music of those mixes")
    parser.add_argument("--talkers", type=int, default=24, help="voices at once in the babble mixes")
    parser.add_argument(
        "--babble-weight",
        type=float,
        default=0.15,
        help="weight in the loss of a babble mix's cell without speech",
    )
    parser.add_argument(
        "--voices",
        default=",".join(natural_speech.TUNING_VOICES),
        help="tuning voices to train on (one alone: a network to score on the other, an unheard voice)",
    )
    parser.add_argument("--quick", action="store_true", help="one layout a voice (a trial, not for shipping)")
    parser.add_argument("--out", type=Path, default=WEIGHTS)
    args = parser.parse_args(argv)
    began = time.perf_counter()
    snrs = [float(v) for v in args.noise.split(",") if v]
    babble = [float(v) for v in args.babble.split(",") if v]
    music = [float(v) for v in args.music.split(",") if v]
    x, y, w = examples(
        args.quick, args.extra, snrs, babble, music, args.talkers, args.babble_weight, args.music_kind, args.voices.split(",")
    )
    print(f"{x.shape[0]} cells, {x.shape[1]} features, {y.mean():.1%} speech ({time.perf_counter() - began:.0f} s)")
    weights = train(x, y, args.hidden, args.epochs, args.seed, w, args.l2)
    command = f"--hidden {args.hidden} --epochs {args.epochs} --seed {args.seed} --extra {args.extra}"
    if args.l2 != L2:
        command += f" --l2 {args.l2:g}"
    if args.noise:
        command += f" --noise={args.noise}"
    if args.music:
        command += f" --music={args.music} --music-kind {args.music_kind}"
    if args.babble:
        command += f" --babble={args.babble} --talkers {args.talkers} --babble-weight {args.babble_weight:g}"
    if args.voices != ",".join(natural_speech.TUNING_VOICES):
        command += f" --voices {args.voices}"
    args.out.write_text(module_text(weights, command + (" --quick" if args.quick else "")))
    subprocess.run([sys.executable, "-m", "ruff", "format", "--quiet", str(args.out)], check=False)
    z = (x - weights["mean"]) / weights["scale"]
    h = np.maximum(z @ weights["hidden"] + weights["hidden_bias"], 0.0)
    right = ((h @ weights["output"] + weights["output_bias"][0]) > 0) == (y > 0.5)
    print(f"trained in {time.perf_counter() - began:.0f} s; cells right on the training set: {right.mean():.2%}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
