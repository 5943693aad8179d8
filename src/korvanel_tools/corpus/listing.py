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
        folder, ends, devices, inodes = array("i"), array("q"), array("Q"), array("Q")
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
            devices.append(item.identity[0])
            inodes.append(item.identity[1])
        listing = Listing(
            list(folders), np.frombuffer(folder, np.int32), names, np.frombuffer(ends, np.int64)
        )
        return listing.first_of_each(
            np.frombuffer(devices, np.uint64), np.frombuffer(inodes, np.uint64)
        ), problems

    def first_of_each(self, devices: np.ndarray, inodes: np.ndarray) -> Listing:
        """This listing with each file (a device and inode) once, under its first name."""
        if not len(self):
            return self
        if np.all(devices == devices[0]):  # one device, as a corpus mostly is: the inode tells
            _, first = np.unique(inodes, return_index=True)
        else:
            _, first = np.unique(np.stack((devices, inodes), axis=1), axis=0, return_index=True)
        if len(first) == len(self):
            return self
        kept = np.sort(first)
        names = b"".join(self._name_bytes(int(at)) for at in kept)
        lengths = np.diff(np.concatenate(([0], self._ends)))[kept]
        return Listing(self._folders, self._folder[kept], names, np.cumsum(lengths))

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
