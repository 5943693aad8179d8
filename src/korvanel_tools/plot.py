"""A picture of one detection: waveform, shaded segments and pitch track."""

from __future__ import annotations

import os

import numpy as np

from korvanel_tools.atomic import atomic_path
from korvanel_tools.audio import DETECTOR_RATE, Int16Array, MissingExtraError
from korvanel_tools.detection import Detection

FIGURE_SIZE = (10.0, 5.0)  # inches
DPI = 100


def plot_detection(pcm: Int16Array, detection: Detection, target: str | os.PathLike[str], title: str) -> None:
    """Draws the detector's 16 kHz input with its segments and the pitch of
    the voiced frames into a PNG file (FIGURE_SIZE at DPI), written atomically."""
    try:
        # A bare Figure renders with Agg and leaves pyplot's global state alone.
        from matplotlib.figure import Figure
    except ImportError:
        raise MissingExtraError("--plot", "matplotlib", "plot") from None

    figure = Figure(figsize=FIGURE_SIZE, dpi=DPI, layout="constrained")
    wave_axes, pitch_axes = figure.subplots(2, 1, sharex=True, height_ratios=(3, 2))
    times = np.arange(pcm.size) / DETECTOR_RATE
    wave_axes.plot(times, pcm / 32768.0, color="#3b5b92", linewidth=0.5)
    wave_axes.set_ylim(-1.0, 1.0)
    wave_axes.set_ylabel("amplitude")
    wave_axes.set_title(title, loc="left", fontsize="medium")

    frames = detection.frames
    voiced = frames.voiced
    pitch_axes.plot(frames.centre_seconds[voiced], frames.f0[voiced], ".", color="#c0392b", markersize=3)
    pitch_axes.set_ylim(0, 600)
    pitch_axes.set_ylabel("pitch (Hz)")
    pitch_axes.set_xlabel("time (s)")
    pitch_axes.set_xlim(0.0, max(pcm.size / DETECTOR_RATE, 1e-3))

    for axes in (wave_axes, pitch_axes):
        axes.grid(True, alpha=0.3)
        for segment in detection.segments:
            axes.axvspan(segment.start_seconds, segment.end_seconds, color="#f1c40f", alpha=0.3, linewidth=0)

    with atomic_path(target) as temporary:
        figure.savefig(temporary, format="png")
