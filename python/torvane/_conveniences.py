"""Whole-file reads and writes, and iteration over a file in fixed-size chunks."""

from __future__ import annotations

import asyncio
import errno
import io
import os
from collections import deque
from types import TracebackType
from typing import TYPE_CHECKING

from _torvane import AsyncFile

from ._file import BinaryFile, File, FilePath, path_text
from ._modes import DEFAULT_BUFFER_SIZE

if TYPE_CHECKING:
    from typing_extensions import Buffer

DEFAULT_CHUNK_SIZE = 65536

# The most that one write asks for. The native side refuses single writes of 4 GiB or more,
# and Linux moves at most 2 GiB - 4 KiB per call anyway; larger data takes several writes.
MAX_TRANSFER = 1 << 30


async def read_file(path: FilePath) -> bytes:
    """Reads a whole file and returns its contents.

    A regular file is read to its size (what was appended before the read reached it
    included) into one bytes object of that size, so the memory it takes is about the file's
    size; pipes, FIFOs (``/dev/stdin``, ``/dev/fd/N``), devices and procfs files are read to
    the end of their data. Opening errors (FileNotFoundError, PermissionError, ...) and read
    errors are raised.
    """
    async with BinaryFile(path, "rb") as file:
        return await file.read()


async def write_file(path: FilePath, data: Buffer, mode: str = "wb") -> int:
    """Writes all of ``data`` to a file and returns the number of bytes written.

    ``mode`` is "wb" (create or truncate) by default; "xb" creates a new file and fails with
    FileExistsError if it exists, "ab" appends. A mode without w, a or x is refused with
    ValueError. ``data`` is anything with the buffer protocol (bytes, bytearray, memoryview,
    array). Either every byte is written or an error is raised.
    """
    if not any(letter in mode for letter in "wax"):
        raise ValueError(f"write_file() needs a mode with w, a or x, not {mode!r}")
    # Data that is no contiguous buffer is refused before the file is created or truncated.
    with memoryview(data) as view, view.cast("B"):
        from ._opener import open_file

        binary_mode = mode if "b" in mode else mode + "b"
        async with await open_file(path_text(path), binary_mode, DEFAULT_BUFFER_SIZE, None, True, os.fspath(path)) as file:
            return await write_all(file, data)


async def write_all(file: AsyncFile | File[bytes], data: Buffer) -> int:
    """Writes all of ``data`` to an open file and returns the number of bytes written.

    The bytes go where ``file.write`` puts them: at the file's position, or at its end in
    append mode. Data above 1 GiB is written in several transfers, one after the other.
    """
    with memoryview(data) as view, view.cast("B") as octets:
        written = 0
        while written < len(octets):
            piece = octets[written : written + MAX_TRANSFER]
            # A bytes object in one piece is written from itself: the native write holds it
            # rather than copying it, as it must copy a view.
            count = await file.write(data if len(piece) == len(octets) and type(data) is bytes else piece)
            if count != len(piece):
                # Transfers finish whole or fail. A short one would have moved the position
                # past bytes never stored, so the next piece would leave a gap: stop here.
                raise OSError(errno.EIO, f"a write stored {count} of {len(piece)} bytes")
            written += count
        return written


def iter_chunks(
    source: FilePath | AsyncFile, chunk_size: int = DEFAULT_CHUNK_SIZE, *, read_ahead: int = 1
) -> ChunkIterator:
    """Iterates over a file in chunks of ``chunk_size`` bytes: ``async for chunk in ...``.

    ``source`` is a path, which is opened for reading and closed when the iteration ends,
    or an open file, which is read from its current position and left open, its position
    just after the last chunk handed out. Every chunk holds ``chunk_size`` bytes except
    the last, which is shorter when the size is not a multiple; an empty file gives no
    chunks. Up to ``read_ahead`` further chunks are read while one is being used. A pipe,
    FIFO or other stream without offsets is read chunk after chunk to its end.

    To stop early and release the file at once, leave ``async with iter_chunks(...) as
    chunks:`` or call ``await chunks.aclose()``.
    """
    return ChunkIterator(source, chunk_size, read_ahead)


def _retrieve(future: asyncio.Future[bytes]) -> None:
    """Marks a future's outcome as seen, so that asyncio does not log an unread error."""
    if not future.cancelled():
        future.exception()


