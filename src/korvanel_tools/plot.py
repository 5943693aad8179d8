"""A picture of one detection: waveform, shaded segments and pitch track."""

from __future__ import annotations

import os
from pathlib import Path
from typing import TYPE_CHECKING

import numpy as np

from korvanel_tools.atomic import atomic_path
from korvanel_tools.audio import Int16Array, MissingExtraError
from korvanel_tools.results import DETECTOR_RATE, Detection

if TYPE_CHECKING:
    from matplotlib.axes import Axes

FIGURE_SIZE = (10.0, 5.0)  # inches
DPI = 100
_WAVE_COLOUR = "#3b5b92"
_ENVELOPE_COLUMNS = 4000  # longer signals are drawn as a min/max envelope


def picture_format(target: str | os.PathLike[str]) -> str:
    """The picture format that target's suffix names (png without a suffix),
    one of matplotlib's; ValueError for any other suffix. Needs matplotlib."""
    from matplotlib.backend_bases import FigureCanvasBase

    known = FigureCanvasBase.get_supported_filetypes()
    suffix = Path(target).suffix.lower().lstrip(".")
    if not suffix:
        return "png"
    if suffix not in known:
        names = ", ".join(f".{name}" for name in sorted(known))
        raise ValueError(f"unknown picture format .{suffix} (known: {names})")
    return suffix


def plot_detection(pcm: Int16Array, detection: Detection, target: str | os.PathLike[str], title: str) -> None:
    """Draws the detector's 16 kHz input with its segments and the pitch of
    the voiced frames into a picture file (FIGURE_SIZE at DPI) in the format
    its suffix names (see picture_format), written atomically.
    The detection must hold its frame trace (keep_frames=True)."""
    if detection.frames is None:
        raise ValueError("the detection holds no frame trace; detect with keep_frames=True")
    try:
        # A bare Figure renders with Agg and leaves pyplot's global state alone.
        from matplotlib.figure import Figure
    except ImportError:
        raise MissingExtraError("--plot", "matplotlib", "plot") from None

    figure = Figure(figsize=FIGURE_SIZE, dpi=DPI, layout="constrained")
    wave_axes, pitch_axes = figure.subplots(2, 1, sharex=True, height_ratios=(3, 2))
    _draw_waveform(wave_axes, pcm)
    wave_axes.set_ylim(-1.0, 1.0)
    wave_axes.set_ylabel("amplitude")
    wave_axes.set_title(title, loc="left", fontsize="medium")

    frames = detection.frames
    voiced = frames.voiced
    pitch_axes.plot(
        frames.centre_seconds[voiced],
        frames.f0[voiced],
        ".",
        color="#c0392b",
        markersize=3,
        label="voiced frame",
    )
    pitch_axes.set_ylim(0, 600)
    pitch_axes.set_ylabel("pitch (Hz)")
    pitch_axes.set_xlabel("time (s)")
    pitch_axes.set_xlim(0.0, max(pcm.size / DETECTOR_RATE, 1e-3))

    for axes in (wave_axes, pitch_axes):
        axes.grid(True, alpha=0.3)
        for index, segment in enumerate(detection.segments):
            label = "speech segment" if index == 0 else None
            axes.axvspan(
                segment.start_seconds,
                segment.end_seconds,
                color="#f1c40f",
                alpha=0.3,
                linewidth=0,
                zorder=0,  # behind the waveform, which keeps its colour
                label=label,
            )
    if voiced.any() or detection.segments:  # a legend without entries only warns
        pitch_axes.legend(loc="upper right", fontsize="small")

    with atomic_path(target) as temporary:
        figure.savefig(temporary, format=picture_format(target))


def _draw_waveform(axes: Axes, pcm: Int16Array) -> None:
    """The samples as a line, or for long signals as the band between each
    column's lowest and highest sample, which looks the same and draws fast."""
    scaled = pcm / 32768.0
    if pcm.size <= 2 * _ENVELOPE_COLUMNS:
        axes.plot(np.arange(pcm.size) / DETECTOR_RATE, scaled, color=_WAVE_COLOUR, linewidth=0.5)
        return
    edges = np.linspace(0, pcm.size, _ENVELOPE_COLUMNS + 1).astype(np.int64)
    lows = np.minimum.reduceat(scaled, edges[:-1])
    highs = np.maximum.reduceat(scaled, edges[:-1])
    axes.fill_between(edges[:-1] / DETECTOR_RATE, lows, highs, color=_WAVE_COLOUR, linewidth=0.5, step="post")
