"""Temporary files and directories for asynchronous I/O, as async context managers with the
signatures of the standard library's tempfile:

    async with torvane.tempfile.TemporaryFile() as f:          # File[bytes], no name on disk
    async with torvane.tempfile.NamedTemporaryFile("w+") as f:  # File[str]; f.name is its path
    async with torvane.tempfile.TemporaryDirectory() as path:   # str

The files and the directory are made (tempfile.mkstemp, tempfile.mkdtemp) when the block is
entered and removed when it ends; a directory's tree is removed in a worker thread, so a
large one does not hold up the event loop.
"""

from __future__ import annotations

import asyncio
import os
import shutil
import tempfile as _tempfile
from types import TracebackType
from typing import Any, AnyStr, Generic, overload

from ._file import File
from ._opener import OpenBinaryMode, OpenTextMode, checked_arguments, make_file

__all__ = ["NamedTemporaryFile", "TemporaryDirectory", "TemporaryFile"]


class _TemporaryFile(Generic[AnyStr]):
    """A temporary file made when the block is entered, closed and gone when it ends."""

    __slots__ = ("_arguments", "_place", "_named", "_delete", "_entered")

    def __init__(
        self,
        mode: str,
        buffering: int,
        encoding: str | None,
        newline: str | None,
        suffix: str | None,
        prefix: str | None,
        dir: str | os.PathLike[str] | None,
        errors: str | None,
        named: bool,
        delete: bool,
    ) -> None:
        # Refused as open() refuses them, before anything is made.
        # Warnings point at the call of TemporaryFile or NamedTemporaryFile.
        buffer_size, text = checked_arguments(mode, buffering, encoding, errors, newline, stacklevel=3)
        self._arguments = (mode, buffer_size, text)
        self._place = (suffix, prefix, dir)
        self._named = named
        self._delete = delete
        self._entered: tuple[File[AnyStr], str] | None = None

    async def __aenter__(self) -> File[AnyStr]:
        if self._entered is not None:
            raise RuntimeError("this temporary file is already in an async with block")
        fd, path = _tempfile.mkstemp(*self._place)
        try:
            if not self._named:
                os.unlink(path)
            mode, buffer_size, text = self._arguments
            file: File[AnyStr] = make_file(fd, mode, buffer_size, text, True, path if self._named else fd)
        except BaseException:
            if self._named:
                os.unlink(path)
            raise
        self._entered = (file, path)
        return file

    async def __aexit__(
        self,
        exc_type: type[BaseException] | None,
        exc: BaseException | None,
        traceback: TracebackType | None,
    ) -> None:
        assert self._entered is not None
        (file, path), self._entered = self._entered, None
        try:
            await file.close()
        finally:
            if self._named and self._delete:
                try:
                    os.unlink(path)
                except FileNotFoundError:
                    pass  # removed inside the block already


@overload
def TemporaryFile(
    mode: OpenBinaryMode = "w+b",
    buffering: int = -1,
    encoding: None = None,
    newline: None = None,
    suffix: str | None = None,
    prefix: str | None = None,
    dir: str | os.PathLike[str] | None = None,
    *,
    errors: None = None,
) -> _TemporaryFile[bytes]: ...
@overload
def TemporaryFile(
    mode: OpenTextMode,
    buffering: int = -1,
    encoding: str | None = None,
    newline: str | None = None,
    suffix: str | None = None,
    prefix: str | None = None,
    dir: str | os.PathLike[str] | None = None,
    *,
    errors: str | None = None,
) -> _TemporaryFile[str]: ...
def TemporaryFile(
    mode: str = "w+b",
    buffering: int = -1,
    encoding: str | None = None,
    newline: str | None = None,
    suffix: str | None = None,
    prefix: str | None = None,
    dir: str | os.PathLike[str] | None = None,
    *,
    errors: str | None = None,
) -> _TemporaryFile[Any]:
    """A file with no name on disk: ``async with TemporaryFile() as f:``. Its name is its
    descriptor's number; it is gone once closed, at the end of the block."""
    return _TemporaryFile(mode, buffering, encoding, newline, suffix, prefix, dir, errors, False, False)


@overload
def NamedTemporaryFile(
    mode: OpenBinaryMode = "w+b",
    buffering: int = -1,
    encoding: None = None,
    newline: None = None,
    suffix: str | None = None,
    prefix: str | None = None,
    dir: str | os.PathLike[str] | None = None,
    delete: bool = True,
    *,
    errors: None = None,
) -> _TemporaryFile[bytes]: ...
@overload
def NamedTemporaryFile(
    mode: OpenTextMode,
    buffering: int = -1,
    encoding: str | None = None,
    newline: str | None = None,
    suffix: str | None = None,
    prefix: str | None = None,
    dir: str | os.PathLike[str] | None = None,
    delete: bool = True,
    *,
    errors: str | None = None,
) -> _TemporaryFile[str]: ...
def NamedTemporaryFile(
    mode: str = "w+b",
    buffering: int = -1,
    encoding: str | None = None,
    newline: str | None = None,
    suffix: str | None = None,
    prefix: str | None = None,
    dir: str | os.PathLike[str] | None = None,
    delete: bool = True,
    *,
    errors: str | None = None,
) -> _TemporaryFile[Any]:
    """A file with a name on disk (``f.name``): ``async with NamedTemporaryFile() as f:``.
    It is closed at the end of the block, and removed then unless ``delete`` is false."""
    return _TemporaryFile(mode, buffering, encoding, newline, suffix, prefix, dir, errors, True, delete)


class TemporaryDirectory:
    """A directory made when the block is entered (``async with TemporaryDirectory() as path``)
    and removed with everything in it when the block ends, or by ``await cleanup()``."""

    __slots__ = ("_place", "_ignore_cleanup_errors", "name")

    def __init__(
        self,
        suffix: str | None = None,
        prefix: str | None = None,
        dir: str | os.PathLike[str] | None = None,
        ignore_cleanup_errors: bool = False,
    ) -> None:
        self._place = (suffix, prefix, dir)
        self._ignore_cleanup_errors = ignore_cleanup_errors
        self.name: str | None = None

    async def __aenter__(self) -> str:
        if self.name is not None:
            raise RuntimeError("this temporary directory is already in an async with block")
        self.name = _tempfile.mkdtemp(*self._place)
        return self.name

    async def cleanup(self) -> None:
        """Removes the directory and its contents; does nothing when it is already gone."""
        name, self.name = self.name, None
        if name is not None and os.path.lexists(name):
            await asyncio.to_thread(shutil.rmtree, name, ignore_errors=self._ignore_cleanup_errors)

    async def __aexit__(
        self,
        exc_type: type[BaseException] | None,
        exc: BaseException | None,
        traceback: TracebackType | None,
    ) -> None:
        await self.cleanup()
