"""Temporary files and directories for asynchronous I/O, as async context managers with the
signatures of the standard library's tempfile:

    async with torvane.tempfile.TemporaryFile() as f:          # File[bytes], no name on disk
    async with torvane.tempfile.NamedTemporaryFile("w+") as f:  # File[str]; f.name is its path
    async with torvane.tempfile.SpooledTemporaryFile(1 << 20) as f:  # in memory until 1 MiB
    async with torvane.tempfile.TemporaryDirectory() as path:   # str

Files and directories are made as tempfile.mkstemp and tempfile.mkdtemp make them (a new
random name in ``dir``, readable and writable by the owner alone), and removed, through
torvane.os's path: on a worker or in the ring, never on the event loop's thread or in its
executor. They are made when the block is entered and removed when it ends.
"""

from __future__ import annotations

import errno
import inspect
import io
import os
import secrets
import sys
import tempfile as _tempfile
from collections.abc import Awaitable, Callable, Iterable
from types import TracebackType
from typing import TYPE_CHECKING, Any, AnyStr, Generic, overload

if TYPE_CHECKING:
    from typing_extensions import Buffer

from . import os as _tos
from ._file import BinaryFile, File
from ._modes import TextSettings
from ._opener import OpenBinaryMode, OpenTextMode, OpensOnEntry, checked_arguments, make_file
from ._text import TextFile

__all__ = ["NamedTemporaryFile", "SpooledFile", "SpooledTemporaryFile", "TemporaryDirectory", "TemporaryFile"]

# tempfile's letters for its names, eight of them a name; it gives up after as many tries.
_NAME_LETTERS = "abcdefghijklmnopqrstuvwxyz0123456789_"
_NAME_LENGTH = 8
_TRIES = os.TMP_MAX


async def _new_name(suffix: str | None, prefix: str | None, dir: str | os.PathLike[str] | None,
                    make: Callable[[str], Awaitable[Any]], absolute: bool = True) -> tuple[str, Any]:  # fmt: skip
    """Makes something new under a random name in ``dir`` with ``make`` (which fails with
    FileExistsError when the name is taken) as tempfile names it; returns its path (absolute
    when ``absolute``) and what ``make`` gave."""
    directory = _tempfile.gettempdir() if dir is None else os.fspath(dir)
    for _ in range(_TRIES):
        name = "".join(secrets.choice(_NAME_LETTERS) for _ in range(_NAME_LENGTH))
        path = os.path.join(directory, (prefix if prefix is not None else "tmp") + name + (suffix or ""))
        if absolute:
            path = os.path.abspath(path)
        try:
            return path, await make(path)
        except FileExistsError:
            continue
    raise FileExistsError(errno.EEXIST, "No usable temporary file name found")


async def _remove_tree(path: str, ignore_errors: bool) -> None:
    """Removes the directory ``path`` and everything in it, links themselves and not what they
    lead to, as shutil.rmtree; what is already gone is no error."""

    async def attempt(removal: Awaitable[object]) -> None:
        try:
            await removal
        except FileNotFoundError:
            pass
        except OSError:
            if not ignore_errors:
                raise

    try:
        entries = await _tos.scandir(path)
    except FileNotFoundError:
        return
    except OSError:
        if ignore_errors:
            return
        raise
    with entries:
        for entry in entries:
            try:
                is_directory = entry.is_dir(follow_symlinks=False)
            except OSError:
                is_directory = False
            if is_directory:
                await _remove_tree(entry.path, ignore_errors)
            else:
                await attempt(_tos.remove(entry.path))
    await attempt(_tos.rmdir(path))


async def _new_file(suffix: str | None, prefix: str | None, dir: str | os.PathLike[str] | None) -> tuple[str, int]:
    """A new file as tempfile.mkstemp makes it (mode 0o600): its absolute path and descriptor."""
    path, fd = await _new_name(suffix, prefix, dir, lambda path: _tos._open_file(path, "x+", 0o600, follow_symlinks=False))
    return path, fd


