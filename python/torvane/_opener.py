"""torvane.open: Python's open() for asynchronous files."""

from __future__ import annotations

import asyncio
import errno
import os
import stat
from collections.abc import Generator
from types import TracebackType
from typing import Any, AnyStr, Generic, Literal, TypeAlias, overload

from ._file import BinaryFile, File, FilePath, path_text
from ._modes import TextSettings, check_argument_types, parse_mode, text_settings
from ._text import TextFile

# Seconds between two looks for the reader of a FIFO opened for writing: the first, and the
# longest the wait doubles to.
FIFO_FIRST_LOOK = 0.001
FIFO_LATEST_LOOK = 0.05

# Every mode open() takes, in every order of its letters, as typeshed spells them for open().
OpenTextMode: TypeAlias = Literal[
    "r", "w", "a", "x", "+r", "r+", "rt", "tr", "+w", "tw", "w+", "wt", "+a", "a+", "at", "ta",
    "+x", "tx", "x+", "xt", "+rt", "+tr", "r+t", "rt+", "t+r", "tr+", "+tw", "+wt", "t+w", "tw+",
    "w+t", "wt+", "+at", "+ta", "a+t", "at+", "t+a", "ta+", "+tx", "+xt", "t+x", "tx+", "x+t", "xt+",
]  # fmt: skip
OpenBinaryMode: TypeAlias = Literal[
    "br", "rb", "bw", "wb", "ab", "ba", "bx", "xb", "+br", "+rb", "b+r", "br+", "r+b", "rb+",
    "+bw", "+wb", "b+w", "bw+", "w+b", "wb+", "+ab", "+ba", "a+b", "ab+", "b+a", "ba+", "+bx",
    "+xb", "b+x", "bx+", "x+b", "xb+",
]  # fmt: skip


def make_file(
    source: str | int, mode: str, buffer_size: int, text: TextSettings | None, owns_fd: bool, name: object = None
) -> Any:
    """Opens `source` with arguments open() has checked: a BinaryFile, or a TextFile over one.
    The file's name is `name`, or `source` when `name` is None."""
    binary_mode = mode.replace("t", "") + ("" if "b" in mode else "b")
    try:
        binary = BinaryFile(source, binary_mode, buffer_size, owns_fd=owns_fd)
    except OSError as error:
        # An error names the file as the file is named: a bytes path stays bytes, as in open()'s.
        if name is not None and error.filename is not None:
            error.filename = name
        raise
    if name is not None:
        binary.name = name
    return binary if text is None else TextFile(binary, mode, text)


def checked_arguments(
    mode: str, buffering: int, encoding: str | None, errors: str | None, newline: str | None
) -> tuple[int, TextSettings | None]:
    """Checks open()'s arguments beside the file as open() does; returns the buffer size and
    the text settings (None for a binary mode)."""
    buffering = check_argument_types(mode, buffering, encoding, errors, newline)
    parsed = parse_mode(mode, encoding, errors, newline)
    return text_settings(parsed, buffering, encoding, errors, newline)


class FileOpener(Generic[AnyStr]):
    """What :func:`open` returns: await it for the file, or enter it with ``async with``.

    The file is opened when the opener is awaited or entered, never before, so an opener
    that is dropped unused leaves nothing open. Each await or entry opens the file anew.
    """

    __slots__ = ("_source", "_mode", "_buffer_size", "_text", "_owns_fd", "_name", "_entered")

    def __init__(
        self, source: str | int, mode: str, buffer_size: int, text: TextSettings | None, owns_fd: bool, name: object
    ) -> None:
        self._source = source
        self._name = name
        self._mode = mode
        self._buffer_size = buffer_size
        self._text = text
        self._owns_fd = owns_fd
        self._entered: File[AnyStr] | None = None

    def _make(self) -> File[AnyStr]:
        file: File[AnyStr] = make_file(
            self._source, self._mode, self._buffer_size, self._text, self._owns_fd, self._name
        )
        return file

    async def _open(self) -> File[AnyStr]:
        # A FIFO opened for writing has no reader yet: open() would wait for one, and so does
        # this, looking again now and then, with the loop free meanwhile. (A thread blocked in
        # open() would make its own writer end, which hands a reader that comes after a
        # cancel an empty stream.)
        pause = FIFO_FIRST_LOOK
        while True:
            try:
                return self._make()
            except OSError as error:
                if error.errno != errno.ENXIO or not self._waits_for_reader():
                    raise
            await asyncio.sleep(pause)
            pause = min(pause * 2, FIFO_LATEST_LOOK)

    def _waits_for_reader(self) -> bool:
        """Whether the file is a FIFO that this opener would write into."""
        if not isinstance(self._source, str) or not parse_mode(self._mode).writable:
            return False
        try:
            return stat.S_ISFIFO(os.stat(self._source).st_mode)
        except OSError:
            return False

    def __await__(self) -> Generator[Any, None, File[AnyStr]]:
        return self._open().__await__()

    async def __aenter__(self) -> File[AnyStr]:
        if self._entered is not None:
            raise RuntimeError("this opener is already in an async with block")
        self._entered = await self._open()
        return self._entered

    async def __aexit__(
        self,
        exc_type: type[BaseException] | None,
        exc: BaseException | None,
        traceback: TracebackType | None,
    ) -> None:
        file, self._entered = self._entered, None
        if file is not None:
            await file.close()


