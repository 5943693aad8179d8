"""What the command's PATH arguments name: the files to analyse, in order, each once.

A file is taken whatever its name; a folder is searched recursively for
files with an audio suffix (AUDIO_SUFFIXES); a glob pattern (``*``, ``?``,
``[...]``, and ``**`` for any depth of folders) is expanded, and the folders it
matches are searched in turn. Searches never enter a symbolic link to a
folder, so a link loop cannot make them endless; links to files are taken.

A file reached by several names (another path, a symbolic link, a hard link:
one device and inode) is analysed once, under the first name. An argument
that names nothing, a file that cannot be looked at and a folder that cannot
be read each give one Problem, in argument order, and the search goes on.

Plain classes rather than dataclasses keep the command's start-up cheap.
"""

from __future__ import annotations

import fnmatch
import glob
import os
import stat

from korvanel_tools.failures import os_reason

TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Iterator, Sequence

# Files taken from folders; files named on the command line are tried whatever their name.
AUDIO_SUFFIXES = frozenset({".wav", ".wave", ".flac", ".ogg", ".oga", ".opus", ".mp3", ".aif", ".aiff"})

Identity = tuple[int, int]  # (st_dev, st_ino): what makes two names one file


class Found:
    """A file to analyse, under the name it was reached by; size in bytes."""

    __slots__ = ("identity", "path", "size")

    def __init__(self, path: str, identity: Identity, size: int) -> None:
        self.path, self.identity, self.size = path, identity, size

    def __repr__(self) -> str:
        return f"Found({self.path!r})"


class Problem:
    """A path that names nothing to analyse, and why."""

    __slots__ = ("path", "reason")

    def __init__(self, path: str, reason: str) -> None:
        self.path, self.reason = path, reason

    def __repr__(self) -> str:
        return f"Problem({self.path!r}, {self.reason!r})"


def expand_inputs(arguments: Sequence[str]) -> list[Found | Problem]:
    """Every file the arguments name, each once, and a Problem for every
    argument, file or folder that fails, in argument order."""
    items: list[Found | Problem] = []
    seen: set[Identity] = set()
    for argument in arguments:
        for item in _expand(argument):
            if isinstance(item, Found):
                if item.identity in seen:
                    continue
                seen.add(item.identity)
            items.append(item)
    return items


def _expand(argument: str) -> list[Found | Problem]:
    try:
        info = os.stat(argument)
    except (FileNotFoundError, NotADirectoryError):
        if glob.has_magic(argument):
            return _expand_pattern(argument)
        if os.path.islink(argument):
            return [Problem(argument, "a symbolic link to nothing")]
        return [Problem(argument, "no such file or folder")]
    except OSError as error:
        return [Problem(argument, os_reason(error))]
    if stat.S_ISDIR(info.st_mode):
        return _search(argument) or [Problem(argument, "no audio files in this folder")]
    return [Found(argument, (info.st_dev, info.st_ino), info.st_size)]


def iter_inputs(arguments: Sequence[str]) -> Iterator[Found | Problem]:
    """What expand_inputs gives, item by item and without the check that
    takes a file once (the caller's, in a form of its own): a folder's files
    as they are found, which holds no more than one folder's entries at a
    time, and its Problems, in order of path, after them."""
    for argument in arguments:
        if not _is_folder(argument):
            yield from _expand(argument)
            continue
        problems: list[Found | Problem] = []
        found = False
        for item in _found_under(argument):
            if isinstance(item, Found):
                found = True
                yield item
            else:
                problems.append(item)
        yield from sorted(problems, key=lambda item: item.path)
        if not found and not problems:
            yield Problem(argument, "no audio files in this folder")


def _is_folder(argument: str) -> bool:
    try:
        return stat.S_ISDIR(os.stat(argument).st_mode)
    except OSError:
        return False


def _search(folder: str) -> list[Found | Problem]:
    """The audio files under folder and the subfolders that cannot be read, by path."""
    return sorted(_found_under(folder), key=lambda item: item.path)


