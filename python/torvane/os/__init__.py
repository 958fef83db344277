"""torvane.os: os and shutil's file-system calls as coroutines; torvane.os.path has os.path's.

Each function takes the arguments of its namesake (``stat`` and ``remove`` of os,
``copyfile`` of shutil...) and raises what it raises: the OSError subclass of the errno, with
``strerror`` and the file names as given. The calls go through torvane's completion engine,
never a thread of the event loop's executor: on io_uring the kernel runs stat (statx),
rename, remove, rmdir, mkdir, link and symlink in its ring; listdir, scandir, readlink,
access, statvfs, copyfile and sendfile, and everything on the thread-pool provider, run on
the engine's pool workers. The status of an open descriptor (``fstat``, ``stat(fd)``) and
the current directory (``getcwd``) are the system's in-memory records: they are answered at
once. Must be awaited inside a running event loop.

Paths are str, bytes or os.PathLike. Where os takes an open descriptor for the path (stat,
statvfs, listdir, scandir, and os.path's exists, isfile, isdir, getsize...) or a ``dir_fd``
(the directory a relative path is taken from), so do these. Arguments os refuses before any
system call (a wrong type, a NUL character, a descriptor with ``dir_fd``) are refused by os
itself, so the TypeError or ValueError is its own, in the words of the running Python.
``exists``, ``isfile``, ``isdir`` and ``getsize`` are torvane.os.path's, also named here.
"""

from __future__ import annotations

import asyncio as _asyncio
import errno as _errno
import operator as _operator
import os as _os
import shutil as _shutil
import stat as _stat
import sys as _sys
import warnings as _warnings
from collections.abc import Callable, Iterator
from types import TracebackType
from typing import AnyStr, Final, Generic, Literal, NoReturn, SupportsIndex, TypeVar, overload

from _torvane import _path_request

from .._file import FilePath

__all__ = [
    "DirEntry",
    "ScandirIterator",
    "access",
    "copyfile",
    "exists",
    "fstat",
    "getcwd",
    "getsize",
    "isdir",
    "isfile",
    "link",
    "listdir",
    "lstat",
    "makedirs",
    "mkdir",
    "path",
    "readlink",
    "remove",
    "removedirs",
    "rename",
    "renames",
    "replace",
    "rmdir",
    "scandir",
    "sendfile",
    "stat",
    "statvfs",
    "symlink",
    "unlink",
]

# The platform's path request operations and flags (win32.h's PATH_*). The operations are
# Final, so that each one's literal picks the overload of _path_request that gives its
# result's type.
_STAT: Final = 1
_RENAME: Final = 2
_UNLINK: Final = 3
_RMDIR: Final = 4
_MKDIR: Final = 5
_LINK: Final = 6
_SYMLINK: Final = 7
_LIST_DIRECTORY: Final = 9
_READ_LINK: Final = 10
_COPY_FILE: Final = 11
_SEND_FILE: Final = 12
_SCAN_DIRECTORY: Final = 13
_ACCESS: Final = 14
_FILE_SYSTEM: Final = 15
_OPEN_FILE: Final = 16
_NO_FOLLOW, _FOLLOW, _OF_DESCRIPTOR, _EFFECTIVE_IDS = 0x1, 0x2, 0x4, 0x8
_OPEN_READ, _OPEN_WRITE, _OPEN_CREATE, _OPEN_EXCLUSIVE, _OPEN_TRUNCATE, _OPEN_APPEND = 0x10, 0x20, 0x40, 0x80, 0x100, 0x200
_CURRENT_DIRECTORY = -100

_NS = 1_000_000_000
_INT_MIN, _INT_MAX = -(2**31), 2**31 - 1

_Path = TypeVar("_Path", bound=FilePath)


def _encoded(path: FilePath) -> bytes:
    return _os.fsencode(path)


def _refuse(os_function: Callable[..., object], *arguments: object, **keywords: object) -> NoReturn:
    """Raises the error ``os_function`` raises for arguments it refuses before any system
    call (a wrong type, a NUL character, a descriptor out of range or with ``dir_fd``): its
    own class and words, which differ between Python versions. A bytes-like path that is not
    bytes, which 3.11 and 3.12 still take with a DeprecationWarning, is refused with that
    warning's words as the TypeError 3.13 raises."""
    with _warnings.catch_warnings():
        _warnings.simplefilter("error", DeprecationWarning)
        try:
            os_function(*arguments, **keywords)
        except DeprecationWarning as warning:
            raise TypeError(str(warning)) from None
    raise AssertionError(f"os.{os_function.__name__} took arguments it was expected to refuse")


