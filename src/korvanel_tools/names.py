"""File names as people see them and as machines read them.

`shown` escapes a name for a terminal or a list meant for people: control
characters (ESC sequences, newlines), other unprintable characters and bytes
that are not UTF-8 (Python's surrogateescape) become backslash escapes, so a
name can neither move the cursor nor break a line. Machine-read reports
(JSON, CSV for programs) keep names lossless instead: `os.fsencode` of the
written name gives back its bytes.
"""

from __future__ import annotations


def shown(name: str) -> str:
    """A name fit for a terminal: backslash, control characters, other
    unprintable characters and undecodable bytes as backslash escapes."""
    if name.isprintable() and "\\" not in name:
        return name
    return "".join(_shown_character(character) for character in name)


def lossless(name: str) -> str:
    return name


def _shown_character(character: str) -> str:
    code = ord(character)
    if character == "\\":
        return "\\\\"
    if 0xDC80 <= code <= 0xDCFF:  # a byte that was not UTF-8 (surrogateescape)
        return f"\\x{code - 0xDC00:02x}"
    if character.isprintable():
        return character
    return repr(character)[1:-1] if code < 0x10000 else f"\\U{code:08x}"


def as_text(name: str) -> str:
    """The name as valid Unicode, for stores that take nothing else (Parquet
    strings): bytes that were not UTF-8 as backslash escapes ("\\xff");
    names that were UTF-8 stay as they are. Keep os.fsencode(name) beside
    it where the name must be found again."""
    return name.encode("utf-8", "surrogateescape").decode("utf-8", "backslashreplace")
