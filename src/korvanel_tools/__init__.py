"""Tools around the korvanel speech detector: audio files, every segment, the command.

    >>> import korvanel_tools
    >>> result = korvanel_tools.detect_file("examples/speech.wav")
    >>> [(s.start_seconds, s.end_seconds) for s in result.segments]

`detect` takes an array and its sample rate, `detect_file` a path; both return
a `Detection`. `Stream` gives the same segments from live audio as it
arrives; `SadConfig` holds the detector settings. The command `korvanel`
(or ``python -m korvanel_tools``) does the same for many files at once;
`scan` (``korvanel scan``) a whole corpus into a Parquet dataset, on local
processes or a Dask cluster.
"""

from importlib.metadata import PackageNotFoundError, version
from typing import TYPE_CHECKING

from korvanel_tools.audio import Audio, AudioError, MissingExtraError, read_audio, to_detector_input
from korvanel_tools.detection import Detection, FrameTrace, Segment, detect, detect_audio, detect_file
from korvanel_tools.settings import SadConfig
from korvanel_tools.stream import Stream

if TYPE_CHECKING:
    from korvanel_tools.corpus.scanner import scan

try:
    __version__ = version("korvanel")
except PackageNotFoundError:  # imported from a source tree that is not installed
    __version__ = "unknown"

__all__ = [
    "Audio",
    "AudioError",
    "Detection",
    "FrameTrace",
    "MissingExtraError",
    "SadConfig",
    "Segment",
    "Stream",
    "__version__",
    "detect",
    "detect_audio",
    "detect_file",
    "read_audio",
    "scan",
    "to_detector_input",
]


def __getattr__(name: str) -> object:
    # scan needs Dask and pyarrow (the cluster extra): imported on first use only.
    if name == "scan":
        from korvanel_tools.corpus.scanner import scan

        return scan
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