def _system_path(path: object) -> bytes | None:
    """A str, bytes or os.PathLike ``path`` as the system's bytes; None for what os refuses."""
    try:
        encoded = _os.fsencode(path)  # type: ignore[arg-type]
    except (TypeError, ValueError):
        return None
    return None if b"\0" in encoded else encoded


def _descriptor(value: SupportsIndex) -> int | None:
    """An open descriptor as os takes one (anything with ``__index__``); None out of a C
    int's range, where os raises OverflowError."""
    if isinstance(value, bool) and _sys.version_info >= (3, 13):
        # 3.13's os warns, and goes on with the bool's value.
        _warnings.warn("bool is used as a file descriptor", RuntimeWarning, stacklevel=4)
    fd = _operator.index(value)
    return fd if _INT_MIN <= fd <= _INT_MAX else None


def _path_or_descriptor(path: object) -> bytes | int | None:
    """``path`` of a call that also takes an open descriptor (os checks for one first)."""
    if not isinstance(path, (str, bytes)) and isinstance(path, SupportsIndex):
        return _descriptor(path)
    return _system_path(path)


def _directory(dir_fd: object) -> int | None:
    """A ``dir_fd`` as the *at calls take it (the current directory for None, any other
    value as given); None for what os refuses (not an integer, out of a C int's range)."""
    if dir_fd is None:
        return _CURRENT_DIRECTORY
    if not isinstance(dir_fd, SupportsIndex):
        return None
    return _descriptor(dir_fd)


def _shown(path: FilePath | SupportsIndex) -> str | bytes | SupportsIndex:
    """How os names a path in its errors: as os.fspath gives it; a descriptor as given."""
    return _os.fspath(path) if isinstance(path, (str, bytes, _os.PathLike)) else path


def _stat_result(raw: tuple[int, ...]) -> _os.stat_result:
    mode, ino, dev, nlink, uid, gid, size, atime_ns, mtime_ns, ctime_ns, blksize, blocks, rdev = raw
    seconds = [divmod(ns, _NS) for ns in (atime_ns, mtime_ns, ctime_ns)]
    # As os.stat fills them: whole seconds, seconds as a float, nanoseconds.
    whole = [s for s, _ in seconds]
    floats = [s + n * 1e-9 for s, n in seconds]
    fields = (mode, ino, dev, nlink, uid, gid, size, *whole, *floats, atime_ns, mtime_ns, ctime_ns, blksize, blocks, rdev)
    return _os.stat_result(fields)


async def stat(path: FilePath | int, *, dir_fd: int | None = None, follow_symlinks: bool = True) -> _os.stat_result:
    """os.stat: the status of the file at ``path`` (of a link itself with
    ``follow_symlinks=False``), a relative one taken from the directory ``dir_fd``; or of
    the open descriptor ``path``, answered at once as :func:`fstat` answers."""
    if isinstance(path, int) or not isinstance(path, (str, bytes)) and isinstance(path, SupportsIndex):
        # os itself, with its checks and errors: fstat of an open file asks no directory.
        return _os.stat(path, dir_fd=dir_fd, follow_symlinks=follow_symlinks)
    target, directory = _system_path(path), _directory(dir_fd)
    if target is None or directory is None:
        _refuse(_os.stat, path, dir_fd=dir_fd, follow_symlinks=follow_symlinks)
    return await _status(target, path, directory, 0 if follow_symlinks else _NO_FOLLOW)


async def fstat(fd: int) -> _os.stat_result:
    """os.fstat: the status of the open descriptor ``fd``.

    Answered at once on the loop's thread, not through a worker or the ring: the file is open,
    so its status is the system's in-memory record of it (about a microsecond, where a round
    trip through the engine costs a hop to a kernel worker and back; a network or FUSE file
    system may still ask its server, as fstat does anywhere)."""
    return _os.fstat(fd)


async def lstat(path: FilePath, *, dir_fd: int | None = None) -> _os.stat_result:
    """os.lstat: the status of ``path`` without following a final symbolic link."""
    target, directory = _system_path(path), _directory(dir_fd)
    if target is None or directory is None:
        _refuse(_os.lstat, path, dir_fd=dir_fd)
    return await _status(target, path, directory, _NO_FOLLOW)


