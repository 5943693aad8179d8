"""The option groups that every detecting subcommand takes, and their checks.

`add_detection_options` adds, in one place for `korvanel`, `split`, `trim`
and `scan`: --channel, --preset, the detector settings (--energy-threshold
or its decibel form --energy-threshold-db, --score-threshold, --f0-min,
--f0-max) and the segment shaping (--pad-start, --pad-end, --merge-gap,
--min-speech, --max-segment). `detection_preset` turns them into the Preset
to run, the explicit ones over the preset's, and `detection_channel` into
the channel choice (korvanel_tools.channels); a value the detector or the
shaping refuses is a usage error (exit status 2) naming the option. The figures in the help (the exact
preset's values) come from the settings themselves.
"""

from __future__ import annotations

import argparse
import dataclasses
from typing import Any

from korvanel_tools.channels import EACH, MIX, Chosen, checked_channel
from korvanel_tools.command.framework import UsageError
from korvanel_tools.refine.presets import DEFAULT_PRESET, PRESETS, Preset, get, resolve
from korvanel_tools.settings import SadConfig, dbfs_to_energy, energy_to_dbfs

_EXACT = SadConfig()
_DETECTOR_HELP = {
    "energy_threshold": (
        float,
        f"frame energy at or above which a frame is scored for pitch (exact: {_EXACT.energy_threshold:g}, "
        f"that is {energy_to_dbfs(_EXACT.energy_threshold):.2f} dBFS: see --energy-threshold-db)",
    ),
    "score_threshold": (
        float,
        f"harmonic score a frame must exceed to count as voiced (exact: {_EXACT.score_threshold:g})",
    ),
    "f0_min": (int, f"lowest fundamental candidate, whole Hz (exact: {_EXACT.f0_min})"),
    "f0_max": (
        int,
        "bound of the fundamental candidates, whole Hz: candidates run from --f0-min in steps of "
        f"{_EXACT.f0_step} Hz below it (exact: {_EXACT.f0_max}, so candidates "
        f"{_EXACT.f0_min} to {_EXACT.f0_max - _EXACT.f0_step} Hz)",
    ),
}
_SHAPING_HELP = {
    "pad_start": "seconds added before each segment (default 0)",
    "pad_end": "seconds added after each segment (default 0)",
    "merge_gap": "merge segments separated by pauses shorter than this many seconds (default 0)",
    "min_speech": "drop segments shorter than this many seconds (default 0), after merging",
    "max_segment": "cut segments longer than this many seconds at their quietest frames, "
    "padding included (default: no limit)",
}


def add_detection_options(parser: argparse.ArgumentParser) -> None:
    """Adds the channel, preset, detector-settings and shaping option groups."""
    channels = parser.add_argument_group("channels")
    channels.add_argument(
        "--channel",
        type=channel_choice,
        default=None,
        metavar="N|each|mix",
        help="mix (default: the channels mixed by their mean), N (channel N alone, numbered from 1) "
        "or each (every channel detected on its own); with a channel chosen, every report says "
        "each segment's channel",
    )
    shaping = parser.add_argument_group(
        "segment shaping (applied in the order merge, minimum, maximum, padding)"
    )
    for name, text in _SHAPING_HELP.items():
        shaping.add_argument(_option(name), dest=name, type=float, metavar="SECONDS", help=text)
    detector = parser.add_argument_group("detector settings (explicit ones override the preset's)")
    detector.add_argument(
        "--preset",
        choices=PRESETS,
        default=DEFAULT_PRESET,
        help="exact (default: the specified detector, do_sad's results), recommended "
        "(tuned on the accuracy benchmark: level-relative threshold, tone rejection, noise floor gate, "
        "corrected boundaries) or natural (tuned on natural speech: decided every 8 ms from voicing "
        "and energy continuity, causal)",
    )
    for name, (kind, text) in _DETECTOR_HELP.items():
        detector.add_argument(_option(name), dest=name, type=kind, metavar="VALUE", help=text)
        if name == "energy_threshold":
            detector.add_argument(
                "--energy-threshold-db",
                dest="energy_threshold_db",
                type=float,
                metavar="DBFS",
                help="--energy-threshold in dBFS: 0 dBFS is the frame energy of a full-scale sine "
                "(amplitude 32768 on the 16-bit scale), so VALUE = "
                f"{dbfs_to_energy(0.0):.6g} x 10^(DBFS/20) (exact: "
                f"{energy_to_dbfs(_EXACT.energy_threshold):.2f})",
            )


def detection_preset(args: argparse.Namespace) -> Preset:
    """The preset the options ask for, the explicit settings and shaping over
    its own; UsageError naming the option for a value that is refused."""
    base = get(args.preset)
    given: dict[str, Any] = {name: getattr(args, name) for name in _DETECTOR_HELP}
    in_decibels = getattr(args, "energy_threshold_db", None)
    if in_decibels is not None:
        if given["energy_threshold"] is not None:
            raise UsageError("--energy-threshold and --energy-threshold-db are one setting: give one")
        try:
            given["energy_threshold"] = dbfs_to_energy(in_decibels)
        except ValueError as error:
            raise UsageError(f"--energy-threshold-db: {error}") from None
    explicit_shaping = {
        name: getattr(args, name) for name in _SHAPING_HELP if getattr(args, name, None) is not None
    }
    try:
        shaping = dataclasses.replace(base.shaping, **explicit_shaping)
        return resolve(base, shaping=shaping, **given)
    except (ValueError, TypeError) as error:
        message = str(error)
        for name in (*_DETECTOR_HELP, *_SHAPING_HELP):
            message = message.replace(name, _option(name))
        raise UsageError(message) from None


def detection_channel(args: argparse.Namespace) -> Chosen:
    """The channel choice the options ask for: a number from 1, "each", or None (the mix)."""
    chosen: Chosen = args.channel
    return chosen


def channel_choice(text: str) -> Chosen:
    """An argparse type: a channel number from 1, "each" or "mix" (None)."""
    word = text.strip().lower()
    if word in (EACH, MIX):
        return checked_channel(word)
    try:
        return checked_channel(int(word))
    except ValueError:
        raise argparse.ArgumentTypeError(
            f"expected a channel number from 1, each or mix, got {text!r}"
        ) from None


def shaping_given(args: argparse.Namespace) -> bool:
    """Whether any shaping option was given."""
    return any(getattr(args, name, None) is not None for name in _SHAPING_HELP)


def positive_int(text: str) -> int:
    """An argparse type: a whole number of at least 1."""
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a whole number, got {text!r}") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1, got {value}")
    return value


def positive_seconds(text: str) -> float:
    """An argparse type: a finite number of seconds above 0."""
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a number of seconds, got {text!r}") from None
    if not 0.0 < value < float("inf"):
        raise argparse.ArgumentTypeError(f"must be a positive, finite number of seconds, got {text}")
    return value


def _option(name: str) -> str:
    return "--" + name.replace("_", "-")
