"""Cross-platform async file I/O module"""

import asyncio
from typing import Any, Literal, TypedDict, overload, type_check_only

from typing_extensions import Buffer


@type_check_only
class ConfigDict(TypedDict):
    """What get_config() returns: every option with its current value."""

    handle_pool_max_per_key: int
    handle_pool_max_total: int
    io_worker_count: int
    buffer_pool_max: int
    buffer_size: int
    close_timeout_ms: int
    iocp_batch_size: int
    io_uring_queue_depth: int
    io_uring_sqpoll: bool
    adaptive_batch: bool
    adaptive_target_latency_us: int

@type_check_only
class BackendInfo(TypedDict):
    """What get_backend_info() returns."""

    platform: Literal["windows", "linux", "macos", "posix"]
    backend: Literal["iocp", "io_uring", "thread_pool"]
    is_truly_async: bool
    description: str

def cleanup() -> None:
    """Perform native cleanup (safe to call from Python atexit)"""

class AsyncFile:
    """
    A file open for asynchronous I/O on the event loop that was running when it opened.

    Every method except fileno() returns an asyncio future of that loop.
    """

    @overload
    def __init__(self, path: str, mode: str = 'rb', *, _posix_errors: bool = False, _as_open: bool = False, _truncate: bool = True) -> None:
        """
        Open the file at `path` (UTF-8) with `mode`: the letters r, w, a, x and + in any order
        (b and t are accepted and ignored). Needs a running event loop.

        Raises OSError (FileNotFoundError, PermissionError, FileExistsError, ...) when the file
        cannot be opened, ValueError for a bad mode or a path with a null character, and
        RuntimeError outside a running loop or after cleanup(). With `_truncate` false, a mode
        with w keeps the file's contents, for the caller to truncate.

        `_as_open` (torvane.open's files) gathers reads of 4 GiB or more from several transfers
        instead of refusing them with OverflowError.
        """

    @overload
    def __init__(self, fd: int, mode: str = 'rb', owns_fd: bool = False, *, _posix_errors: bool = False, _as_open: bool = False) -> None:
        """
        Adopt the open descriptor `fd`: a regular file is reopened with torvane's own offset and
        flags, a pipe, socket or device is duplicated. With `owns_fd` the descriptor is closed
        during construction. Needs a running event loop.

        Raises OSError when the descriptor cannot be reopened or duplicated, PermissionError
        for a writing mode on a descriptor not open for writing, ValueError for a bad mode or an
        O_DIRECT descriptor, and RuntimeError outside a running loop or after cleanup().

        `_as_open` (torvane.open's files) adopts it as open() does: nothing is emptied or
        refused by the mode, the position starts at the descriptor's offset and the offset
        follows it, `owns_fd` closes the descriptor when the file closes, and large reads are
        gathered as by path.
        """

    def read(self, size: int | None = -1) -> asyncio.Future[bytes]:
        """
        Read up to `size` bytes from the position (to the end when `size` is None or < 0); the
        position moves past what was read.

        Resolves to bytes, b"" at the end of the file. The future fails with ValueError on a
        closed file, with OSError when the system refuses the transfer (errno 995 when close()
        cancelled it; ECANCELED for torvane.open's files) and with KeyboardInterrupt after Ctrl+C.
        """

    def read_at(self, offset: int, size: int = -1) -> asyncio.Future[bytes]:
        """
        Read up to `size` bytes at `offset` (to the end when `size` < 0); the position stays.

        Resolves to bytes, b"" at or past the end. The future fails with ValueError on a closed
        file, with io.UnsupportedOperation on a pipe, socket or terminal, with OSError when the
        system refuses the transfer (errno 995 when close() cancelled it; ECANCELED for
        torvane.open's files) and with KeyboardInterrupt after Ctrl+C.
        """

    def write(self, data: Buffer, /) -> asyncio.Future[int]:
        """
        Write `data` (any object with the buffer protocol) at the position, at the file's real
        end in append mode; the position moves past it. The data is copied before the call
        returns, except a bytes object larger than buffer_size, which cannot change and is held
        until the write is over.

        Resolves to the number of bytes written. Raises TypeError at once when `data` is not a
        buffer and OverflowError when it exceeds 4 GiB - 1. The future fails with ValueError on a
        closed file, with OSError when the system refuses the transfer (errno 131 for a position
        before the start of the file, errno 995 when close() cancelled it; EINVAL and ECANCELED
        for torvane.open's files) and with KeyboardInterrupt after Ctrl+C.
        """

    def write_at(self, offset: int, data: Buffer) -> asyncio.Future[int]:
        """
        Write `data` at `offset`; the position stays. The data is copied before the call returns
        (a bytes object larger than buffer_size is held instead).

        Resolves to the number of bytes written. Raises ValueError at once for a negative offset
        or in append mode, OverflowError when offset + len(data) passes 2^63 - 1 or the data
        exceeds 4 GiB - 1, and TypeError when `data` is not a buffer. The future fails with
        ValueError on a closed file, with OSError when the system refuses the transfer (errno 995
        when close() cancelled it; ECANCELED for torvane.open's files) and with KeyboardInterrupt
        after Ctrl+C.
        """

    def seek(self, offset: int, whence: int = 0) -> asyncio.Future[int]:
        """
        Move the position to `offset` from the start (`whence` 0), the position (1) or the end
        (2).

        Resolves (already done) to the new position. The future fails with ValueError on a
        closed file or for another `whence`.
        """

    def flush(self) -> asyncio.Future[None]:
        """
        Write the file's data through to the disk.

        Resolves (already done) to None. The future fails with ValueError on a closed file and
        with OSError when the system refuses the flush.
        """

    def fsync(self) -> asyncio.Future[None]:
        """
        Writes the file's data and metadata to its device without blocking the event loop.

        Returns a future that resolves with None once the data of every write completed before
        the call is durable; writes still in flight are not waited for. The future fails with
        the OSError of the failed fsync (a file that cannot be flushed, such as a pipe: EINVAL),
        or with ValueError on a closed file.
        """

    def fdatasync(self) -> asyncio.Future[None]:
        """
        As fsync(), writing the data and only the metadata needed to read it back.

        Returns a future that resolves with None once that is durable; it fails as fsync()'s.
        """

    def close(self) -> asyncio.Future[None]:
        """
        Let the writes in flight finish, cancel the reads in flight, wait up to close_timeout_ms
        in all and close the file. Every outstanding operation still settles: with its result, or
        with OSError errno 995 (ECANCELED for torvane.open's files) when it was cancelled.

        Resolves (already done) to None; for a file of the torvane package that holds 1 MiB or
        more, once a worker has closed it.
        """

    def tell(self) -> asyncio.Future[int]:
        """
        Resolves (already done) to the position. The future fails with ValueError on a closed
        file.
        """

    def truncate(self, size: int) -> asyncio.Future[None]:
        """
        Cut or extend the file to `size` bytes; the position stays.

        Resolves (already done) to None. The future fails with ValueError on a closed file or
        for a negative `size`, and with OSError when the system refuses the change. A file of the
        torvane package that this cuts by 1 MiB or more is cut on a worker instead: the size and
        position change at once, the future resolves once the file is cut, and a write issued
        meanwhile waits for the cut.
        """

    def readinto(self, buf: Buffer) -> asyncio.Future[int]:
        """
        Read into the writable buffer `buf` from the position; the position moves past what was
        read.

        Resolves to the number of bytes stored, 0 at the end of the file. Raises TypeError at once
        when `buf` is not a writable buffer. The future fails with ValueError on a closed file
        and with OSError when the system refuses the transfer (errno 995 when close() cancelled
        it; ECANCELED for torvane.open's files).
        """

    def fileno(self) -> int:
        """
        Return at once a new descriptor for the file, which the caller owns and closes; -1 when
        the file is closed or no descriptor can be made.
        """

    def _close_impl(self) -> None:
        """Close the file at once, without a future (used at exit)."""

    def _position(self) -> int:
        """
        The position now, without a future; for torvane's line reading, not for direct use.
        """

    def _set_position(self, position: int) -> None:
        """
        Sets the position at once, without a future; for torvane's line reading, not for direct use.
        """

    def _changes(self) -> int:
        """
        How many writes and truncations were issued through the file, at once; for torvane's line reading.
        """

