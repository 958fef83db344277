"""torvane.os: os, os.path and shutil's file-system calls as coroutines.

Each function takes the arguments of its namesake (``stat`` and ``remove`` of os,
``exists`` and ``getsize`` of os.path, ``copyfile`` of shutil...) and raises what it raises:
the OSError subclass of the errno, with ``strerror`` and the file names as given. The calls
go through torvane's completion engine, never a thread of the event loop's executor: on
io_uring the kernel runs stat (statx), rename, remove, rmdir, mkdir, link and symlink in its
ring; listdir, scandir, readlink, copyfile and sendfile, and everything on the thread-pool
provider, run on the engine's pool workers. Must be awaited inside a running event loop.

Paths are str, bytes or os.PathLike; descriptors and ``dir_fd`` are not taken.
"""

from __future__ import annotations

import errno as _errno
import os as _os
import shutil as _shutil
import stat as _stat
from collections.abc import Callable, Iterator
from types import TracebackType
from typing import AnyStr, Generic, TypeVar, overload

from _torvane import _path_request

from ._file import FilePath

__all__ = [
    "DirEntry",
    "ScandirIterator",
    "copyfile",
    "exists",
    "getsize",
    "isdir",
    "isfile",
    "link",
    "listdir",
    "lstat",
    "makedirs",
    "mkdir",
    "readlink",
    "remove",
    "rename",
    "replace",
    "rmdir",
    "scandir",
    "sendfile",
    "stat",
    "symlink",
    "unlink",
]

# The platform's path request operations and flags (win32.h's PATH_*).
_STAT, _RENAME, _UNLINK, _RMDIR, _MKDIR, _LINK, _SYMLINK = 1, 2, 3, 4, 5, 6, 7
_LIST_DIRECTORY, _READ_LINK, _COPY_FILE, _SEND_FILE, _SCAN_DIRECTORY = 9, 10, 11, 12, 13
_NO_FOLLOW = 0x1

_NS = 1_000_000_000

_Path = TypeVar("_Path", bound=FilePath)


def _encoded(path: FilePath) -> bytes:
    return _os.fsencode(path)


def _refuse_null(os_function: Callable[..., object], *paths: FilePath) -> None:
    """Raises os's own ValueError for a path with a NUL character: ``os_function`` refuses it
    before any system call, in words that differ between Python versions."""
    if any(b"\0" in _encoded(path) for path in paths):
        os_function(*paths)


def _shown(path: FilePath) -> str | bytes:
    """How os names a path in its errors: as os.fspath gives it."""
    return _os.fspath(path)


def _stat_result(raw: tuple[int, ...]) -> _os.stat_result:
    mode, ino, dev, nlink, uid, gid, size, atime_ns, mtime_ns, ctime_ns, blksize, blocks, rdev = raw
    seconds = [divmod(ns, _NS) for ns in (atime_ns, mtime_ns, ctime_ns)]
    # As os.stat fills them: whole seconds, seconds as a float, nanoseconds.
    whole = [s for s, _ in seconds]
    floats = [s + n * 1e-9 for s, n in seconds]
    fields = (mode, ino, dev, nlink, uid, gid, size, *whole, *floats, atime_ns, mtime_ns, ctime_ns, blksize, blocks, rdev)
    return _os.stat_result(fields)


async def stat(path: FilePath, *, follow_symlinks: bool = True) -> _os.stat_result:
    """os.stat: the status of the file at ``path`` (of a link itself with
    ``follow_symlinks=False``)."""
    flags = 0 if follow_symlinks else _NO_FOLLOW
    _refuse_null(_os.stat, path)
    raw: tuple[int, ...] = await _path_request(_STAT, _encoded(path), filename=_shown(path), flags=flags)
    return _stat_result(raw)


async def lstat(path: FilePath) -> _os.stat_result:
    """os.lstat: the status of ``path`` without following a final symbolic link."""
    return await stat(path, follow_symlinks=False)


async def exists(path: FilePath) -> bool:
    """os.path.exists: False where stat fails (a broken link, a path that cannot be)."""
    try:
        await stat(path)
    except (OSError, ValueError):
        return False
    return True


async def isfile(path: FilePath) -> bool:
    """os.path.isfile: whether ``path`` is a regular file, following links."""
    try:
        status = await stat(path)
    except (OSError, ValueError):
        return False
    return _stat.S_ISREG(status.st_mode)


async def isdir(path: FilePath) -> bool:
    """os.path.isdir: whether ``path`` is a directory, following links."""
    try:
        status = await stat(path)
    except (OSError, ValueError):
        return False
    return _stat.S_ISDIR(status.st_mode)


async def getsize(path: FilePath) -> int:
    """os.path.getsize: the size of the file, in bytes."""
    return (await stat(path)).st_size


async def remove(path: FilePath) -> None:
    """os.remove: removes the file ``path`` (IsADirectoryError for a directory)."""
    _refuse_null(_os.unlink, path)
    await _path_request(_UNLINK, _encoded(path), filename=_shown(path))


unlink = remove


async def rmdir(path: FilePath) -> None:
    """os.rmdir: removes the empty directory ``path``."""
    _refuse_null(_os.rmdir, path)
    await _path_request(_RMDIR, _encoded(path), filename=_shown(path))


async def rename(src: FilePath, dst: FilePath) -> None:
    """os.rename: renames ``src`` to ``dst``, replacing a file there."""
    _refuse_null(_os.rename, src, dst)
    await _path_request(_RENAME, _encoded(src), _encoded(dst), filename=_shown(src), filename2=_shown(dst))