async def _status(target: bytes, path: FilePath, directory: int, flags: int) -> _os.stat_result:
    raw = await _path_request(_STAT, target, filename=_shown(path), flags=flags, dir_fd=directory)
    return _stat_result(raw)


@overload
async def _one_path(
    operation: Literal[3, 4], os_function: Callable[..., object], path: FilePath, dir_fd: int | None
) -> None: ...
@overload
async def _one_path(
    operation: Literal[10], os_function: Callable[..., object], path: FilePath, dir_fd: int | None
) -> bytes: ...
async def _one_path(
    operation: Literal[3, 4, 10], os_function: Callable[..., object], path: FilePath, dir_fd: int | None
) -> bytes | None:
    """The request ``operation`` on ``path`` taken from ``dir_fd``, as ``os_function`` takes them."""
    target, directory = _system_path(path), _directory(dir_fd)
    if target is None or directory is None:
        _refuse(os_function, path, dir_fd=dir_fd)
    return await _path_request(operation, target, filename=_shown(path), dir_fd=directory)


async def _two_paths(
    operation: Literal[2, 6],
    os_function: Callable[..., object],
    src: FilePath,
    dst: FilePath,
    src_dir_fd: int | None,
    dst_dir_fd: int | None,
    flags: int = 0,
) -> None:
    """The request ``operation`` from ``src`` (taken from ``src_dir_fd``) to ``dst`` (from
    ``dst_dir_fd``), as ``os_function`` takes them."""
    source, target = _system_path(src), _system_path(dst)
    src_directory, dst_directory = _directory(src_dir_fd), _directory(dst_dir_fd)
    if source is None or target is None or src_directory is None or dst_directory is None:
        _refuse(os_function, src, dst, src_dir_fd=src_dir_fd, dst_dir_fd=dst_dir_fd)
    await _path_request(operation, source, target, filename=_shown(src), filename2=_shown(dst), flags=flags,
                        dir_fd=src_directory, dir_fd2=dst_directory)  # fmt: skip


async def remove(path: FilePath, *, dir_fd: int | None = None) -> None:
    """os.remove: removes the file ``path`` (IsADirectoryError for a directory)."""
    await _one_path(_UNLINK, _os.remove, path, dir_fd)


async def unlink(path: FilePath, *, dir_fd: int | None = None) -> None:
    """os.unlink: as remove."""
    await _one_path(_UNLINK, _os.unlink, path, dir_fd)


async def rmdir(path: FilePath, *, dir_fd: int | None = None) -> None:
    """os.rmdir: removes the empty directory ``path``."""
    await _one_path(_RMDIR, _os.rmdir, path, dir_fd)


async def rename(src: FilePath, dst: FilePath, *, src_dir_fd: int | None = None, dst_dir_fd: int | None = None) -> None:
    """os.rename: renames ``src`` to ``dst``, replacing a file there."""
    await _two_paths(_RENAME, _os.rename, src, dst, src_dir_fd, dst_dir_fd)


async def replace(src: FilePath, dst: FilePath, *, src_dir_fd: int | None = None, dst_dir_fd: int | None = None) -> None:
    """os.replace: as rename, which already replaces on POSIX."""
    await _two_paths(_RENAME, _os.replace, src, dst, src_dir_fd, dst_dir_fd)


async def mkdir(path: FilePath, mode: int = 0o777, *, dir_fd: int | None = None) -> None:
    """os.mkdir: makes the directory ``path`` with ``mode`` less the umask."""
    target, directory = _system_path(path), _directory(dir_fd)
    given = _operator.index(mode) if isinstance(mode, SupportsIndex) else None
    if target is None or directory is None or given is None or not _INT_MIN <= given <= _INT_MAX:
        _refuse(_os.mkdir, path, mode, dir_fd=dir_fd)
    # os hands the C int to mkdir(2) as a mode_t: -1 is every bit.
    await _path_request(_MKDIR, target, filename=_shown(path), mode=given & 0xFFFFFFFF, dir_fd=directory)


