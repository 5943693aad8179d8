"""The `korvanel` command: the entry point and its subcommands.

    framework  exit codes, how a signal ends a run, how messages are written
    options    the preset, detector-settings and shaping option groups
    targets    where a command may write, checked before anything runs
    files      `korvanel PATH...`: speech times for many audio files
    live       standard input, raw PCM and --follow for the main command
    speech     `korvanel split` and `korvanel trim`
    scan       `korvanel scan`: a corpus into a Parquet dataset

`main` answers --version and hands `korvanel NAME ARGS...` to NAME's module
before importing anything else, so that start-up stays cheap. A file whose
name is one of the subcommands is given as ./NAME.
"""

from __future__ import annotations

import importlib
import os
import sys

from korvanel_tools._version import __version__
from korvanel_tools.command.framework import EXIT_OK, PROG, run_command

TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Sequence

# `korvanel NAME ARGS...` runs "module:function" of the command package on ARGS.
SUBCOMMANDS = {
    "scan": "scan:main",
    "split": "speech:split_main",
    "trim": "speech:trim_main",
}
# The command does no linear algebra; numpy's BLAS threads would only spin.
_THREAD_VARIABLES = ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS", "VECLIB_MAXIMUM_THREADS")


def main(argv: Sequence[str] | None = None) -> int:
    """Runs the command on argv (default: sys.argv[1:]); returns the exit status."""
    for name in _THREAD_VARIABLES:
        os.environ.setdefault(name, "1")
    arguments = sys.argv[1:] if argv is None else list(argv)
    if arguments and arguments[0] in SUBCOMMANDS:
        module_name, function_name = SUBCOMMANDS[arguments[0]].split(":")
        status: int = getattr(importlib.import_module(f"{__name__}.{module_name}"), function_name)(
            arguments[1:]
        )
        return status
    if _asks_for_version(arguments):
        # Answered before the detector and numpy are imported: they cost more
        # than the rest of start-up.
        print(f"{PROG} {__version__}")
        return EXIT_OK
    return run_command(PROG, lambda: _files_main(arguments))


def _files_main(arguments: list[str]) -> int:
    files = importlib.import_module(f"{__name__}.files")
    status: int = files.main(arguments)
    return status


def _asks_for_version(arguments: list[str]) -> bool:
    options = arguments[: arguments.index("--")] if "--" in arguments else arguments
    return "--version" in options