@overload
def open(
    file: FilePath | int,
    mode: OpenTextMode = "r",
    buffering: int = -1,
    encoding: str | None = None,
    errors: str | None = None,
    newline: str | None = None,
    *,
    owns_fd: bool = False,
) -> FileOpener[str]: ...
@overload
def open(
    file: FilePath | int,
    mode: OpenBinaryMode,
    buffering: int = -1,
    encoding: None = None,
    errors: None = None,
    newline: None = None,
    *,
    owns_fd: bool = False,
) -> FileOpener[bytes]: ...
@overload
def open(
    file: FilePath | int,
    mode: str,
    buffering: int = -1,
    encoding: str | None = None,
    errors: str | None = None,
    newline: str | None = None,
    *,
    owns_fd: bool = False,
) -> FileOpener[Any]: ...


def open(
    file: FilePath | int,
    mode: str = "r",
    buffering: int = -1,
    encoding: str | None = None,
    errors: str | None = None,
    newline: str | None = None,
    *,
    owns_fd: bool = False,
) -> FileOpener[Any]:
    """Opens a file for asynchronous I/O on the running event loop, as open() opens one.

    Use it as ``async with torvane.open(path) as f:`` (the file is closed when the block
    ends, also when it raises) or as ``f = await torvane.open(path)`` (close it with
    ``await f.close()`` or ``async with f:``).

    ``mode``, ``buffering``, ``encoding``, ``errors`` and ``newline`` are open()'s, checked
    with its rules and messages when ``open`` is called. A binary mode gives a
    :class:`BinaryFile` (``File[bytes]``), a text mode a :class:`TextFile` (``File[str]``).
    ``buffering`` is the size of the pieces read ahead and written behind (64 KiB by
    default; 1 in a text mode flushes after every line).

    ``file`` is a str, bytes or os.PathLike path, or an open file descriptor. A descriptor
    is adopted: the file is opened again for asynchronous I/O with the descriptor's access
    and its O_APPEND, O_SYNC and O_DSYNC (O_APPEND means append mode), reading and writing
    start at offset 0, and the descriptor itself is closed at once when ``owns_fd`` is true
    and never touched when it is false. A mode that writes needs a descriptor open for
    writing.

    Errors of opening are raised when the opener is awaited or entered, as open() raises
    them: FileNotFoundError, IsADirectoryError, PermissionError, ... with the POSIX errno and
    the file name.
    """
    if isinstance(file, bool):
        # bool is an int, but True is far more likely a mistake than descriptor 1.
        raise TypeError("expected a path or a file descriptor, not bool")
    buffer_size, text = checked_arguments(mode, buffering, encoding, errors, newline)
    source: str | int
    if isinstance(file, int):
        source = file
        name: object = file
    else:
        if owns_fd:
            raise ValueError("owns_fd applies to file descriptors only")
        source = path_text(file)
        # As open() names its files: the path as os.fspath gives it, bytes for bytes.
        name = os.fspath(file)
    return FileOpener(source, mode, buffer_size, text, owns_fd, name)