async def makedirs(name: FilePath, mode: int = 0o777, exist_ok: bool = False) -> None:
    """os.makedirs: makes ``name`` and every missing directory above it."""
    # os.makedirs' own steps, each call awaited.
    head, tail = _os.path.split(name)
    if not tail:
        head, tail = _os.path.split(head)
    if head and tail and not await exists(head):
        try:
            await makedirs(head, exist_ok=exist_ok)
        except FileExistsError:
            # Another task or process made it meanwhile.
            pass
        current: str | bytes = _os.curdir
        if isinstance(tail, bytes):
            current = _os.curdir.encode("ascii")
        if tail == current:
            return
    try:
        await mkdir(name, mode)
    except OSError:
        # A directory that is there already is fine with exist_ok; anything else is not.
        if not exist_ok or not await isdir(name):
            raise


async def removedirs(name: FilePath) -> None:
    """os.removedirs: removes the directory ``name``, then each parent that is left empty,
    stopping quietly at the first that cannot be removed."""
    await rmdir(name)
    head, tail = _os.path.split(name)
    if not tail:
        head, tail = _os.path.split(head)
    while head and tail:
        try:
            await rmdir(head)
        except OSError:
            break
        head, tail = _os.path.split(head)


async def renames(old: FilePath, new: FilePath) -> None:
    """os.renames: renames ``old`` to ``new``, making the directories ``new`` needs first and
    removing those ``old`` leaves empty after."""
    head, tail = _os.path.split(new)
    if head and tail and not await exists(head):
        await makedirs(head)
    await rename(old, new)
    head, tail = _os.path.split(old)
    if head and tail:
        try:
            await removedirs(head)
        except OSError:
            pass


async def access(
    path: FilePath, mode: int, *, dir_fd: int | None = None, effective_ids: bool = False, follow_symlinks: bool = True
) -> bool:
    """os.access: whether ``path`` may be used as ``mode`` (os.F_OK, R_OK, W_OK, X_OK) asks, by
    the real user and group (the effective ones with ``effective_ids``); False where the
    system says no for any reason."""
    target, directory = _system_path(path), _directory(dir_fd)
    given = _operator.index(mode) if isinstance(mode, SupportsIndex) else None
    if target is None or directory is None or given is None or not _INT_MIN <= given <= _INT_MAX:
        _refuse(_os.access, path, mode, dir_fd=dir_fd, effective_ids=effective_ids, follow_symlinks=follow_symlinks)
    flags = (0 if follow_symlinks else _NO_FOLLOW) | (_EFFECTIVE_IDS if effective_ids else 0)
    try:
        await _path_request(_ACCESS, target, filename=_shown(path), mode=given & 0xFFFFFFFF, flags=flags,
                            dir_fd=directory)  # fmt: skip
    except OSError:
        return False
    return True


async def statvfs(path: FilePath | int) -> _os.statvfs_result:
    """os.statvfs: the status of the file system that holds ``path`` (or the open descriptor
    ``path``): its block size, free blocks and files, flags and name length."""
    target = _path_or_descriptor(path)
    if target is None or isinstance(target, int) and target < 0:
        _refuse(_os.statvfs, path)
    if isinstance(target, int):
        raw = await _path_request(_FILE_SYSTEM, filename=_shown(path), flags=_OF_DESCRIPTOR, dir_fd=target)
    else:
        raw = await _path_request(_FILE_SYSTEM, target, filename=_shown(path))
    return _os.statvfs_result(raw)


async def _open_file(
    path: FilePath, mode: str, permissions: int = 0o666, follow_symlinks: bool = True, name: FilePath | None = None
) -> int:
    """Opens ``path`` as open() opens it for ``mode`` (one of its modes), on a worker, and
    returns the descriptor, which the caller owns. A file it creates gets ``permissions`` less
    the umask. Fails as open() does, naming the file ``name`` (the path as given by default).

    A caller cancelled while the worker runs leaves nothing behind: the descriptor that comes
    later is closed, and a file made for an "x" mode removed."""
    kind = next(letter for letter in mode if letter in "rwax")
    flags = {"r": 0, "w": _OPEN_CREATE | _OPEN_TRUNCATE, "a": _OPEN_CREATE | _OPEN_APPEND,
             "x": _OPEN_CREATE | _OPEN_EXCLUSIVE}[kind]  # fmt: skip
    flags |= _OPEN_READ | _OPEN_WRITE if "+" in mode else _OPEN_READ if kind == "r" else _OPEN_WRITE
    if not follow_symlinks:
        flags |= _NO_FOLLOW
    shown = _os.fspath(path if name is None else name)
    opened: _asyncio.Future[int] = _path_request(_OPEN_FILE, _os.fsencode(path), filename=shown, mode=permissions,
                                                 flags=flags)  # fmt: skip
    try:
        return await _asyncio.shield(opened)
    except _asyncio.CancelledError:
        opened.add_done_callback(lambda done: _forget_opened(done, path if kind == "x" else None))
        raise


