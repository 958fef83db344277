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
    """A file open for asynchronous I/O on the event loop that was running when it opened.

    Every method except fileno() returns an asyncio future of that loop.
    """

    # _posix_errors: the torvane package's switch to raising failures as Python's open() and os
    # do (POSIX errno, os.strerror text, filename, io.UnsupportedOperation for a transfer the
    # mode does not allow, a seek before the start refused); not for direct use.
    @overload
    def __init__(self, path: str, mode: str = "rb", *, _posix_errors: bool = False) -> None: ...
    @overload
    def __init__(self, fd: int, mode: str = "rb", owns_fd: bool = False, *, _posix_errors: bool = False) -> None: ...
    def read(self, size: int = -1) -> asyncio.Future[bytes]: ...
    def read_at(self, offset: int, size: int = -1) -> asyncio.Future[bytes]: ...
    def write(self, data: Buffer, /) -> asyncio.Future[int]: ...
    def write_at(self, offset: int, data: Buffer) -> asyncio.Future[int]: ...
    def seek(self, offset: int, whence: int = 0) -> asyncio.Future[int]: ...
    def flush(self) -> asyncio.Future[None]: ...
    def fsync(self) -> asyncio.Future[None]:
        """Writes the file's data and metadata to its device without blocking the event loop.

        Returns a future that resolves with None once the data of every write completed before
        the call is durable; writes still in flight are not waited for. The future fails with
        the OSError of the failed fsync (a file that cannot be flushed, such as a pipe: EINVAL),
        or with ValueError on a closed file."""
    def fdatasync(self) -> asyncio.Future[None]:
        """As fsync(), writing the data and only the metadata needed to read it back.

        Returns a future that resolves with None once that is durable; it fails as fsync()'s."""
    def close(self) -> asyncio.Future[None]: ...
    def tell(self) -> asyncio.Future[int]: ...
    def truncate(self, size: int) -> asyncio.Future[None]: ...
    def readinto(self, buf: Buffer) -> asyncio.Future[int]: ...
    def fileno(self) -> int: ...
    def _close_impl(self) -> None: ...

def set_handle_pool_limits(max_per_key: int, max_total: int) -> None:
    """Set handle pool max_per_key and max_total"""

def drain_handle_pool() -> None:
    """Drain all cached handles from the pool (useful between benchmark rounds)"""

def drain_buffer_pool() -> None:
    """Drain all cached I/O buffers from the buffer pool"""

def get_handle_pool_limits() -> tuple[int, int]:
    """Get current handle pool limits as (max_per_key, max_total)"""

def set_iocp_worker_count(count: int, /) -> None:
    """set iocp worker count"""

def set_worker_count(count: int) -> None:
    """Set global IO worker count (cross-platform)"""

# Values are ints, or bools for the two switches; keys outside the known options are ignored.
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

def _path_request(
    operation: int,
    path: bytes | None = None,
    path2: bytes | None = None,
    filename: object = None,
    filename2: object = None,
    mode: int = 0,
    flags: int = 0,
    in_fd: int = -1,
    out_fd: int = -1,
    offset: int = -1,
    count: int = 0,
) -> asyncio.Future[Any]:
    """One platform path request on the running loop, for torvane.os; not for direct use.

    Returns a future of the running loop that resolves with the request's result and fails
    with the OSError os would raise (errno, strerror, filename, filename2)."""
