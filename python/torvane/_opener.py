"""torvane.open: Python's open() for asynchronous files."""

from __future__ import annotations

import asyncio
import errno
import os
import stat
from collections.abc import Awaitable, Callable, Generator
from types import TracebackType
from typing import Any, AnyStr, Generic, Literal, Protocol, TypeAlias, TypeVar, overload

from . import os as _tos
from _torvane import AsyncFile

from ._file import BinaryFile, File, FilePath, system_path
from ._modes import TextSettings, check_argument_types, parse_mode, shown_binary_mode, text_settings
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
    source: str | int,
    mode: str,
    buffer_size: int,
    text: TextSettings | None,
    closefd: bool,
    name: str | bytes | int | None = None,
    made: bool = False,
) -> Any:
    """Opens `source` with arguments open() has checked: a BinaryFile, or a TextFile over one.
    The file's name is `name`, or `source` when `name` is None. `made`: the descriptor
    `source` was opened in `mode` already, so an "x" mode must not make the file anew."""
    binary = open_binary(source, mode, buffer_size, closefd, name, made=made)
    return binary if text is None else TextFile(binary, mode, text)


async def open_file(
    source: str | int, mode: str, buffer_size: int, text: TextSettings | None, closefd: bool,
    name: str | bytes | int | None = None,
) -> Any:
    """make_file, except that a mode with w cuts an existing file through a worker: cutting a
    big file frees its blocks, which would keep the loop waiting for tens of milliseconds."""
    cuts = "w" in mode and isinstance(source, str)
    binary = open_binary(source, mode, buffer_size, closefd, name, truncate=not cuts)
    if cuts:
        try:
            # Only a big regular file is left to cut; its known size says which.
            if await binary.seek(0, 2):
                # The native truncate, which brings the position back to the new end.
                await AsyncFile.truncate(binary, 0)
        except BaseException as error:
            binary._close_impl()
            if isinstance(error, OSError):
                error.filename = binary.name
            raise
    return binary if text is None else TextFile(binary, mode, text)


def open_binary(
    source: str | int, mode: str, buffer_size: int, closefd: bool, name: str | bytes | int | None,
    truncate: bool = True, made: bool = False,
) -> BinaryFile:
    binary_mode = mode.replace("t", "") + ("" if "b" in mode else "b")
    if made:
        binary_mode = binary_mode.replace("x", "w")
    try:
        binary = BinaryFile(source, binary_mode, buffer_size, closefd, _truncate=truncate)
    except OSError as error:
        # An error names the file as the file is named: a bytes path stays bytes, as in open()'s.
        if name is not None and error.filename is not None:
            error.filename = name
        raise
    if name is not None:
        binary.name = name
    if made:
        binary.mode = shown_binary_mode(parse_mode(mode))
    return binary


def opener_flags(mode: str) -> int:
    """The flags open() hands an opener for `mode`, as FileIO makes them."""
    parsed = parse_mode(mode)
    kind = parsed.native[0]
    access = os.O_RDWR if "+" in parsed.native else os.O_RDONLY if kind == "r" else os.O_WRONLY
    creation = {"r": 0, "w": os.O_CREAT | os.O_TRUNC, "x": os.O_CREAT | os.O_EXCL, "a": os.O_CREAT | os.O_APPEND}
    return access | creation[kind] | os.O_CLOEXEC


async def open_by_system_path(path: bytes, mode: str, name: str | bytes) -> int:
    """A descriptor of the file at `path`, opened by torvane.os as open() opens it for `mode`:
    for a path whose bytes are no UTF-8, which the native side cannot name."""
    fd = await _tos._open_file(path, mode, name=name)
    try:
        if stat.S_ISDIR(os.fstat(fd).st_mode):
            # open() refuses a directory it could open for reading.
            raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), name)
    except BaseException:
        os.close(fd)
        raise
    return fd