async def replace(src: FilePath, dst: FilePath) -> None:
    """os.replace: as rename, which already replaces on POSIX."""
    await rename(src, dst)


async def mkdir(path: FilePath, mode: int = 0o777) -> None:
    """os.mkdir: makes the directory ``path`` with ``mode`` less the umask."""
    _refuse_null(_os.mkdir, path)
    await _path_request(_MKDIR, _encoded(path), filename=_shown(path), mode=mode)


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


async def link(src: FilePath, dst: FilePath) -> None:
    """os.link: makes ``dst`` a hard link to ``src``'s file."""
    _refuse_null(_os.link, src, dst)
    await _path_request(_LINK, _encoded(src), _encoded(dst), filename=_shown(src), filename2=_shown(dst))


async def symlink(src: FilePath, dst: FilePath, target_is_directory: bool = False) -> None:
    """os.symlink: makes ``dst`` a symbolic link holding ``src`` (``target_is_directory``
    only matters on Windows)."""
    _refuse_null(_os.symlink, src, dst)
    await _path_request(_SYMLINK, _encoded(src), _encoded(dst), filename=_shown(src), filename2=_shown(dst))


@overload
async def readlink(path: str | _os.PathLike[str]) -> str: ...
@overload
async def readlink(path: bytes | _os.PathLike[bytes]) -> bytes: ...
async def readlink(path: FilePath) -> str | bytes:
    """os.readlink: what the symbolic link ``path`` holds; bytes for a bytes path."""
    _refuse_null(_os.readlink, path)
    target: bytes = await _path_request(_READ_LINK, _encoded(path), filename=_shown(path))
    return target if isinstance(_os.fspath(path), bytes) else _os.fsdecode(target)


@overload
async def listdir(path: str | _os.PathLike[str] | None = None) -> list[str]: ...
@overload
async def listdir(path: bytes | _os.PathLike[bytes]) -> list[bytes]: ...
async def listdir(path: FilePath | None = None) -> list[str] | list[bytes]:
    """os.listdir: the names in the directory ``path`` (the current one by default), in
    the system's order, without "." and ".."; bytes names for a bytes path."""
    if path is None:
        path = _os.curdir
    _refuse_null(_os.listdir, path)
    names: list[bytes] = await _path_request(_LIST_DIRECTORY, _encoded(path), filename=_shown(path))
    if isinstance(_os.fspath(path), bytes):
        return names
    return [_os.fsdecode(name) for name in names]


class DirEntry(Generic[AnyStr]):
    """An entry of a directory that :func:`scandir` listed: os.DirEntry's attributes and
    methods, with ``stat`` a coroutine.

    The kind of each entry was found when the directory was read, on a worker (the
    directory's own record of it, else lstat; for a symbolic link also the kind of what it
    leads to), so ``is_dir``, ``is_file`` and ``is_symlink`` make no system call. They raise
    the OSError of the lstat or stat that failed there, as os.DirEntry does, except that a
    file gone (FileNotFoundError) makes them False.
    """

    __slots__ = ("name", "path", "_ino", "_kind", "_target_kind", "_error", "_stat", "_lstat")

    name: AnyStr
    path: AnyStr

    def __init__(self, name: AnyStr, path: AnyStr, ino: int, kind: int, target_kind: int, error: int) -> None:
        self.name = name
        self.path = path
        self._ino = ino
        self._kind = kind
        self._target_kind = target_kind
        self._error = error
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
                self._stat = await stat(self.path)
            return self._stat
        if self._lstat is None:
            self._lstat = await lstat(self.path)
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
async def scandir(path: str | _os.PathLike[str]) -> ScandirIterator[str]: ...
@overload
async def scandir(path: bytes | _os.PathLike[bytes]) -> ScandirIterator[bytes]: ...
async def scandir(path: FilePath | None = None) -> ScandirIterator[str] | ScandirIterator[bytes]:
    """os.scandir: the entries of the directory ``path`` (the current one by default), in the
    system's order, without "." and "..". Each entry's ``path`` is ``path`` joined with its
    name, as os joins them; names and paths are bytes for a bytes path."""
    if path is None:
        path = _os.curdir
    _refuse_null(_os.scandir, path)
    shown = _shown(path)
    found: list[tuple[bytes, int, int, int, int]] = await _path_request(
        _SCAN_DIRECTORY, _encoded(path), filename=shown
    )
    if isinstance(shown, bytes):
        return _scanned(shown, found, bytes)
    return _scanned(shown, found, _os.fsdecode)


def _scanned(
    directory: AnyStr, found: list[tuple[bytes, int, int, int, int]], named: Callable[[bytes], AnyStr]
) -> ScandirIterator[AnyStr]:
    # The directory with a separator after it unless it has one or is empty, as os joins them.
    prefix = _os.path.join(directory, directory[:0])
    entries = []
    for raw_name, ino, kind, target_kind, error in found:
        name = named(raw_name)
        entries.append(DirEntry(name, prefix + name, ino, kind, target_kind, error))
    return ScandirIterator(entries)


async def sendfile(out_fd: int, in_fd: int, offset: int | None, count: int) -> int:
    """os.sendfile: sends up to ``count`` bytes of ``in_fd`` (from ``offset``, or from its
    position when None) to ``out_fd`` in one call; returns the bytes sent."""
    if offset is not None and offset < 0:
        raise OSError(22, _os.strerror(22))
    start = -1 if offset is None else offset
    sent: int = await _path_request(_SEND_FILE, in_fd=in_fd, out_fd=out_fd, offset=start, count=count)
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