def set_handle_pool_limits(max_per_key: int, max_total: int) -> None:
    """Set handle pool max_per_key and max_total"""

def drain_handle_pool() -> None:
    """
    Drain all cached handles from the pool (useful between benchmark rounds)
    """

def drain_buffer_pool() -> None:
    """Drain all cached I/O buffers from the buffer pool"""

def get_handle_pool_limits() -> tuple[int, int]:
    """Get current handle pool limits as (max_per_key, max_total)"""

def set_iocp_worker_count(count: int, /) -> None:
    """set iocp worker count"""

def set_worker_count(count: int) -> None:
    """Set global IO worker count (cross-platform)"""

def configure(options: dict[str, Any]) -> None:
    """
    Configure torvane with a dictionary of options.

    Options:
        handle_pool_max_per_key (int): Max cached handles per file (Windows, default 64)
        handle_pool_max_total (int): Max total cached handles (Windows, default 2048)
        io_worker_count (int): IO worker threads, 0=auto (default 0, max 128)
        buffer_pool_max (int): Max cached buffers (default 512)
        buffer_size (int): Buffer size in bytes (default 65536)
        close_timeout_ms (int): Close timeout in ms (default 4000)
        io_uring_queue_depth (int): io_uring queue depth (Linux, default 256)
        io_uring_sqpoll (bool): Enable SQPOLL mode (Linux, default False)
        enable_debug_log (bool): Enable debug logging (default False)

    Example:
        >>> torvane.configure({
        ...     "io_worker_count": 8,
        ...     "buffer_size": 131072,
        ...     "close_timeout_ms": 2000,
        ... })
    """