async def _open_new(
    arguments: tuple[str, int, TextSettings | None], place: tuple[str | None, str | None, str | os.PathLike[str] | None],
    named: bool,
) -> tuple[Any, str]:
    """A new temporary file opened with open()'s checked ``arguments``: the file (named by its
    path when ``named``, else by its descriptor, its name removed from the disk at once) and
    its path."""
    path, fd = await _new_file(*place)
    try:
        if not named:
            await _tos.remove(path)
        mode, buffer_size, text = arguments
        return make_file(fd, mode, buffer_size, text, True, path if named else fd), path
    except BaseException:
        if named:
            await _tos.remove(path)
        raise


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
        opened, path = await _open_new(self._arguments, self._place, self._named)
        file: File[AnyStr] = opened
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
                    await _tos.remove(path)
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
    delete_on_close: bool = True,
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
    delete_on_close: bool = True,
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
    delete_on_close: bool = True,
) -> _TemporaryFile[Any]:
    """A file with a name on disk (``f.name``): ``async with NamedTemporaryFile() as f:``.
    It is closed at the end of the block, and removed then unless ``delete`` is false.
    ``delete_on_close`` (Python 3.12's) is taken for programs written for it: the file is
    removed at the end of the block either way, also when it was closed inside it."""
    return _TemporaryFile(mode, buffering, encoding, newline, suffix, prefix, dir, errors, True, delete)