def _forget_opened(opened: _asyncio.Future[int], made: FilePath | None) -> None:
    if opened.cancelled() or opened.exception() is not None:
        return
    _os.close(opened.result())
    if made is not None:
        removal: _asyncio.Future[None] = _path_request(_UNLINK, _os.fsencode(made), filename=made)
        # Nobody awaits the removal: its outcome is taken so that asyncio logs nothing.
        removal.add_done_callback(lambda done: done.cancelled() or done.exception())


async def getcwd() -> str:
    """os.getcwd: the current directory. The system answers it from memory, at once."""
    return _os.getcwd()


async def link(
    src: FilePath,
    dst: FilePath,
    *,
    src_dir_fd: int | None = None,
    dst_dir_fd: int | None = None,
    follow_symlinks: bool = True,
) -> None:
    """os.link: makes ``dst`` a hard link to ``src``'s file. As os does on Linux, a symbolic
    link ``src`` is followed only when a ``*_dir_fd`` is given (os then calls linkat with
    AT_SYMLINK_FOLLOW, and link(2) otherwise, which links the symbolic link itself)."""
    at = src_dir_fd is not None or dst_dir_fd is not None
    flags = _FOLLOW if at and follow_symlinks else 0
    await _two_paths(_LINK, _os.link, src, dst, src_dir_fd, dst_dir_fd, flags)


async def symlink(src: FilePath, dst: FilePath, target_is_directory: bool = False, *, dir_fd: int | None = None) -> None:
    """os.symlink: makes ``dst`` (taken from ``dir_fd``) a symbolic link holding ``src``
    (``target_is_directory`` only matters on Windows)."""
    text, target, directory = _system_path(src), _system_path(dst), _directory(dir_fd)
    if text is None or target is None or directory is None:
        _refuse(_os.symlink, src, dst, target_is_directory, dir_fd=dir_fd)
    await _path_request(_SYMLINK, text, target, filename=_shown(src), filename2=_shown(dst), dir_fd2=directory)


@overload
async def readlink(path: str | _os.PathLike[str], *, dir_fd: int | None = None) -> str: ...
@overload
async def readlink(path: bytes | _os.PathLike[bytes], *, dir_fd: int | None = None) -> bytes: ...
async def readlink(path: FilePath, *, dir_fd: int | None = None) -> str | bytes:
    """os.readlink: what the symbolic link ``path`` holds; bytes for a bytes path."""
    target = await _one_path(_READ_LINK, _os.readlink, path, dir_fd)
    return target if isinstance(_os.fspath(path), bytes) else _os.fsdecode(target)


_Entry = tuple[bytes, int, int, int, int]


@overload
async def _list(
    operation: Literal[9], os_function: Callable[..., object], path: FilePath | int | None
) -> tuple[list[bytes], str | bytes | int]: ...
@overload
async def _list(
    operation: Literal[13], os_function: Callable[..., object], path: FilePath | int | None
) -> tuple[list[_Entry], str | bytes | int]: ...
async def _list(
    operation: Literal[9, 13], os_function: Callable[..., object], path: FilePath | int | None
) -> tuple[list[bytes] | list[_Entry], str | bytes | int]:
    """The listing ``operation`` of the directory ``path`` (the current one for None), or of
    the open descriptor ``path``, as ``os_function`` takes them; and the directory as shown
    in errors, or the descriptor."""
    if path is None:
        path = _os.curdir
    target = _path_or_descriptor(path)
    if target == -1:
        # os takes -1 for no descriptor given, and so lists the current directory.
        path, target = _os.curdir, _os.fsencode(_os.curdir)
    if target is None or isinstance(target, int) and target < 0:
        # A negative descriptor fails at once in os too (dup's EBADF).
        _refuse(os_function, path)
    if isinstance(target, int):
        return await _path_request(operation, filename=path, flags=_OF_DESCRIPTOR, dir_fd=target), target
    shown = _os.fspath(path)  # type: ignore[arg-type]  # a path: descriptors were taken above
    return await _path_request(operation, target, filename=shown), shown


