"""What the Python tests share: where things are, the detector's rate, and FIFO writers."""

from __future__ import annotations

import contextlib
import os
import sys
import threading
from collections.abc import Iterator
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
EXAMPLE = ROOT / "examples" / "speech.wav"
COMMAND = Path(sys.executable).parent / "korvanel"
RATE = 16000


@contextlib.contextmanager
def fifo_writer(path: Path, data: bytes, chunk: int | None = None) -> Iterator[Path]:
    """A FIFO at path that a thread fills with data (chunk bytes a write, or all
    at once) once a reader opens it; waits for the writer on leaving."""
    os.mkfifo(path)

    def write() -> None:
        with open(path, "wb") as file:
            step = chunk or max(len(data), 1)
            for start in range(0, len(data), step):
                file.write(data[start : start + step])

    writer = threading.Thread(target=write, daemon=True)
    writer.start()
    try:
        yield path
    finally:
        writer.join(60)
