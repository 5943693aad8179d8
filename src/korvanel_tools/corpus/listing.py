"""A scan's inputs held compactly: millions of names in tens of bytes each.

`Listing.of` takes what `korvanel_tools.inputs.iter_inputs` finds, in its
order, each file once under the first name it is reached by (as
`expand_inputs` gives them), and keeps each name as its folder's number and
its last component's bytes, in arrays rather than as Python strings (about
90 bytes each, and a set of (device, inode) pairs to take each file once
about 150 more). A Listing is a sequence of the names as given.
"""

from __future__ import annotations

import os
from array import array
from collections.abc import Iterable, Sequence
from typing import overload

import numpy as np

from korvanel_tools.inputs import Found, Problem


class Listing(Sequence[str]):
    """The names of the files to scan, in order."""

    def __init__(
        self, folders: list[str], folder: np.ndarray, names: bytes | bytearray, ends: np.ndarray
    ) -> None:
        self._folders = folders  # each with its trailing "/", or "" for a bare name
        self._folder = folder  # each file's folder, by number
        self._names = names  # every file's last component, one after the other
        self._ends = ends  # where each file's component ends in _names

    @staticmethod
    def of(items: Iterable[Found | Problem]) -> tuple[Listing, list[Problem]]:
        """The files among items, each once, and the Problems, in order."""
        folders: dict[str, int] = {}
        folder, ends, inodes = array("i"), array("q"), array("Q")
        devices = _Devices()
        names = bytearray()
        problems: list[Problem] = []
        for item in items:
            if isinstance(item, Problem):
                problems.append(item)
                continue
            cut = item.path.rfind("/") + 1
            folder.append(folders.setdefault(item.path[:cut], len(folders)))
            names += os.fsencode(item.path[cut:])
            ends.append(len(names))
            devices.add(item.identity[0], len(inodes))
            inodes.append(item.identity[1])
        listing = Listing(
            list(folders), np.frombuffer(folder, np.int32), names, np.frombuffer(ends, np.int64)
        )
        return listing._without(devices.repeated(np.frombuffer(inodes, np.uint64))), problems

    def _without(self, dropped: np.ndarray) -> Listing:
        if not len(dropped):
            return self
        kept = np.ones(len(self), dtype=bool)
        kept[dropped] = False
        lengths = np.diff(self._ends, prepend=0)
        # A mask over the names' bytes, not a bytes object a file joined:
        # one dropped link must not cost a Python object for each of millions.
        names = np.frombuffer(self._names, np.uint8)[np.repeat(kept, lengths)].tobytes()
        return Listing(self._folders, self._folder[kept], names, np.cumsum(lengths[kept]))

    def __len__(self) -> int:
        return len(self._ends)

    @overload
    def __getitem__(self, at: int) -> str: ...
    @overload
    def __getitem__(self, at: slice) -> list[str]: ...
    def __getitem__(self, at: int | slice) -> str | list[str]:
        if isinstance(at, slice):
            return [self[index] for index in range(*at.indices(len(self)))]
        if not -len(self) <= at < len(self):
            raise IndexError(at)
        at %= len(self)
        return self._folders[int(self._folder[at])] + os.fsdecode(self._name_bytes(at))

    def _name_bytes(self, at: int) -> bytes:
        start = int(self._ends[at - 1]) if at else 0
        return bytes(self._names[start : int(self._ends[at])])


class _Devices:
    """Each file's device, held only once a second device is met (a corpus
    mostly lies on one)."""

    def __init__(self) -> None:
        self.first: int | None = None
        self.each: array[int] | None = None

    def add(self, device: int, at: int) -> None:
        if self.first is None:
            self.first = device
        if self.each is None and device != self.first:
            self.each = array("Q", [self.first]) * at
        if self.each is not None:
            self.each.append(device)

    def device(self, number: int) -> int:
        return self.each[number] if self.each is not None else self.first or 0

    def repeated(self, inodes: np.ndarray) -> np.ndarray:
        """The numbers of the files reached before under another name (one
        device and inode), in order. Sorting the inodes alone costs 17 bytes
        a file where numpy's unique on (device, inode) pairs took about 40."""
        order = np.argsort(inodes, kind="stable")  # equal inodes in the order they were found
        ordered = inodes[order]
        same = np.flatnonzero(ordered[1:] == ordered[:-1])
        del ordered
        dropped: list[int] = []
        seen: set[tuple[int, int]] = set()
        for at in np.union1d(same, same + 1).tolist():  # every file sharing its inode with another
            number = int(order[at])
            identity = (self.device(number), int(inodes[number]))
            if identity in seen:
                dropped.append(number)
            seen.add(identity)
        return np.array(sorted(dropped), np.int64)
