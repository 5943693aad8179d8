"""Files in tasks, and what happens to a task whose worker process died.

The local worker pool (`korvanel -j N`) and the cluster scan share these two
rules. Tasks: consecutive files, up to a number of files and an amount of
audio (bytes or seconds) each, so that a task costs little to send against
its analysis and long files never wait behind a batch; a file larger than
the limit goes alone. A death: a worker that dies takes its task with it, but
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
) -> Iterator[list[Item]]:
    """Consecutive items in tasks of at most max_items items and max_size in
    all (one larger item alone), in order."""
    task: list[Item] = []
    held = 0.0
    for item in items:
        weight = size(item)
        if task and (held + weight > max_size or (max_items is not None and len(task) >= max_items)):
            yield task
            task, held = [], 0.0
        task.append(item)
        held += weight
    if task:
        yield task


def after_death[Item](files: list[Item], ran_alone: bool) -> list[list[Item]]:
    """The tasks that run next for the files of a task whose worker died:
    each file alone; none when it was one file running alone (it is the
    culprit, to be reported as failed). ran_alone: nothing else ran on that
    worker, so its death was this task's."""
    if ran_alone and len(files) == 1:
        return []
    return [[file] for file in files]
