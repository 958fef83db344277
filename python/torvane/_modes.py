"""The mode grammar of Python's open(), and the native mode each valid mode becomes.

The native module takes a looser grammar (letters in any number and order); the package
checks every mode here first, with open()'s own messages, so that a mode Python refuses is
refused before anything is created or truncated.
"""

from __future__ import annotations

import codecs
import io
import locale
import operator
import warnings
from typing import NamedTuple

# Read ahead and write behind in pieces of this size unless `buffering` says otherwise.
DEFAULT_BUFFER_SIZE = 65536

_NEWLINES = (None, "", "\n", "\r", "\r\n")


class OpenMode(NamedTuple):
    """A mode that open() accepts, taken apart."""

    native: str  # the mode the native file is opened with
    text: bool
    readable: bool
    writable: bool


def _type_name(value: object) -> str:
    # open()'s argument parser names None by its value, every other object by its type.
    return "None" if value is None else type(value).__name__


def parse_mode(
    mode: object, encoding: object = None, errors: object = None, newline: object = None
) -> OpenMode:
    """Checks `mode`, and the arguments a binary mode does not take, as open() does, in
    open()'s order and with its messages, and takes the mode apart."""
    if not isinstance(mode, str):
        raise TypeError(f"open() argument 'mode' must be str, not {_type_name(mode)}")
    if "\0" in mode:
        raise ValueError("embedded null character")
    for index, letter in enumerate(mode):
        if letter not in "xrwa+tb" or letter in mode[index + 1 :]:
            raise ValueError(f"invalid mode: '{mode}'")
    if "t" in mode and "b" in mode:
        raise ValueError("can't have text and binary mode at once")
    kinds = [letter for letter in "xrwa" if letter in mode]
    if len(kinds) > 1:
        raise ValueError("must have exactly one of create/read/write/append mode")
    text = "b" not in mode
    if not text:
        if encoding is not None:
            raise ValueError("binary mode doesn't take an encoding argument")
        if errors is not None:
            raise ValueError("binary mode doesn't take an errors argument")
        if newline is not None:
            raise ValueError("binary mode doesn't take a newline argument")
    if not kinds:
        raise ValueError("Must have exactly one of create/read/write/append mode and at most one plus")
    kind = kinds[0]
    update = "+" in mode
    return OpenMode(
        native=kind + ("+" if update else ""),
        text=text,
        readable=kind == "r" or update,
        writable=kind != "r" or update,
    )


def shown_binary_mode(mode: OpenMode) -> str:
    """The mode a binary file shows, as io.FileIO spells it: "xb", "ab", "rb" or "wb", with "+"
    when the file both reads and writes ("w+b" shows "rb+")."""
    kind = mode.native[0]
    if kind in "xa":
        return kind + ("b+" if mode.readable else "b")
    if mode.readable:
        return "rb+" if mode.writable else "rb"
    return "wb"


class TextSettings(NamedTuple):
    """The checked text arguments of open()."""

    encoding: str
    errors: str
    newline: str | None
    line_buffering: bool
    buffer_size: int


def check_argument_types(mode: object, buffering: object, encoding: object, errors: object, newline: object) -> int:
    """Refuses arguments of the wrong type with open()'s TypeError; returns `buffering`."""
    if not isinstance(mode, str):
        raise TypeError(f"open() argument 'mode' must be str, not {_type_name(mode)}")
    size = operator.index(buffering)  # type: ignore[arg-type]
    for name, value in (("encoding", encoding), ("errors", errors), ("newline", newline)):
        if value is not None and not isinstance(value, str):
            raise TypeError(f"open() argument '{name}' must be str or None, not {_type_name(value)}")
    return size


def text_settings(
    mode: OpenMode, buffering: int, encoding: str | None, errors: str | None, newline: str | None, stacklevel: int
) -> tuple[int, TextSettings | None]:
    """The buffer size and, for a text mode, the text settings, checked as open() checks
    them (the default encoding chosen as open() chooses it). Warnings point at the caller
    ``stacklevel`` frames up (1: the caller of this function), as open()'s point at its own."""
    if not mode.text:
        if buffering == 1:
            warnings.warn(
                "line buffering (buffering=1) isn't supported in binary mode, the default buffer size will be used",
                RuntimeWarning,
                stacklevel=stacklevel + 1,
            )
        return (buffering if buffering > 1 else DEFAULT_BUFFER_SIZE), None
    if buffering == 0:
        raise ValueError("can't have unbuffered text I/O")
    if newline not in _NEWLINES:
        raise ValueError(f"illegal newline value: {newline}")
    encoding = io.text_encoding(encoding, stacklevel + 1)
    if encoding == "locale":
        encoding = locale.getencoding()
    if not getattr(codecs.lookup(encoding), "_is_text_encoding", True):
        raise LookupError(f"{encoding!r} is not a text encoding; use codecs.open() to handle arbitrary codecs")
    size = buffering if buffering > 1 else DEFAULT_BUFFER_SIZE
    return size, TextSettings(encoding, errors or "strict", newline, buffering == 1, size)
