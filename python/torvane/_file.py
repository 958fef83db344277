"""torvane.open and the file object it gives: the native AsyncFile with async-with support."""

from __future__ import annotations

import os
from collections.abc import Generator
from types import TracebackType
from typing import Any, Self, TypeAlias

from _torvane import AsyncFile

FilePath: TypeAlias = str | bytes | os.PathLike[str] | os.PathLike[bytes]


class File(AsyncFile):
    """An open file: the native AsyncFile, usable with ``async with``.

    Every I/O method is the native one, called with no Python in between: ``read``,
    ``read_at``, ``readinto``, ``write`` and ``write_at`` return asyncio futures, as do
    ``seek``, ``tell``, ``truncate``, ``flush`` and ``close``. ``async with file:`` closes
    the file when the block ends, also when it ends with an exception.
    """

    __slots__ = ()

    async def __aenter__(self) -> Self:
        return self

    async def __aexit__(
        self,
        exc_type: type[BaseException] | None,
        exc: BaseException | None,
        traceback: TracebackType | None,
    ) -> None:
        await self.close()


def path_text(path: FilePath) -> str:
    """The path as the str the native constructor takes.

    Path objects go through os.fspath and bytes through os.fsdecode. A path with a NUL
    character or one that has no UTF-8 form (undecodable bytes) is refused here: the
    native side would otherwise cut the path at the NUL, or reject it as a type error.
    """
    text = os.fspath(path)
    if isinstance(text, bytes):
        text = os.fsdecode(text)
    if "\0" in text:
        raise ValueError("embedded null character in path")
    try:
        text.encode("utf-8")
    except UnicodeEncodeError as error:
        raise ValueError(f"path has no UTF-8 form: {text!r}") from error
    return text


class FileOpener:
    """What :func:`open` returns: await it for the file, or enter it with ``async with``.

    The file is opened when the opener is awaited or entered, never before, so an opener
    that is dropped unused leaves nothing open. Each await or entry opens the file anew.
    """

    __slots__ = ("_source", "_mode", "_owns_fd", "_entered")

    def __init__(self, source: FilePath | int, mode: str, owns_fd: bool) -> None:
        if isinstance(source, bool):
            # bool is an int, but True is far more likely a mistake than descriptor 1.
            raise TypeError("expected a path or a file descriptor, not bool")
        if isinstance(source, int):
            self._source: str | int = source
        else:
            if owns_fd:
                raise ValueError("owns_fd applies to file descriptors only")
            self._source = path_text(source)
        self._mode = mode
        self._owns_fd = owns_fd
        self._entered: File | None = None

    def _make(self) -> File:
        if isinstance(self._source, int):
            return File(self._source, self._mode, self._owns_fd)
        return File(self._source, self._mode)

    async def _open(self) -> File:
        return self._make()

    def __await__(self) -> Generator[Any, None, File]:
        return self._open().__await__()

    async def __aenter__(self) -> File:
        if self._entered is not None:
            raise RuntimeError("this opener is already in an async with block")
        self._entered = self._make()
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


def open(path_or_fd: FilePath | int, mode: str = "rb", *, owns_fd: bool = False) -> FileOpener:
    """Opens a file for asynchronous I/O on the running event loop.

    Use it as ``async with torvane.open(path, "rb") as f:`` (the file is closed when the
    block ends, also when it raises) or as ``f = await torvane.open(path, "rb")`` (close it
    with ``await f.close()`` or ``async with f:``).

    ``path_or_fd`` is a str, bytes or os.PathLike path, or an open file descriptor. A
    descriptor is adopted: the file is opened again for asynchronous I/O with the
    descriptor's access and its O_APPEND, O_SYNC and O_DSYNC (O_APPEND means append mode),
    reading and writing start at offset 0, and the descriptor itself is closed at once when
    ``owns_fd`` is true and never touched when it is false. A mode that writes needs a
    descriptor open for writing.

    ``mode`` holds the letters r, w, a, x and +, in any order; b and t are accepted and
    ignored (all I/O is binary). Errors of opening (FileNotFoundError, PermissionError,
    FileExistsError, ValueError for a bad mode or an O_DIRECT descriptor) are raised when the
    opener is awaited or entered; a path or descriptor of the wrong type raises TypeError at
    once.
    """
    return FileOpener(path_or_fd, mode, owns_fd)