def get_config() -> ConfigDict:
    """Get current configuration as a dictionary"""

def reset_config() -> None:
    """Reset configuration to defaults"""

def get_backend_info() -> BackendInfo:
    """
    Get current backend information.

    Returns:
        Dictionary with keys:
            - platform: str ("windows", "linux", "macos", "posix")
            - backend: str ("iocp", "io_uring", "thread_pool")
            - is_truly_async: bool
            - description: str

    Example:
        >>> info = torvane.get_backend_info()
        >>> print(info)
        {'platform': 'windows', 'backend': 'iocp', 'is_truly_async': True, 'description': '...'}
    """

@overload
def _path_request(operation: Literal[1, 15], path: bytes | None = None, path2: bytes | None = None, filename: object = None, filename2: object = None, mode: int = 0, flags: int = 0, in_fd: int = -1, out_fd: int = -1, offset: int = -1, count: int = 0, dir_fd: int = -100, dir_fd2: int = -100) -> asyncio.Future[tuple[int, ...]]:
    """
    One platform path request on the running loop, for torvane.os; not for direct use.

    Returns a future of the running loop that resolves with the request's result and fails
    with the OSError os would raise (errno, strerror, filename, filename2).
    """
@overload
def _path_request(operation: Literal[2, 3, 4, 5, 6, 7, 14], path: bytes | None = None, path2: bytes | None = None, filename: object = None, filename2: object = None, mode: int = 0, flags: int = 0, in_fd: int = -1, out_fd: int = -1, offset: int = -1, count: int = 0, dir_fd: int = -100, dir_fd2: int = -100) -> asyncio.Future[None]:
    """Renames, removes or makes a path, or finds it accessible; nothing to return."""
@overload
def _path_request(operation: Literal[9], path: bytes | None = None, path2: bytes | None = None, filename: object = None, filename2: object = None, mode: int = 0, flags: int = 0, in_fd: int = -1, out_fd: int = -1, offset: int = -1, count: int = 0, dir_fd: int = -100, dir_fd2: int = -100) -> asyncio.Future[list[bytes]]:
    """The names in a directory."""
@overload
def _path_request(operation: Literal[10], path: bytes | None = None, path2: bytes | None = None, filename: object = None, filename2: object = None, mode: int = 0, flags: int = 0, in_fd: int = -1, out_fd: int = -1, offset: int = -1, count: int = 0, dir_fd: int = -100, dir_fd2: int = -100) -> asyncio.Future[bytes]:
    """What a symbolic link holds."""
@overload
def _path_request(operation: Literal[11, 12, 16], path: bytes | None = None, path2: bytes | None = None, filename: object = None, filename2: object = None, mode: int = 0, flags: int = 0, in_fd: int = -1, out_fd: int = -1, offset: int = -1, count: int = 0, dir_fd: int = -100, dir_fd2: int = -100) -> asyncio.Future[int]:
    """The bytes copied or sent, or the descriptor opened."""
@overload
def _path_request(operation: Literal[13], path: bytes | None = None, path2: bytes | None = None, filename: object = None, filename2: object = None, mode: int = 0, flags: int = 0, in_fd: int = -1, out_fd: int = -1, offset: int = -1, count: int = 0, dir_fd: int = -100, dir_fd2: int = -100) -> asyncio.Future[list[tuple[bytes, int, int, int, int]]]:
    """The entries of a directory: (name, inode, kind, kind of a link's target, errno)."""