@overload
async def listdir(path: str | _os.PathLike[str] | int | None = None) -> list[str]: ...
@overload
async def listdir(path: bytes | _os.PathLike[bytes]) -> list[bytes]: ...
async def listdir(path: FilePath | int | None = None) -> list[str] | list[bytes]:
    """os.listdir: the names in the directory ``path`` (the current one by default), in
    the system's order, without "." and ".."; bytes names for a bytes path. For an open
    descriptor, as os: a duplicate is read from the descriptor's position, and the
    descriptor is rewound to the start after."""
    names, shown = await _list(_LIST_DIRECTORY, _os.listdir, path)
    if isinstance(shown, bytes):
        return names
    return [_os.fsdecode(name) for name in names]


class DirEntry(Generic[AnyStr]):
    """An entry of a directory that :func:`scandir` listed: os.DirEntry's attributes and
    methods, with ``stat`` a coroutine.

    The kind of each entry was found when the directory was read, on a worker (the
    directory's own record of it, else lstat; for a symbolic link also the kind of what it
    leads to), so ``is_dir``, ``is_file`` and ``is_symlink`` make no system call. They raise
    the OSError of the lstat or stat that failed there, as os.DirEntry does, except that a
    file gone (FileNotFoundError) makes them False. An entry of a scan of a descriptor has its
    name as its ``path``, and ``stat`` looks it up in that directory (``dir_fd``).
    """

    __slots__ = ("name", "path", "_ino", "_kind", "_target_kind", "_error", "_dir_fd", "_stat", "_lstat")

    name: AnyStr
    path: AnyStr

    def __init__(
        self, name: AnyStr, path: AnyStr, ino: int, kind: int, target_kind: int, error: int, dir_fd: int | None
    ) -> None:
        self.name = name
        self.path = path
        self._ino = ino
        self._kind = kind
        self._target_kind = target_kind
        self._error = error
        self._dir_fd = dir_fd
        self._stat: _os.stat_result | None = None
        self._lstat: _os.stat_result | None = None

    def inode(self) -> int:
        """The entry's inode number, as the directory gives it."""
        return self._ino

    def _is_kind(self, kind: int, follow_symlinks: bool) -> bool:
        found = self._target_kind if follow_symlinks else self._kind
        if found:
            return found == kind
        if self._error == _errno.ENOENT:
            return False
        raise OSError(self._error, _os.strerror(self._error), self.path)

    def is_dir(self, *, follow_symlinks: bool = True) -> bool:
        """Whether the entry is a directory, or a link to one unless ``follow_symlinks`` is false."""
        return self._is_kind(_stat.S_IFDIR, follow_symlinks)

    def is_file(self, *, follow_symlinks: bool = True) -> bool:
        """Whether the entry is a regular file, or a link to one unless ``follow_symlinks`` is false."""
        return self._is_kind(_stat.S_IFREG, follow_symlinks)

    def is_symlink(self) -> bool:
        """Whether the entry is a symbolic link."""
        return self._is_kind(_stat.S_IFLNK, False)

    def is_junction(self) -> bool:
        """Always False: junctions are Windows's."""
        return False

    async def stat(self, *, follow_symlinks: bool = True) -> _os.stat_result:
        """The entry's status, as os.stat (of a link itself with ``follow_symlinks=False``, or
        when the entry is no link); kept after the first call, as os.DirEntry keeps it."""
        if follow_symlinks and self.is_symlink():
            if self._stat is None:
                self._stat = await stat(self.path, dir_fd=self._dir_fd)
            return self._stat
        if self._lstat is None:
            self._lstat = await lstat(self.path, dir_fd=self._dir_fd)
        return self._lstat

    def __fspath__(self) -> AnyStr:
        return self.path

    def __repr__(self) -> str:
        return f"<DirEntry {self.name!r}>"


class ScandirIterator(Generic[AnyStr]):
    """What :func:`scandir` gives: an iterator over a directory's entries, and a context
    manager whose end (or ``close()``) ends the iteration. The directory was read whole when
    the scan was awaited, so nothing is held open."""

    __slots__ = ("_entries",)

    def __init__(self, entries: list[DirEntry[AnyStr]]) -> None:
        self._entries: Iterator[DirEntry[AnyStr]] = iter(entries)

    def __iter__(self) -> Iterator[DirEntry[AnyStr]]:
        return self

    def __next__(self) -> DirEntry[AnyStr]:
        return next(self._entries)

    def close(self) -> None:
        """Ends the iteration: no entry comes after it."""
        self._entries = iter([])

    def __enter__(self) -> ScandirIterator[AnyStr]:
        return self

    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc: BaseException | None,
        traceback: TracebackType | None,
    ) -> None:
        self.close()


