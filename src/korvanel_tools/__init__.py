"""Tools around the korvanel speech detector: audio files, every segment, the command.

    >>> import korvanel_tools
    >>> result = korvanel_tools.detect_file("examples/speech.wav")
    >>> [(s.start_seconds, s.end_seconds) for s in result.segments]

`detect` takes an array and its sample rate, `detect_file` a path; both return
a `Detection`. `Stream` gives the same segments from live audio as it
arrives; `SadConfig` holds the detector settings, and `PRESETS` names the
ways of running it (`exact`, the specified detector, is the default;
`preset=` picks another). `channel=` picks one channel of a recording or
"each" (every channel on its own; `ChannelStreams` for live audio). The command `korvanel`
(or ``python -m korvanel_tools``) does the same for many files at once;
`scan` (``korvanel scan``) a whole corpus into a Parquet dataset, on local
processes or a Dask cluster; `join_speech` and `speech_pieces` give the
speech of an array, `speech_parts` of a file, and `trim_file` and
`split_file` write it as ``korvanel trim`` and ``korvanel split`` do.

The package in layers, each importing only those below it:

    results         Segment, FrameTrace, Detection, the time axes (the ground floor)
    audio, settings reading and converting audio; the detector settings
    detector        the raw detection over the native module
    refine/         level, tone rejection, noise floor, shaping, presets
    channels        the channel choice (mix, one channel, each)
    stream, detection  the entry points that take a preset: Stream, detect, detect_file
    channel_streams    ChannelStreams, a Stream per channel
    speech_audio, file_analysis, batching, pool   speech-only audio; files without raising; tasks
    reports/        every report writer
    corpus/         the corpus scan as a library
    command/        the `korvanel` command and its subcommands

The names below are imported on first use, so that importing the package (as
the command does before it knows what it will need) does not load numpy; scan
needs Dask and pyarrow (the cluster extra) and raises MissingExtraError
without them.
"""

from __future__ import annotations

from korvanel_tools._version import __version__

TYPE_CHECKING = False  # typing itself is not imported: it costs the command's start-up
if TYPE_CHECKING:
    from korvanel_tools.audio import Audio, AudioError, MissingExtraError, read_audio, to_detector_input
    from korvanel_tools.channel_streams import ChannelStreams
    from korvanel_tools.corpus import scan
    from korvanel_tools.detection import detect, detect_audio, detect_file
    from korvanel_tools.refine.presets import PRESETS, Preset
    from korvanel_tools.refine.shaping import Shaping
    from korvanel_tools.results import Detection, FrameTrace, Segment
    from korvanel_tools.settings import SadConfig
    from korvanel_tools.speech_audio import join_speech, speech_parts, speech_pieces, split_file, trim_file
    from korvanel_tools.stream import Stream, feed_streams

_HOMES = {
    "Audio": "korvanel_tools.audio",
    "AudioError": "korvanel_tools.audio",
    "MissingExtraError": "korvanel_tools.audio",
    "read_audio": "korvanel_tools.audio",
    "to_detector_input": "korvanel_tools.audio",
    "Detection": "korvanel_tools.results",
    "FrameTrace": "korvanel_tools.results",
    "Segment": "korvanel_tools.results",
    "detect": "korvanel_tools.detection",
    "detect_audio": "korvanel_tools.detection",
    "detect_file": "korvanel_tools.detection",
    "PRESETS": "korvanel_tools.refine.presets",
    "Preset": "korvanel_tools.refine.presets",
    "Shaping": "korvanel_tools.refine.shaping",
    "SadConfig": "korvanel_tools.settings",
    "join_speech": "korvanel_tools.speech_audio",
    "speech_pieces": "korvanel_tools.speech_audio",
    "speech_parts": "korvanel_tools.speech_audio",
    "split_file": "korvanel_tools.speech_audio",
    "trim_file": "korvanel_tools.speech_audio",
    "Stream": "korvanel_tools.stream",
    "ChannelStreams": "korvanel_tools.channel_streams",
    "feed_streams": "korvanel_tools.stream",
    "scan": "korvanel_tools.corpus",
}

__all__ = [
    "PRESETS",
    "Audio",
    "AudioError",
    "ChannelStreams",
    "Detection",
    "FrameTrace",
    "MissingExtraError",
    "Preset",
    "SadConfig",
    "Segment",
    "Shaping",
    "Stream",
    "__version__",
    "detect",
    "detect_audio",
    "detect_file",
    "feed_streams",
    "join_speech",
    "read_audio",
    "scan",
    "speech_parts",
    "speech_pieces",
    "split_file",
    "to_detector_input",
    "trim_file",
]


def __getattr__(name: str) -> object:
    import importlib
    import importlib.util

    home = _HOMES.get(name)
    if home is not None:
        value = getattr(importlib.import_module(home), name)
    elif not name.startswith("_") and importlib.util.find_spec(f"{__name__}.{name}") is not None:
        value = importlib.import_module(f"{__name__}.{name}")  # a submodule, as korvanel_tools.refine
    else:
        raise AttributeError(f"module 'korvanel_tools' has no attribute {name!r}")
    globals()[name] = value  # later lookups skip this function
    return value


def __dir__() -> list[str]:
    return sorted(set(globals()) | set(_HOMES))
