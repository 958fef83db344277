"""torvane.os.path: os.path's calls that ask the file system, as coroutines.

Each takes the arguments of its os.path namesake and answers as it does: the predicates
(``exists``, ``isfile``, ``isdir``, ``islink``, ``ismount``, ``lexists``) are False where the
status cannot be had; ``getsize``, ``getmtime``, ``getatime``, ``getctime`` and ``samefile``
raise the OSError of the stat that failed. The status comes from torvane.os's ``stat`` and
``lstat``, so a path takes no thread of the event loop's executor, and an open descriptor
(where os.path takes one) is answered at once by fstat. ``abspath`` asks only for the current
directory, which the system answers from memory, and is a coroutine as aiofiles.ospath has it.
"""

from __future__ import annotations

import os as _os
import stat as _stat
from typing import AnyStr

from .._file import FilePath
from . import fstat, lstat, stat

__all__ = [
    "abspath",
    "exists",
    "getatime",
    "getctime",
    "getmtime",
    "getsize",
    "isdir",
    "isfile",
    "islink",
    "ismount",
    "lexists",
    "samefile",
    "sameopenfile",
]


async def _status(path: FilePath | int, follow_symlinks: bool = True) -> _os.stat_result | None:
    """The status of ``path``, or None where os.path's predicates answer False."""
    try:
        return await stat(path) if follow_symlinks else await lstat(path)  # type: ignore[arg-type]
    except (OSError, ValueError):
        return None


async def exists(path: FilePath | int) -> bool:
    """os.path.exists: False where stat fails (a broken link, a path that cannot be)."""
    return await _status(path) is not None


async def lexists(path: FilePath) -> bool:
    """os.path.lexists: as exists, but a broken symbolic link exists."""
    return await _status(path, follow_symlinks=False) is not None


async def isfile(path: FilePath | int) -> bool:
    """os.path.isfile: whether ``path`` is a regular file, following links."""
    status = await _status(path)
    return status is not None and _stat.S_ISREG(status.st_mode)


async def isdir(path: FilePath | int) -> bool:
    """os.path.isdir: whether ``path`` is a directory, following links."""
    status = await _status(path)
    return status is not None and _stat.S_ISDIR(status.st_mode)


async def islink(path: FilePath) -> bool:
    """os.path.islink: whether ``path`` is a symbolic link."""
    status = await _status(path, follow_symlinks=False)
    return status is not None and _stat.S_ISLNK(status.st_mode)


async def ismount(path: FilePath) -> bool:
    """os.path.ismount: whether ``path`` is a mount point: a directory (not a link) on another
    device than its parent, or its own parent (the root)."""
    status = await _status(path, follow_symlinks=False)
    if status is None or _stat.S_ISLNK(status.st_mode):
        return False
    name = _os.fspath(path)
    # ".." of a directory that is no link is its real parent: the system resolves it.
    above = _os.path.join(name, b"..") if isinstance(name, bytes) else _os.path.join(name, "..")
    parent = await _status(above, follow_symlinks=False)
    if parent is None:
        return False
    return status.st_dev != parent.st_dev or status.st_ino == parent.st_ino


async def getsize(path: FilePath | int) -> int:
    """os.path.getsize: the size of the file, in bytes."""
    return (await stat(path)).st_size


async def getmtime(path: FilePath | int) -> float:
    """os.path.getmtime: when the file's data last changed, in seconds since the epoch."""
    return (await stat(path)).st_mtime


async def getatime(path: FilePath | int) -> float:
    """os.path.getatime: when the file was last read, in seconds since the epoch."""
    return (await stat(path)).st_atime


async def getctime(path: FilePath | int) -> float:
    """os.path.getctime: when the file's status last changed, in seconds since the epoch."""
    return (await stat(path)).st_ctime


async def samefile(f1: FilePath | int, f2: FilePath | int) -> bool:
    """os.path.samefile: whether both paths name one file (the same device and inode)."""
    return _os.path.samestat(await stat(f1), await stat(f2))


async def sameopenfile(fp1: int, fp2: int) -> bool:
    """os.path.sameopenfile: whether both open descriptors are of one file."""
    return _os.path.samestat(await fstat(fp1), await fstat(fp2))


async def abspath(path: AnyStr | _os.PathLike[AnyStr]) -> AnyStr:
    """os.path.abspath: ``path`` made absolute from the current directory and normalized."""
    return _os.path.abspath(path)
