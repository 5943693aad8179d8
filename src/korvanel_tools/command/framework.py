"""What every subcommand shares: exit codes, how a signal ends a run, messages.

`run_command(name, body)` runs one subcommand's body under the rules that
users see, the same for `korvanel`, `split`, `trim` and `scan`:

- exit status 0 when everything was done, 1 when some input failed, 2 for a
  command line that cannot be run (UsageError, or argparse's own), 141 when
  the reader of stdout went away, 128 + N when signal N ended the run;
- SIGINT, SIGTERM and SIGHUP each end the run: the first one raises
  Interrupted in the main thread, later ones are ignored while the run
  cleans up (temporary files removed by korvanel_tools.atomic, work done
  committed), then one line ("interrupted", "stopped by SIGTERM") and no
  traceback;
- messages go to stderr as "korvanel NAME: message", one line each.
"""

from __future__ import annotations

import contextlib
import os
import signal
import sys

TYPE_CHECKING = False  # typing stays unimported: it costs the command's start-up
if TYPE_CHECKING:
    from collections.abc import Callable, Iterator

PROG = "korvanel"
EXIT_OK, EXIT_FAILED, EXIT_USAGE, EXIT_BROKEN_PIPE = 0, 1, 2, 141
ENDING_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
EXIT_STATUS_HELP = (
    "Exit status: 0 all inputs done, 1 some input failed, 2 usage error, "
    "128+N ended by signal N (130 Ctrl-C, 143 SIGTERM, 129 SIGHUP)."
)


class UsageError(Exception):
    """A command line that cannot be run as given; the message says why."""


class Interrupted(BaseException):
    """A signal that ends the run: SIGINT, SIGTERM or SIGHUP. note: what the
    command says about it instead of the plain "interrupted"."""

    def __init__(self, signal_number: int, note: str | None = None) -> None:
        super().__init__(signal_number)
        self.signal_number = signal_number
        self.note = note


def run_command(name: str, body: Callable[[], int]) -> int:
    """Runs body (which returns the exit status) under the shared rules."""
    status = EXIT_FAILED
    note: str | None = None
    with _signals_end_the_run():
        try:
            status = body()
        except UsageError as error:
            report(name, str(error))
            status = EXIT_USAGE
        except BrokenPipeError:
            # The reader went away (e.g. `| head`); stay quiet like other filters.
            silence_stdout()
            status = EXIT_BROKEN_PIPE
        except Interrupted as interruption:
            note = interruption.note
        except BaseException:
            if not _caught:
                raise
        # Also when the interpreter swallowed the signal's exception, or code
        # turned it into another one (as a failing import does).
        if _caught:
            number = _caught[0]
            plain = "interrupted" if number == signal.SIGINT else f"stopped by {signal.Signals(number).name}"
            report(name, note or plain)
            return 128 + number
    return status


@contextlib.contextmanager
def _signals_end_the_run() -> Iterator[None]:
    """SIGINT, SIGTERM and SIGHUP raise Interrupted in the main thread; the
    first one counts and later ones are ignored while the run cleans up.

    The interpreter swallows an exception raised where it cannot propagate (a
    weak reference's callback, a finaliser, as during imports), so the signal
    is also kept, and the run raises it again at its next check
    (raise_if_interrupted); the interpreter's report of the swallowed one
    ("Exception ignored in ...", a traceback) is dropped."""

    def end(number: int, frame: object) -> None:
        if not _caught:
            _caught.append(number)
            raise Interrupted(number)

    def report_unless_interrupted(unraisable: sys.UnraisableHookArgs) -> None:
        if not isinstance(unraisable.exc_value, Interrupted):
            previous_hook(unraisable)

    _caught.clear()
    previous_hook = sys.unraisablehook
    sys.unraisablehook = report_unless_interrupted
    previous = {number: signal.signal(number, end) for number in ENDING_SIGNALS}
    try:
        yield
    finally:
        for number, handler in previous.items():
            signal.signal(number, handler)
        sys.unraisablehook = previous_hook


_caught: list[int] = []  # the signal that ends the run, once one came


def raise_if_interrupted() -> None:
    """Raises Interrupted again for a signal whose exception was swallowed."""
    if _caught:
        raise Interrupted(_caught[0])


def silence_stdout() -> None:
    """Points stdout at /dev/null so that the interpreter's last flush cannot fail."""
    with contextlib.suppress(OSError):
        os.dup2(os.open(os.devnull, os.O_WRONLY), 1)


def write_stderr(text: str) -> None:
    if sys.stderr is not None:
        with contextlib.suppress(OSError, ValueError):
            sys.stderr.write(text)
            sys.stderr.flush()


def report(name: str, message: str) -> None:
    """One line on stderr: "korvanel NAME: message" ("korvanel: message" for the main command)."""
    write_stderr(f"{name}: {message}\n")


def is_terminal(stream: object) -> bool:
    try:
        return stream is not None and bool(stream.isatty())  # type: ignore[attr-defined]
    except (OSError, ValueError):
        return False
