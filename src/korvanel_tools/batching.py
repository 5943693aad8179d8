"""Files in tasks, and what happens to a task whose worker process died.

The local worker pool (`korvanel -j N`) and the cluster scan share these two
rules. Tasks: consecutive files, up to a number of files and an amount of
audio (bytes or seconds) each, so that a task costs little to send against
its analysis and long files never wait behind a batch; a file larger than
the limit goes alone; the local pool's last tasks shrink, so that its
workers end together. A death: a worker that dies takes its task with it, but
the task's files cannot all be blamed, so each runs again alone; a file that
kills its worker while running alone is the one that did it, and only it is
reported, in `korvanel_tools.failures.worker_died`'s words.
"""

from __future__ import annotations

from collections.abc import Callable, Iterable, Iterator


def tasks_of[Item](
    items: Iterable[Item],
    size: Callable[[Item], float],
    *,
    max_size: float,
    max_items: int | None = None,
    spread_over: int | None = None,
    followed_by: int = 0,
) -> Iterator[list[Item]]:
    """Consecutive items in tasks of at most max_items items and max_size in
    all (one larger item alone), in order. With spread_over (a number of
    workers) the last tasks shrink: none holds more than the items still to
    come (these and followed_by more, in later calls) over twice the workers,
    so that the workers end together instead of one running a whole last
    task while the others wait."""
    pending: Iterable[Item]
    if spread_over is None:  # the items pass through (a scan's millions of files), never held whole
        pending, left = items, 0
    else:  # held whole to count the items not yet given out
        pending = list(items)
        left = len(pending) + followed_by
    task: list[Item] = []
    held = 0.0
    limit = max_items
    for item in pending:
        weight = size(item)
        if task and (held + weight > max_size or (limit is not None and len(task) >= limit)):
            yield task
            left -= len(task)
            task, held = [], 0.0
        if not task and spread_over is not None:
            limit = _spread_limit(max_items, left, spread_over)
        task.append(item)
        held += weight
    if task:
        yield task


def _spread_limit(max_items: int | None, left: int, workers: int) -> int:
    share = max(1, -(-left // (2 * workers)))
    return share if max_items is None else min(max_items, share)


def after_death[Item](files: list[Item], ran_alone: bool) -> list[list[Item]]:
    """The tasks that run next for the files of a task whose worker died:
    each file alone; none when it was one file running alone (it is the
    culprit, to be reported as failed). ran_alone: nothing else ran on that
    worker, so its death was this task's."""
    if ran_alone and len(files) == 1:
        return []
    return [[file] for file in files]