class SpooledFile(Generic[AnyStr]):
    """What :func:`SpooledTemporaryFile` gives: a file kept in memory (io.BytesIO, or an
    io.TextIOWrapper over one in a text mode) until it grows past ``max_size`` or
    ``rollover()`` is awaited, then a torvane temporary file holding the same data at the same
    position. Its methods are coroutines whichever it is, as a File's are."""

    __slots__ = ("_memory", "_file", "_max_size", "_arguments", "_place", "_mode")

    def __init__(
        self,
        max_size: int,
        arguments: tuple[str, int, TextSettings | None],
        place: tuple[str | None, str | None, str | os.PathLike[str] | None],
    ) -> None:
        mode, _, text = arguments
        memory: Any = io.BytesIO()
        if text is not None:
            memory = io.TextIOWrapper(memory, text.encoding, text.errors, text.newline)
        self._memory: Any = memory
        self._file: File[AnyStr] | None = None
        self._max_size = max_size
        self._arguments = arguments
        self._place = place
        self._mode = mode

    @property
    def _rolled(self) -> bool:
        """Whether the data moved to a file on disk, as tempfile's attribute of that name says."""
        return self._file is not None

    @property
    def _current(self) -> Any:
        return self._memory if self._file is None else self._file

    async def rollover(self) -> None:
        """Moves the data to a temporary file on disk, unless it is there already."""
        if self._file is not None:
            return
        memory = self._memory
        if memory.closed:
            raise ValueError("I/O operation on closed file.")
        opened, _ = await _open_new(self._arguments, self._place, named=False)
        file: File[AnyStr] = opened
        binary: BinaryFile = opened.buffer if isinstance(opened, TextFile) else opened
        if isinstance(memory, io.BytesIO):
            data, position, skip = memory.getvalue(), memory.tell(), 0
        else:
            # A text position packs the byte offset decoding starts from (the low 64 bits) and
            # how many characters after it; the encoder's bytes are all in the buffer.
            memory.flush()
            cookie = memory.tell()
            data, position, skip = memory.buffer.getvalue(), cookie & ((1 << 64) - 1), cookie >> 192
        from ._conveniences import write_all

        await write_all(binary, data)
        await file.seek(position)
        if skip:
            await file.read(skip)
        self._file, self._memory = file, None
        memory.close()

    async def _after_write(self) -> None:
        if self._file is None and self._max_size and self._memory.tell() > self._max_size:
            await self.rollover()

    async def read(self, size: int | None = -1, /) -> AnyStr:
        result: AnyStr = await _maybe_await(self._current.read(size))
        return result

    async def readline(self, size: int | None = -1, /) -> AnyStr:
        result: AnyStr = await _maybe_await(self._current.readline(size))
        return result

    async def readlines(self, hint: int | None = -1, /) -> list[AnyStr]:
        result: list[AnyStr] = await _maybe_await(self._current.readlines(hint))
        return result

    @overload
    async def write(self: SpooledFile[bytes], data: Buffer, /) -> int: ...
    @overload
    async def write(self: SpooledFile[str], data: str, /) -> int: ...
    async def write(self, data: Buffer | str, /) -> int:
        written: int = await _maybe_await(self._current.write(data))
        await self._after_write()
        return written

    async def writelines(self, lines: Iterable[AnyStr], /) -> None:
        await _maybe_await(self._current.writelines(lines))
        await self._after_write()

    async def seek(self, offset: int, whence: int = 0, /) -> int:
        position: int = await _maybe_await(self._current.seek(offset, whence))
        return position

    async def tell(self) -> int:
        position: int = await _maybe_await(self._current.tell())
        return position

    async def truncate(self, size: int | None = None, /) -> int:
        if size is not None and self._max_size and size > self._max_size:
            await self.rollover()
        result: int = await _maybe_await(self._current.truncate(size))
        return result

    async def flush(self) -> None:
        await _maybe_await(self._current.flush())

    async def close(self) -> None:
        """Closes the file (what was in memory is gone with it); closing again does nothing."""
        await _maybe_await(self._current.close())

    @property
    def closed(self) -> bool:
        closed: bool = self._current.closed
        return closed

    @property
    def mode(self) -> str:
        """The mode asked for while in memory; the file's once on disk, as tempfile's."""
        return self._mode if self._file is None else self._file.mode

    @property
    def name(self) -> str | bytes | int | None:
        """None while in memory, then the file's descriptor."""
        return None if self._file is None else self._file.name

    @property
    def encoding(self) -> str:
        encoding: str = self._current.encoding
        return encoding

    @property
    def errors(self) -> str:
        errors: str = self._current.errors
        return errors

    @property
    def newlines(self) -> str | tuple[str, ...] | None:
        newlines: str | tuple[str, ...] | None = self._current.newlines
        return newlines

    def fileno(self) -> int:
        """The descriptor of the file on disk; io.UnsupportedOperation while the data is still in
        memory (``await rollover()`` first: moving it is not done in a call that cannot await)."""
        if self._file is None:
            raise io.UnsupportedOperation("fileno: the file is in memory; await rollover() first")
        return self._file.fileno()

    def readable(self) -> bool:
        readable: bool = self._current.readable()
        return readable

    def writable(self) -> bool:
        writable: bool = self._current.writable()
        return writable

    def seekable(self) -> bool:
        seekable: bool = self._current.seekable()
        return seekable

    def isatty(self) -> bool:
        isatty: bool = self._current.isatty()
        return isatty

    def __aiter__(self) -> SpooledFile[AnyStr]:
        return self

    async def __anext__(self) -> AnyStr:
        line = await self.readline()
        if not line:
            raise StopAsyncIteration
        return line

    async def __aenter__(self) -> SpooledFile[AnyStr]:
        return self

    async def __aexit__(
        self,
        exc_type: type[BaseException] | None,
        exc: BaseException | None,
        traceback: TracebackType | None,
    ) -> None:
        await self.close()


async def _maybe_await(value: Any) -> Any:
    """The value of an in-memory call as it is, of a file's call awaited."""
    return await value if inspect.isawaitable(value) else value


