"""torvane: asynchronous file I/O for asyncio.

Open files with ``torvane.open``, which takes open()'s arguments (``async with
torvane.open(path) as f:`` or ``f = await torvane.open(path, "rb")``); read and write whole
files with ``read_file`` and ``write_file``; iterate over a file in chunks with
``iter_chunks``; make temporary files with ``torvane.tempfile``; stat, rename, remove,
list and copy with ``torvane.os``. The native module
``_torvane`` underneath is re-exported: ``AsyncFile`` and the configuration, pool and
cleanup functions.
"""

from typing import TYPE_CHECKING

from _torvane import (
    AsyncFile,
    cleanup,
    configure,
    drain_buffer_pool,
    drain_handle_pool,
    get_backend_info,
    get_config,
    get_handle_pool_limits,
    reset_config,
    set_handle_pool_limits,
    set_iocp_worker_count,
    set_worker_count,
)

from ._conveniences import DEFAULT_CHUNK_SIZE, ChunkIterator, iter_chunks, read_file, write_all, write_file
from ._file import BinaryFile, File, FilePath
from ._opener import FileOpener, OpenBinaryMode, OpenTextMode, open
from ._text import TextFile
from . import os, tempfile

if TYPE_CHECKING:
    __version__: str


def __getattr__(name: str) -> str:
    # The installed distribution's version, looked up when first asked for: importing
    # importlib.metadata would add a good part to every import of the package.
    if name == "__version__":
        from importlib.metadata import version

        return version("torvane")
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


__all__ = [
    "AsyncFile",
    "BinaryFile",
    "ChunkIterator",
    "DEFAULT_CHUNK_SIZE",
    "File",
    "FileOpener",
    "FilePath",
    "OpenBinaryMode",
    "OpenTextMode",
    "TextFile",
    "__version__",
    "cleanup",
    "configure",
    "drain_buffer_pool",
    "drain_handle_pool",
    "get_backend_info",
    "get_config",
    "get_handle_pool_limits",
    "iter_chunks",
    "open",
    "os",
    "read_file",
    "reset_config",
    "set_handle_pool_limits",
    "set_iocp_worker_count",
    "set_worker_count",
    "tempfile",
    "write_all",
    "write_file",
]