def _found_under(folder: str) -> Iterator[Found | Problem]:
    """The audio files under folder by path (a folder's entries are sorted
    with a folder's name followed by "/", so that a depth-first walk meets
    the paths in sorted order), and the subfolders that cannot be read."""
    top = _sorted_entries(folder)
    if isinstance(top, Problem):
        yield top
        return
    stack = [iter(top)]
    while stack:
        entry = next(stack[-1], None)
        if entry is None:
            stack.pop()
            continue
        try:
            is_folder = entry.is_dir(follow_symlinks=False)
        except OSError:
            continue  # vanished meanwhile
        if is_folder:
            below = _sorted_entries(entry.path)
            if isinstance(below, Problem):
                yield below
            else:
                stack.append(iter(below))
            continue
        if os.path.splitext(entry.name)[1].lower() not in AUDIO_SUFFIXES:
            continue
        try:
            if entry.is_file():
                info = entry.stat()
                yield Found(entry.path, (info.st_dev, info.st_ino), info.st_size)
        except OSError as error:
            yield Problem(entry.path, os_reason(error))


def _sorted_entries(directory: str) -> list[os.DirEntry[str]] | Problem:
    try:
        with os.scandir(directory) as scan:
            entries = list(scan)
    except OSError as error:
        return _unreadable(directory, error)
    return sorted(entries, key=_walk_order)


def _unreadable(directory: str, error: OSError) -> Problem:
    return Problem(directory, f"cannot read this folder ({os_reason(error)})")


def _walk_order(entry: os.DirEntry[str]) -> str:
    try:
        return entry.name + "/" if entry.is_dir(follow_symlinks=False) else entry.name
    except OSError:
        return entry.name


def _walk(top: str, problems: list[Found | Problem]) -> Iterator[tuple[str, list[os.DirEntry[str]]]]:
    """(folder, its entries) for top and every folder below it, links to
    folders not followed; an unreadable folder adds a Problem."""
    stack = [top]
    while stack:
        directory = stack.pop()
        try:
            with os.scandir(directory or ".") as scan:
                entries = list(scan)
        except OSError as error:
            problems.append(_unreadable(directory, error))
            continue
        yield directory, entries
        for entry in entries:
            try:
                if entry.is_dir(follow_symlinks=False):
                    stack.append(entry.path if directory else entry.name)
            except OSError:
                pass  # vanished meanwhile


def _expand_pattern(pattern: str) -> list[Found | Problem]:
    items: list[Found | Problem] = []
    parts = [part for part in pattern.split("/") if part]
    matches = ["/" if pattern.startswith("/") else ""]
    for position, part in enumerate(parts):
        only_folders = position < len(parts) - 1
        matches = [match for base in matches for match in _step(base, part, only_folders, items)]
    for match in sorted(set(matches)):
        try:
            info = os.stat(match)
        except OSError:
            continue  # a broken link or a file gone meanwhile: the pattern does not match it
        if stat.S_ISDIR(info.st_mode):
            items += _search(match)
        else:
            items.append(Found(match, (info.st_dev, info.st_ino), info.st_size))
    return items or [Problem(pattern, "matches no files")]


def _step(base: str, part: str, only_folders: bool, problems: list[Found | Problem]) -> list[str]:
    """The paths that one component of a pattern makes of base."""
    if part == "**":  # base itself and every folder below it; their files too when last
        found: list[str] = []
        for directory, entries in _walk(base, problems):
            if _hidden_below(base, directory):
                continue
            found.append(directory)
            if not only_folders:
                found += [_join(directory, entry.name) for entry in entries if _is_file_to_take(entry, part)]
        return found if only_folders else [path for path in found if path]
    if not glob.has_magic(part):
        path = _join(base, part)
        return [path] if os.path.isdir(path) or (not only_folders and os.path.lexists(path)) else []
    try:
        with os.scandir(base or ".") as scan:
            names = [entry.name for entry in scan]
    except OSError as error:
        if not isinstance(error, (FileNotFoundError, NotADirectoryError)):
            problems.append(Problem(base, f"cannot read this folder ({os_reason(error)})"))
        return []
    paths = [_join(base, name) for name in names if _visible(name, part) and fnmatch.fnmatchcase(name, part)]
    return [path for path in paths if not only_folders or os.path.isdir(path)]


def _is_file_to_take(entry: os.DirEntry[str], part: str) -> bool:
    try:
        return _visible(entry.name, part) and not entry.is_dir()  # links to folders are not entered
    except OSError:
        return False


def _visible(name: str, part: str) -> bool:
    """Wildcards skip hidden names unless the pattern spells the dot, as a shell does."""
    return not name.startswith(".") or part.startswith(".")


def _hidden_below(base: str, directory: str) -> bool:
    relative = directory[len(base) :] if base else directory
    return any(part.startswith(".") for part in relative.split("/") if part)


def _join(base: str, name: str) -> str:
    return os.path.join(base, name) if base else name
