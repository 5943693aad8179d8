"""Where a command may write: checked before anything is analysed.

The promise of every writer: never an input (compared by device and inode,
so links count too), never a file it did not write, never half a file (see
korvanel_tools.atomic). `check_target` refuses at once a target that cannot
be written (a folder, a missing folder, a folder without write access), so
that no detection runs for an output that would fail; `Targets` guards the
outputs of one run.
"""

from __future__ import annotations

import os
import tempfile
from collections.abc import Iterable, Sequence
from pathlib import Path

from korvanel_tools.command.framework import UsageError
from korvanel_tools.failures import ReasonError, os_reason
from korvanel_tools.names import shown

Identity = tuple[int, int]


def check_target(option: str, target: str | os.PathLike[str]) -> None:
    """UsageError for a target that cannot be written: a folder, a missing
    or read-only folder, an empty name."""
    name = os.fspath(target)
    if not name:
        raise UsageError(f"{option}: an empty name names nothing (an unset shell variable?)")
    where = shown(name)
    if os.path.isdir(name):
        raise UsageError(f"{option} {where} is a folder")
    folder = os.path.dirname(name) or "."
    if not os.path.isdir(folder):
        raise UsageError(f"{option} {where}: no folder {shown(folder)}")
    check_writable_folder(f"{option} {where}", folder)


def check_writable_folder(what: str, folder: str | os.PathLike[str]) -> None:
    """UsageError naming `what` when no file can be made in folder."""
    try:  # the one sure test: make a file there, as the atomic write will
        handle, probe = tempfile.mkstemp(prefix=".korvanel-probe.", dir=folder)
    except OSError as error:
        raise UsageError(f"{what}: cannot write in {shown(os.fspath(folder))} ({os_reason(error)})") from None
    os.close(handle)
    os.unlink(probe)


def identity(path: str | os.PathLike[str]) -> Identity | None:
    try:
        status = os.stat(path)
    except OSError:
        return None
    return status.st_dev, status.st_ino


class TargetError(ReasonError):
    """A target that must not be written; the message says why."""


class Targets:
    """Guards the targets of one run: never an input, never written twice,
    and never a file that is there already unless the run may replace it
    (`replace_existing`: the command names its own outputs, or the user said
    --overwrite)."""

    def __init__(self, inputs: Iterable[str | os.PathLike[str]]) -> None:
        self.inputs = frozenset(found for path in inputs if (found := identity(path)) is not None)
        self.written: set[Path] = set()

    def claim(self, targets: Sequence[Path], *, replace_existing: bool) -> None:
        """Checks every target of one input before any is written."""
        for target in targets:
            if identity(target) in self.inputs:
                raise TargetError(f"{shown(str(target))} is one of the inputs and is not replaced")
            if target.absolute() in self.written:
                raise TargetError(
                    f"{shown(str(target))} was written for an earlier input (inputs of the same name?)"
                )
            if not replace_existing and os.path.lexists(target):
                raise TargetError(f"{shown(str(target))} exists; left alone (--overwrite replaces it)")
        self.written.update(target.absolute() for target in targets)