def checked_arguments(
    mode: str, buffering: int, encoding: str | None, errors: str | None, newline: str | None, stacklevel: int
) -> tuple[int, TextSettings | None]:
    """Checks open()'s arguments beside the file as open() does; returns the buffer size and
    the text settings (None for a binary mode). Warnings (EncodingWarning, line buffering in
    a binary mode) point at the caller ``stacklevel`` frames up (1: this function's caller)."""
    buffering = check_argument_types(mode, buffering, encoding, errors, newline)
    parsed = parse_mode(mode, encoding, errors, newline)
    return text_settings(parsed, buffering, encoding, errors, newline, stacklevel + 1)


Opener: TypeAlias = Callable[[Any, int], int]


class _Closable(Protocol):
    def close(self) -> Awaitable[None]: ...


_Made = TypeVar("_Made", bound=_Closable)


class OpensOnEntry(Generic[_Made]):
    """An async context manager that makes its object when the block is entered (_open) and
    closes it when the block ends; one block at a time. `_what` names it in the error."""

    __slots__ = ("_entered",)
    _what = "object"

    def __init__(self) -> None:
        self._entered: _Made | None = None

    async def _open(self) -> _Made:
        raise NotImplementedError

    async def __aenter__(self) -> _Made:
        if self._entered is not None:
            raise RuntimeError(f"this {self._what} is already in an async with block")
        self._entered = await self._open()
        return self._entered

    async def __aexit__(
        self,
        exc_type: type[BaseException] | None,
        exc: BaseException | None,
        traceback: TracebackType | None,
    ) -> None:
        made, self._entered = self._entered, None
        if made is not None:
            await made.close()


class FileOpener(OpensOnEntry["File[AnyStr]"], Generic[AnyStr]):
    """What :func:`open` returns: await it for the file, or enter it with ``async with``.

    The file is opened when the opener is awaited or entered, never before, so an opener
    that is dropped unused leaves nothing open. Each await or entry opens the file anew.
    """

    __slots__ = ("_source", "_mode", "_buffer_size", "_text", "_closefd", "_opener", "_given", "_name")
    _what = "opener"

    def __init__(
        self,
        source: str | bytes | int,
        mode: str,
        buffer_size: int,
        text: TextSettings | None,
        closefd: bool,
        name: str | bytes | int,
        opener: Opener | None = None,
        given: object = None,
    ) -> None:
        self._source = source
        self._name = name
        self._mode = mode
        self._buffer_size = buffer_size
        self._text = text
        self._closefd = closefd
        self._opener = opener
        self._given = given  # the path as os.fspath gives it, which an opener is called with
        super().__init__()

    async def _open(self) -> File[AnyStr]:
        # A FIFO opened for writing has no reader yet: open() would wait for one, and so does
        # this, looking again now and then, with the loop free meanwhile. (A thread blocked in
        # open() would make its own writer end, which hands a reader that comes after a
        # cancel an empty stream.)
        pause = FIFO_FIRST_LOOK
        while True:
            try:
                return await self._make()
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

    async def _make(self) -> File[AnyStr]:
        source, mode = self._source, self._mode
        if self._opener is not None:
            fd = self._opener(self._given, opener_flags(mode))
            if not isinstance(fd, int):
                raise TypeError("expected integer from opener")
            if fd < 0:
                raise ValueError(f"opener returned {fd}")
            try:
                # The descriptor is the file's: open() closes it with the file, or when it fails.
                adopted: File[AnyStr] = make_file(fd, mode, self._buffer_size, self._text, True, self._name)
            except BaseException:
                os.close(fd)
                raise
            return adopted
        if isinstance(source, bytes):
            # A path with no UTF-8 form, which torvane.os opens on a worker.
            assert not isinstance(self._name, int)
            fd = await open_by_system_path(source, mode, self._name)
            made: File[AnyStr] = make_file(fd, mode, self._buffer_size, self._text, True, self._name, made=True)
            return made
        opened: File[AnyStr] = await open_file(source, mode, self._buffer_size, self._text, self._closefd, self._name)
        return opened

    def __await__(self) -> Generator[Any, None, File[AnyStr]]:
        return self._open().__await__()


