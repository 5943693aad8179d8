"""One file analysed without raising: its detection, or the reason it failed.

What the `korvanel` command runs for every input, in its own process or in
a worker process (`analyse_batch` is the worker pool's task): a bad file
costs its own outcome, worded by korvanel_tools.failures, never the batch.
"""

from __future__ import annotations

import dataclasses
from collections.abc import Callable

from korvanel_tools.audio import Int16Array, read_audio, to_detector_input
from korvanel_tools.channels import ChannelChoice
from korvanel_tools.detection import detect_file
from korvanel_tools.failures import failure_reason
from korvanel_tools.refine.presets import DEFAULT_PRESET, Preset, get
from korvanel_tools.results import Detection


class Outcome:
    """One input's result: a detection, or the reason it failed; pcm is the
    detector's input, kept for plotting."""

    __slots__ = ("detection", "error", "path", "pcm")

    def __init__(
        self,
        path: str,
        detection: Detection | None = None,
        error: str | None = None,
        pcm: Int16Array | None = None,
    ) -> None:
        self.path, self.detection, self.error, self.pcm = path, detection, error, pcm


def analyse_file(
    path: str,
    keep_pcm: bool = False,
    preset: Preset | None = None,
    progress: Callable[[int, int | None], None] | None = None,
    channel: ChannelChoice = None,
) -> Outcome:
    """Reads and analyses one file as the preset says (default exact), on
    channel (see korvanel_tools.channels; default the mix); never raises for
    a bad file. keep_pcm keeps the detector's input (the mix) and frame trace
    for the plot; progress is told the frames read so far and the total after
    each block."""
    preset = preset or get(DEFAULT_PRESET)
    try:
        pcm = None
        if keep_pcm and channel is None:  # the plot draws the detector's input: read it whole
            audio = read_audio(path)
            pcm = to_detector_input(audio)
            detection = preset.analyse(pcm, audio.sample_rate, audio.frames)
        else:
            detection = detect_file(path, preset=preset, progress=progress, channel=channel)
    except Exception as error:  # one odd file must not end a batch
        return Outcome(path, error=failure_reason(error))
    return Outcome(path, detection=detection, pcm=pcm)


def analyse_batch(
    paths: list[str], preset: Preset | None = None, channel: ChannelChoice = None
) -> list[Outcome]:
    """analyse_file on each path as a worker process runs it: the answers
    hold what the reports use, without the per-frame trace, which is far bigger."""
    outcomes = []
    for path in paths:
        outcome = analyse_file(path, preset=preset, channel=channel)
        if outcome.detection is not None and outcome.detection.frames is not None:
            outcome = Outcome(path, dataclasses.replace(outcome.detection, frames=None))
        outcomes.append(outcome)
    return outcomes
