"""`korvanel scan`: the command over `korvanel_tools.corpus.scan`."""

from __future__ import annotations

import argparse
import signal
import sys
import time
from collections.abc import Sequence
from dataclasses import dataclass, field
from types import FrameType
from typing import TYPE_CHECKING

from korvanel_tools.cli import EXIT_FAILED, EXIT_INTERRUPTED, EXIT_OK, PROG

if TYPE_CHECKING:
    from korvanel_tools.corpus.engine import ScanProgress

NAME = f"{PROG} scan"
EXIT_TERMINATED = 143  # 128 + SIGTERM, as shells report it
_REDRAW_SECONDS = 0.1


class _Terminated(BaseException):
    """SIGTERM, turned into an exception so that the run commits what is done."""


def main(argv: Sequence[str]) -> int:
    args = _parser().parse_args(list(argv))
    missing = _missing_modules()
    if missing:
        _report(f'needs {" and ".join(missing)}: pip install "korvanel[cluster]"')
        return EXIT_FAILED
    from korvanel_tools.corpus.engine import remote_client
    from korvanel_tools.corpus.scanner import DatasetError, EngineError, scan

    progress = _TerminalProgress(enabled=sys.stderr.isatty())
    previous = signal.signal(signal.SIGTERM, _raise_terminated)
    try:
        if args.scheduler is None and args.scheduler_file is None:
            result = scan(
                args.inputs,
                args.out,
                workers=args.workers,
                task_seconds=args.task_seconds,
                retry_failed=args.retry_failed,
                progress=progress,
            )
        else:
            with remote_client(args.scheduler, args.scheduler_file) as client:
                result = scan(
                    args.inputs,
                    args.out,
                    client,
                    task_seconds=args.task_seconds,
                    retry_failed=args.retry_failed,
                    progress=progress,
                )
    except (KeyboardInterrupt, _Terminated) as stop:
        progress.clear()
        _report(f"interrupted; what was done is in {args.out}, run the same command again to go on")
        return EXIT_INTERRUPTED if isinstance(stop, KeyboardInterrupt) else EXIT_TERMINATED
    except (DatasetError, EngineError, OSError) as error:
        progress.clear()
        _report(str(error))
        return EXIT_FAILED
    finally:
        signal.signal(signal.SIGTERM, previous)
    progress.clear()
    for message in result.input_errors:
        _report(message)
    print(
        f"{NAME}: {result.files} files in {result.out} ({result.analysed} analysed now, "
        f"{result.up_to_date} up to date), {result.failed} failed; "
        f"{result.audio_seconds / 3600:.2f} h of audio in {result.elapsed_seconds:.1f} s, "
        f"{result.x_real_time:.0f}x real time",
        flush=True,
    )
    return EXIT_FAILED if result.failed or result.input_errors else EXIT_OK


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog=NAME,
        description="Analyse every audio file under PATHs into a Parquet dataset: OUT/files (one row per "
        "file) and OUT/segments (one row per speech segment). Run again with the same --out to resume: only "
        "files not yet analysed, or changed since, are analysed.",
        epilog="Exit status: 0 all files analysed, 1 some file failed, 2 usage error, 130 interrupted, "
        "143 terminated.",
    )
    parser.add_argument("inputs", nargs="+", metavar="PATH", help="audio files, folders or glob patterns")
    parser.add_argument("--out", required=True, metavar="DIR", help="the dataset folder (created if needed)")
    cluster = parser.add_mutually_exclusive_group()
    cluster.add_argument(
        "--scheduler", metavar="tcp://HOST:PORT", help="run on this Dask scheduler's cluster"
    )
    cluster.add_argument("--scheduler-file", metavar="FILE", help="run on the Dask cluster this file names")
    cluster.add_argument(
        "--workers",
        type=_positive_int,
        metavar="N",
        help="worker processes of the local cluster (default: one per core)",
    )
    parser.add_argument(
        "--task-seconds",
        type=_positive_float,
        default=600.0,
        metavar="S",
        help="seconds of audio per task (default 600; fewer where needed to keep every worker busy)",
    )
    parser.add_argument(
        "--retry-failed",
        action="store_true",
        help="analyse files that failed before again, even if unchanged",
    )
    return parser


def _positive_int(text: str) -> int:
    value = int(text)
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1, got {value}")
    return value


def _positive_float(text: str) -> float:
    value = float(text)
    if not value > 0:
        raise argparse.ArgumentTypeError(f"must be positive, got {text}")
    return value


def _missing_modules() -> list[str]:
    import importlib.util

    return [name for name in ("distributed", "pyarrow") if importlib.util.find_spec(name) is None]


def _raise_terminated(signum: int, frame: FrameType | None) -> None:
    raise _Terminated


@dataclass
class _TerminalProgress:
    """A one-line status on stderr, on a terminal; failed files get a line of their own."""

    enabled: bool
    drawn_at: float = field(default=float("-inf"))

    def __call__(self, progress: ScanProgress) -> None:
        if progress.new_failures:
            self.clear()
            for result in progress.new_failures:
                _report(f"{result.file}: {result.error}")
        now = time.monotonic()
        if not self.enabled or (now - self.drawn_at < _REDRAW_SECONDS and not progress.new_failures):
            return
        self.drawn_at = now
        sys.stderr.write(
            f"\r\033[K{NAME}: {progress.files_done}/{progress.files_total} files, "
            f"{progress.audio_seconds_done / 3600:.2f}/{progress.audio_seconds_total / 3600:.2f} h of audio, "
            f"{progress.x_real_time:.0f}x real time, {progress.files_failed} failed"
        )
        sys.stderr.flush()

    def clear(self) -> None:
        if self.enabled and self.drawn_at > float("-inf"):
            sys.stderr.write("\r\033[K")
            sys.stderr.flush()


def _report(message: str) -> None:
    print(f"{NAME}: {message}", file=sys.stderr, flush=True)
