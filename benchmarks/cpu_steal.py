"""How much CPU time the hypervisor took from this VM (steal) while a benchmark ran.

On a shared virtual machine the host may run other guests on the cores this
one believes it has; the kernel counts that time as steal in /proc/stat. A
parallel figure measured while steal was high says more about the host than
about the code, so the benchmarks print it beside their speed-ups.

    with Steal() as steal:
        run()
    print(steal.report())   # "steal 12% of the CPU time wanted (load average 7.9)"
"""

from __future__ import annotations

import os
from types import TracebackType

_STEAL_FIELD = 7  # user nice system idle iowait irq softirq steal
_IDLE_FIELDS = (3, 4)


def _cpu_ticks() -> list[int] | None:
    try:
        with open("/proc/stat") as stat:
            return [int(value) for value in stat.readline().split()[1:9]]
    except (OSError, ValueError):  # not Linux, or an unexpected layout
        return None


class Steal:
    """Steal as a share of the CPU time this VM's tasks wanted over the with
    block: stolen / (busy + stolen), idle time left out."""

    def __init__(self) -> None:
        self.share: float | None = None
        self._before: list[int] | None = None

    def __enter__(self) -> Steal:
        self._before = _cpu_ticks()
        return self

    def __exit__(
        self, exc_type: type[BaseException] | None, exc: BaseException | None, tb: TracebackType | None
    ) -> None:
        after = _cpu_ticks()
        if self._before is None or after is None or len(after) <= _STEAL_FIELD:
            return
        spent = [now - then for now, then in zip(after, self._before, strict=True)]
        wanted = sum(ticks for field, ticks in enumerate(spent) if field not in _IDLE_FIELDS)
        self.share = spent[_STEAL_FIELD] / max(wanted, 1)

    def report(self) -> str:
        load = f"load average {os.getloadavg()[0]:.1f}"
        if self.share is None:
            return f"steal unknown ({load})"
        return f"steal {self.share:.0%} of the CPU time wanted ({load})"
