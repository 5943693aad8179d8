"""Writing output files so that a reader never sees a partial one.

The content goes to a temporary file in the target's folder, which then
replaces the target in one rename; on any error or interruption (an
exception, KeyboardInterrupt, or the command's SIGTERM/SIGHUP handling) the
temporary file is removed and the target is left as it was.

Imports stay light (no pathlib, no tempfile until a file is written): the
command imports this module before it knows whether it writes anything.
"""

from __future__ import annotations

import contextlib
import os

TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Iterator
    from pathlib import Path
    from typing import IO

_PREFIX_CHARACTERS = 64  # of the target's name in the temporary's: within the file system's name limit


@contextlib.contextmanager
def atomic_path(target: str | os.PathLike[str]) -> Iterator[Path]:
    """Yields a temporary path to write; it becomes target on success."""
    from pathlib import Path

    with _temporary_beside(os.fspath(target)) as temporary:
        yield Path(temporary)


@contextlib.contextmanager
def atomic_text(target: str | os.PathLike[str], errors: str = "strict") -> Iterator[IO[str]]:
    """Yields a UTF-8 text file to write; it becomes target on success.
    errors="surrogateescape" writes names decoded that way as their own bytes."""
    with (
        _temporary_beside(os.fspath(target)) as temporary,
        open(temporary, "w", encoding="utf-8", newline="", errors=errors) as file,
    ):
        yield file
        file.flush()
        os.fsync(file.fileno())


@contextlib.contextmanager
def _temporary_beside(target: str) -> Iterator[str]:
    import tempfile

    folder, name = os.path.split(target)
    handle, temporary = tempfile.mkstemp(
        prefix=f".{name[:_PREFIX_CHARACTERS]}.", suffix=".tmp", dir=folder or "."
    )
    os.close(handle)
    try:
        yield temporary
        os.chmod(temporary, 0o666 & ~_umask())
        os.replace(temporary, target)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(temporary)
        raise


def _umask() -> int:
    mask = os.umask(0)
    os.umask(mask)
    return mask
