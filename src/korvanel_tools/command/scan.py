"""`korvanel scan`: the command over korvanel_tools.corpus.scanner.scan.

It takes the same preset, detector and shaping options as the main
command, records them in the dataset, and ends as every subcommand does
(korvanel_tools.command.framework): a signal commits what is done first.
"""

from __future__ import annotations

import argparse
import functools
import logging
import sys
import time
from collections.abc import Sequence
from typing import TYPE_CHECKING, Any

from korvanel_tools.command.framework import (
    EXIT_FAILED,
    EXIT_OK,
    EXIT_STATUS_HELP,
    PROG,
    Interrupted,
    report,
    run_command,
)
from korvanel_tools.command.options import (
    add_detection_options,
    detection_channel,
    detection_preset,
    positive_int,
    positive_seconds,
)
from korvanel_tools.corpus import MISSING_MODULES
from korvanel_tools.corpus.defaults import DEFAULT_CLUSTER_TIMEOUT, DEFAULT_TASK_SECONDS
from korvanel_tools.detection import detect_file
from korvanel_tools.names import shown

if TYPE_CHECKING:
    from korvanel_tools.corpus.engine import ScanProgress

NAME = f"{PROG} scan"
_REDRAW_SECONDS = 0.1


def main(argv: Sequence[str]) -> int:
    return run_command(NAME, lambda: _scan(list(argv)))


def _scan(argv: list[str]) -> int:
    args = _parser().parse_args(argv)
    preset = detection_preset(args)
    channel = detection_channel(args)
    if MISSING_MODULES:
        report(NAME, f'needs {" and ".join(MISSING_MODULES)}: pip install "korvanel[cluster]"')
        return EXIT_FAILED
    # The cluster extra is there: its modules may be imported now.
    from korvanel_tools.corpus.engine import remote_client
    from korvanel_tools.corpus.scanner import DatasetError, EngineError, ScanResult, scan

    # The command says what went wrong in one line of its own: Dask's logs
    # (a lost scheduler is a traceback for every reconnection) would bury it.
    # Dask sets levels of its own on some of its loggers: each is silenced.
    for name in ["distributed", *logging.root.manager.loggerDict]:
        if name.split(".")[0] == "distributed":
            logging.getLogger(name).setLevel(logging.CRITICAL + 1)
    progress = _TerminalProgress(enabled=sys.stderr.isatty())
    options = {
        "task_seconds": args.task_seconds,
        "retry_failed": args.retry_failed,
        "progress": progress,
        # A chosen channel is a setting of the dataset (the mix, as before, is not named).
        "settings": {**preset.to_dict(), **({} if channel is None else {"channel": channel})},
        "analyse": functools.partial(detect_file, preset=preset, channel=channel),
        "notice": progress.notice,
    }

    def run(**where: Any) -> ScanResult:
        try:
            return scan(args.inputs, args.out, **where, **options)
        except EngineError as error:  # the run had begun: what it committed stays
            raise EngineError(f"{error}; what was done is in {shown(args.out)}, run again to go on") from None

    try:
        if args.scheduler is None and args.scheduler_file is None:
            result = run(workers=args.workers)
        else:
            with remote_client(
                args.scheduler, args.scheduler_file, timeout=args.cluster_timeout, notice=progress.notice
            ) as client:
                result = run(client=client, cluster_timeout=args.cluster_timeout)
    except Interrupted as interruption:
        progress.clear()
        interruption.note = (
            f"interrupted; what was done is in {shown(args.out)}, run the same command again to go on"
        )
        raise
    except (DatasetError, EngineError, OSError) as error:
        progress.clear()
        report(NAME, str(error))
        return EXIT_FAILED
    progress.clear()
    for message in result.input_errors:
        report(NAME, message)
    print(
        f"{NAME}: {result.files} files in {shown(result.out)} ({result.analysed} analysed now, "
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
        epilog=EXIT_STATUS_HELP,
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
        type=positive_int,
        metavar="N",
        help="worker processes of the local cluster (default: one per core)",
    )
    parser.add_argument(
        "--task-seconds",
        type=positive_seconds,
        default=DEFAULT_TASK_SECONDS,
        metavar="S",
        help=f"seconds of audio per task (default {DEFAULT_TASK_SECONDS:g}; fewer where needed to keep "
        "every worker busy)",
    )
    parser.add_argument(
        "--cluster-timeout",
        type=positive_seconds,
        default=DEFAULT_CLUSTER_TIMEOUT,
        metavar="S",
        help="with --scheduler or --scheduler-file: seconds to wait for the scheduler (its file), and "
        f"for a first worker, before giving up (default {DEFAULT_CLUSTER_TIMEOUT:g})",
    )
    parser.add_argument(
        "--retry-failed",
        action="store_true",
        help="analyse files that failed before again, even if unchanged",
    )
    add_detection_options(parser)
    return parser


class _TerminalProgress:
    """A one-line status on stderr, on a terminal; failed files get a line of their own."""

    def __init__(self, enabled: bool) -> None:
        self.enabled = enabled
        self.drawn_at = float("-inf")

    def __call__(self, progress: ScanProgress) -> None:
        if progress.new_failures:
            self.clear()
            for result in progress.new_failures:
                report(NAME, f"{shown(result.file)}: {result.error}")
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

    def notice(self, line: str) -> None:
        self.clear()
        report(NAME, line)

    def clear(self) -> None:
        if self.enabled and self.drawn_at > float("-inf"):
            sys.stderr.write("\r\033[K")
            sys.stderr.flush()