class ChunkIterator:
    """The async iterator of :func:`iter_chunks`; also an async context manager."""

    __slots__ = (
        "_path", "_file", "_chunk_size", "_in_flight", "_pending", "_next_offset", "_finished", "_stream",
    )  # fmt: skip

    def __init__(self, source: FilePath | AsyncFile, chunk_size: int, read_ahead: int) -> None:
        # Reads issued and not yet handed out, oldest first, with their offsets. These four
        # are set first, so that __del__ finds them even when the arguments are refused.
        self._pending: deque[tuple[asyncio.Future[bytes], int]] = deque()
        self._path: str | None = None
        self._file: AsyncFile | None = None
        self._finished = False
        if chunk_size < 1:
            raise ValueError("chunk_size must be at least 1")
        if read_ahead < 0:
            raise ValueError("read_ahead must not be negative")
        if isinstance(source, AsyncFile):
            self._file = source
        else:
            self._path = path_text(source)
        self._chunk_size = chunk_size
        self._in_flight = 1 + read_ahead
        self._next_offset = -1  # known once the iteration starts
        # A stream has no offsets: its chunks come from sequential reads, one at a time.
        self._stream = False

    def __aiter__(self) -> ChunkIterator:
        return self

    async def __anext__(self) -> bytes:
        if self._finished:
            raise StopAsyncIteration
        file = await self._started_file()
        if self._stream:
            return await self._next_stream_chunk(file)
        future, offset = self._pending.popleft()
        try:
            chunk = await future
        except io.UnsupportedOperation:
            # read_at refuses a file without offsets, before any data is taken from it.
            self._discard_pending()
            self._stream = True
            return await self._next_stream_chunk(file)
        except BaseException:
            await self.aclose()
            raise
        if not chunk:
            await self.aclose()
            raise StopAsyncIteration
        end = offset + len(chunk)
        if len(chunk) < self._chunk_size:
            # The file's end, or a read that came back short: the reads queued behind this
            # one started at offsets that no longer follow it.
            self._discard_pending()
            self._next_offset = end
        self._issue_reads(file)
        if self._path is None:
            await file.seek(end)
        return chunk

    async def _next_stream_chunk(self, file: AsyncFile) -> bytes:
        pieces: list[bytes] = []
        size = 0
        try:
            while size < self._chunk_size:
                piece = await file.read(self._chunk_size - size)
                if not piece:
                    break
                pieces.append(piece)
                size += len(piece)
        except BaseException:
            await self.aclose()
            raise
        if not pieces:
            await self.aclose()
            raise StopAsyncIteration
        return pieces[0] if len(pieces) == 1 else b"".join(pieces)

    async def _started_file(self) -> AsyncFile:
        if self._next_offset >= 0:
            assert self._file is not None
            return self._file
        try:
            if self._path is not None:
                self._file = BinaryFile(self._path, "rb")
                self._next_offset = 0
            else:
                assert self._file is not None
                self._next_offset = await self._file.tell()
        except BaseException:
            self._finished = True
            raise
        self._issue_reads(self._file)
        return self._file

    def _issue_reads(self, file: AsyncFile) -> None:
        while len(self._pending) < self._in_flight:
            self._pending.append((file.read_at(self._next_offset, self._chunk_size), self._next_offset))
            self._next_offset += self._chunk_size

    def _discard_pending(self) -> None:
        while self._pending:
            future, _ = self._pending.popleft()
            if future.done():
                _retrieve(future)
            else:
                future.add_done_callback(_retrieve)

    async def aclose(self) -> None:
        """Ends the iteration: drops the reads ahead and closes the file if it opened it."""
        if self._finished:
            return
        self._finished = True
        self._discard_pending()
        if self._path is not None and self._file is not None:
            await self._file.close()

    async def __aenter__(self) -> ChunkIterator:
        return self

    async def __aexit__(
        self,
        exc_type: type[BaseException] | None,
        exc: BaseException | None,
        traceback: TracebackType | None,
    ) -> None:
        await self.aclose()

    def __del__(self) -> None:
        # Abandoned part-way: the reads ahead may still fail when the file closes, and
        # nobody is left to look at their errors. A file it opened itself it closes at once,
        # without the warning of a file dropped open: the caller never held that file.
        self._discard_pending()
        if not self._finished and self._path is not None and isinstance(self._file, BinaryFile):
            self._file._close_now()