@overload
async def scandir(path: None = None) -> ScandirIterator[str]: ...
@overload
async def scandir(path: str | _os.PathLike[str] | int) -> ScandirIterator[str]: ...
@overload
async def scandir(path: bytes | _os.PathLike[bytes]) -> ScandirIterator[bytes]: ...
async def scandir(path: FilePath | int | None = None) -> ScandirIterator[str] | ScandirIterator[bytes]:
    """os.scandir: the entries of the directory ``path`` (the current one by default), in the
    system's order, without "." and "..". Each entry's ``path`` is ``path`` joined with its
    name, as os joins them; names and paths are bytes for a bytes path. For an open
    descriptor, each entry's ``path`` is its name; the directory is read as listdir reads
    one (the descriptor is rewound when the scan is awaited, where os rewinds it when its
    iterator closes)."""
    found, shown = await _list(_SCAN_DIRECTORY, _os.scandir, path)
    if isinstance(shown, bytes):
        return _scanned(shown, found, bytes, None)
    if isinstance(shown, int):
        return _scanned("", found, _os.fsdecode, shown)
    return _scanned(shown, found, _os.fsdecode, None)


def _scanned(
    directory: AnyStr, found: list[_Entry], named: Callable[[bytes], AnyStr], dir_fd: int | None
) -> ScandirIterator[AnyStr]:
    # The directory with a separator after it unless it has one or is empty, as os joins them.
    prefix = _os.path.join(directory, directory[:0])
    entries = []
    for raw_name, ino, kind, target_kind, error in found:
        name = named(raw_name)
        entries.append(DirEntry(name, prefix + name, ino, kind, target_kind, error, dir_fd))
    return ScandirIterator(entries)


async def sendfile(out_fd: int, in_fd: int, offset: int | None, count: int) -> int:
    """os.sendfile: sends up to ``count`` bytes of ``in_fd`` (from ``offset``, or from its
    position when None) to ``out_fd`` in one call; returns the bytes sent."""
    numbers = (out_fd, in_fd, count) if offset is None else (out_fd, in_fd, offset, count)
    if not all(isinstance(number, SupportsIndex) for number in numbers):
        _refuse(_os.sendfile, out_fd, in_fd, offset, count)
    if offset is not None and offset < 0:
        raise OSError(22, _os.strerror(22))
    start = -1 if offset is None else offset
    sent = await _path_request(_SEND_FILE, in_fd=in_fd, out_fd=out_fd, offset=start, count=count)
    return sent


async def copyfile(src: FilePath, dst: _Path, *, follow_symlinks: bool = True) -> _Path:
    """shutil.copyfile: copies the data of ``src`` into ``dst`` (made or truncated) and
    returns ``dst``. SameFileError when both are the same file, SpecialFileError for a
    named pipe; with ``follow_symlinks=False`` a link ``src`` is copied as a new link."""
    try:
        same = await _samefile(src, dst)
    except OSError:
        same = False
    if same:
        raise _shutil.SameFileError(f"{src!r} and {dst!r} are the same file")
    for name in (src, dst):
        try:
            status = await stat(name)
        except OSError:
            continue
        if _stat.S_ISFIFO(status.st_mode):
            # str() of a bytes path shows b'...', as shutil's message does.
            raise _shutil.SpecialFileError(f"`{str(name)}` is a named pipe")
    if not follow_symlinks and _stat.S_ISLNK((await lstat(src)).st_mode):
        await symlink(await readlink(src), dst)
        return dst
    # open() names files as they were given, and shutil.copyfile's errors come from open().
    await _path_request(_COPY_FILE, _encoded(src), _encoded(dst), filename=src, filename2=dst)
    return dst


async def _samefile(src: FilePath, dst: FilePath) -> bool:
    first, second = await stat(src), await stat(dst)
    return first.st_dev == second.st_dev and first.st_ino == second.st_ino


# os.path's calls, also under their old names here.
from . import path  # noqa: E402
from .path import exists, getsize, isdir, isfile  # noqa: E402