class _SpooledTemporaryFile(OpensOnEntry["SpooledFile[AnyStr]"], Generic[AnyStr]):
    """A spooled temporary file made when the block is entered, closed and gone when it ends."""

    __slots__ = ("_max_size", "_arguments", "_place")
    _what = "temporary file"

    def __init__(self, max_size: int, arguments: tuple[str, int, TextSettings | None],
                 place: tuple[str | None, str | None, str | os.PathLike[str] | None]) -> None:  # fmt: skip
        super().__init__()
        self._max_size = max_size
        self._arguments = arguments
        self._place = place

    async def _open(self) -> SpooledFile[AnyStr]:
        return SpooledFile(self._max_size, self._arguments, self._place)


@overload
def SpooledTemporaryFile(
    max_size: int = 0,
    mode: OpenBinaryMode = "w+b",
    buffering: int = -1,
    encoding: None = None,
    newline: None = None,
    suffix: str | None = None,
    prefix: str | None = None,
    dir: str | os.PathLike[str] | None = None,
    *,
    errors: None = None,
) -> _SpooledTemporaryFile[bytes]: ...
@overload
def SpooledTemporaryFile(
    max_size: int,
    mode: OpenTextMode,
    buffering: int = -1,
    encoding: str | None = None,
    newline: str | None = None,
    suffix: str | None = None,
    prefix: str | None = None,
    dir: str | os.PathLike[str] | None = None,
    *,
    errors: str | None = None,
) -> _SpooledTemporaryFile[str]: ...
def SpooledTemporaryFile(
    max_size: int = 0,
    mode: str = "w+b",
    buffering: int = -1,
    encoding: str | None = None,
    newline: str | None = None,
    suffix: str | None = None,
    prefix: str | None = None,
    dir: str | os.PathLike[str] | None = None,
    *,
    errors: str | None = None,
) -> _SpooledTemporaryFile[Any]:
    """A file kept in memory until it grows past ``max_size`` bytes (or characters, in a text
    mode; 0: no limit) or ``rollover()`` is awaited, then on disk as a TemporaryFile:
    ``async with SpooledTemporaryFile(1 << 20) as f:``. Gone at the end of the block."""
    buffer_size, text = checked_arguments(mode, buffering, encoding, errors, newline, stacklevel=2)
    return _SpooledTemporaryFile(max_size, (mode, buffer_size, text), (suffix, prefix, dir))


class TemporaryDirectory:
    """A directory made when the block is entered (``async with TemporaryDirectory() as path``)
    as tempfile.mkdtemp makes it (mode 0o700), and removed with everything in it when the block
    ends (unless ``delete`` is false, as with Python 3.12's), or by ``await cleanup()``."""

    __slots__ = ("_place", "_ignore_cleanup_errors", "_delete", "_entered", "name")

    def __init__(
        self,
        suffix: str | None = None,
        prefix: str | None = None,
        dir: str | os.PathLike[str] | None = None,
        ignore_cleanup_errors: bool = False,
        *,
        delete: bool = True,
    ) -> None:
        self._place = (suffix, prefix, dir)
        self._ignore_cleanup_errors = ignore_cleanup_errors
        self._delete = delete
        self._entered = False
        # The directory's path once made; kept after a block that does not delete it.
        self.name: str | None = None

    async def __aenter__(self) -> str:
        if self._entered:
            raise RuntimeError("this temporary directory is already in an async with block")
        # tempfile.mkdtemp gives an absolute path from 3.12 on, the path as joined before.
        absolute = sys.version_info >= (3, 12)
        name, _ = await _new_name(*self._place, lambda path: _tos.mkdir(path, 0o700), absolute)
        self.name, self._entered = name, True
        return name

    async def cleanup(self) -> None:
        """Removes the directory and its contents; does nothing when it is already gone."""
        name, self.name = self.name, None
        if name is not None:
            await _remove_tree(name, self._ignore_cleanup_errors)

    async def __aexit__(
        self,
        exc_type: type[BaseException] | None,
        exc: BaseException | None,
        traceback: TracebackType | None,
    ) -> None:
        self._entered = False
        if self._delete:
            await self.cleanup()
