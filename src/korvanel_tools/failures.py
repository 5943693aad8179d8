"""How a file that cannot be analysed or written is worded, in every command.

One phrase per kind of failure, so that `korvanel`, `split`, `trim`, live
input and `scan` (its workers too) say the same thing about the same file:
the reason of an OSError in lower case ("no space left on device"), a
decoder's own reason for audio it cannot read, "not enough memory to analyse
it", "cannot be analysed (...)" for input the detector refuses, "the worker
analysing it died: ..." for a file that ended its worker process, and
"unexpected <type>: ..." for anything else. Imports nothing of the package,
so that the worker processes, the cluster and the commands share it.
"""

from __future__ import annotations

OUT_OF_MEMORY = "not enough memory to analyse it"


def os_reason(error: OSError) -> str:
    """An OSError's reason as one lower-case phrase, never empty."""
    return (error.strerror or str(error) or type(error).__name__).lower()


class ReasonError(Exception):
    """An error whose message is the reason, worded for the user (the audio
    readers' AudioError, an output that must not be written)."""


def failure_reason(error: BaseException) -> str:
    """Why a file could not be analysed or written, as one phrase (see the
    module's description)."""
    if isinstance(error, ReasonError):
        return str(error) or "not readable audio"
    if isinstance(error, OSError):
        return os_reason(error)
    if isinstance(error, MemoryError):
        return OUT_OF_MEMORY
    if isinstance(error, ValueError):
        return f"cannot be analysed ({error or type(error).__name__})"
    return unexpected(error)


def worker_died(how: str) -> str:
    """The reason of a file whose analysis ended the worker process running it."""
    return f"the worker analysing it died: {how}"


def unexpected(error: BaseException) -> str:
    detail = f": {error}" if str(error) else ""
    return f"unexpected {type(error).__name__}{detail}"