@overload
def open(
    file: FilePath | int,
    mode: OpenTextMode = "r",
    buffering: int = -1,
    encoding: str | None = None,
    errors: str | None = None,
    newline: str | None = None,
    closefd: bool = True,
    opener: Opener | None = None,
    *,
    owns_fd: bool | None = None,
) -> FileOpener[str]: ...
@overload
def open(
    file: FilePath | int,
    mode: OpenBinaryMode,
    buffering: int = -1,
    encoding: None = None,
    errors: None = None,
    newline: None = None,
    closefd: bool = True,
    opener: Opener | None = None,
    *,
    owns_fd: bool | None = None,
) -> FileOpener[bytes]: ...
@overload
def open(
    file: FilePath | int,
    mode: str,
    buffering: int = -1,
    encoding: str | None = None,
    errors: str | None = None,
    newline: str | None = None,
    closefd: bool = True,
    opener: Opener | None = None,
    *,
    owns_fd: bool | None = None,
) -> FileOpener[Any]: ...


def open(
    file: FilePath | int,
    mode: str = "r",
    buffering: int = -1,
    encoding: str | None = None,
    errors: str | None = None,
    newline: str | None = None,
    closefd: bool = True,
    opener: Opener | None = None,
    *,
    owns_fd: bool | None = None,
) -> FileOpener[Any]:
    """Opens a file for asynchronous I/O on the running event loop, as open() opens one.

    Use it as ``async with torvane.open(path) as f:`` (the file is closed when the block
    ends, also when it raises) or as ``f = await torvane.open(path)`` (close it with
    ``await f.close()`` or ``async with f:``).

    The arguments are open()'s, checked with its rules and messages when ``open`` is
    called. A binary mode gives a :class:`BinaryFile` (``File[bytes]``), a text mode a
    :class:`TextFile` (``File[str]``). ``buffering`` is the size of the pieces read ahead and
    written behind (64 KiB by default; 1 in a text mode flushes after every line).

    ``file`` is a str, bytes or os.PathLike path, or an open file descriptor. A descriptor
    is adopted as open() adopts it: the mode empties or refuses nothing, reading and writing
    start at the descriptor's offset and leave it after what they moved (at the end in
    append mode), and it keeps its O_APPEND, O_SYNC and O_DSYNC. It is closed with the file
    unless ``closefd`` is false (``owns_fd`` is another name for ``closefd``). A mode that
    writes needs a descriptor open for writing. ``opener(file, flags)``, when given, is
    called when the file opens, with open()'s flags for the mode, and returns the descriptor
    to adopt.

    Errors of opening are raised when the opener is awaited or entered, as open() raises
    them: FileNotFoundError, IsADirectoryError, PermissionError, ... with the POSIX errno and
    the file name.
    """
    if isinstance(file, bool):
        # bool is an int, but True is far more likely a mistake than descriptor 1.
        raise TypeError("expected a path or a file descriptor, not bool")
    if owns_fd is not None:
        closefd = owns_fd
    buffer_size, text = checked_arguments(mode, buffering, encoding, errors, newline, stacklevel=2)
    if opener is not None and not callable(opener):
        raise TypeError(f"'{type(opener).__name__}' object is not callable")
    source: str | bytes | int
    if isinstance(file, int):
        source = file
        name: str | bytes | int = file
        opener = None  # as open() takes a descriptor: there is nothing to open
    else:
        if not closefd:
            raise ValueError("Cannot use closefd=False with file name")
        source = system_path(file)
        # As open() names its files: the path as os.fspath gives it, bytes for bytes.
        name = os.fspath(file)
    return FileOpener(source, mode, buffer_size, text, closefd, name, opener, name)
