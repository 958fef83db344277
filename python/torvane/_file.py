"""The file objects torvane.open gives: File, the face both kinds share; BinaryFile, the native
AsyncFile itself with line reading added; and the path handling both need."""

from __future__ import annotations

import asyncio
import io
import os
from collections.abc import Awaitable, Iterable
from types import TracebackType
from typing import TYPE_CHECKING, Any, AnyStr, Generic, Self, TypeAlias, overload

from _torvane import AsyncFile

from ._modes import DEFAULT_BUFFER_SIZE, parse_mode

if TYPE_CHECKING:
    from typing_extensions import Buffer

FilePath: TypeAlias = str | bytes | os.PathLike[str] | os.PathLike[bytes]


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


def line_end(data: bytes, start: int, limit: int, taken: int) -> tuple[int, bool]:
    """Where the part of a line that starts at ``start`` in ``data`` stops, and whether that is
    after the line's newline: at most ``limit - taken`` bytes on (no bound when ``limit`` < 0)."""
    stop = len(data) if limit < 0 else min(len(data), start + limit - taken)
    newline = data.find(b"\n", start, stop)
    return (newline + 1, True) if newline >= 0 else (stop, False)


# How many lines `async for` hands out between two turns it gives the event loop: a few
# hundred microseconds of lines read ahead.
LINES_BETWEEN_YIELDS = 1024


class LineReading:
    """How the tasks reading lines of one file take turns, and how many lines ``async for``
    hands out before it lets the loop run."""

    __slots__ = ("turn", "busy", "until_yield")

    def __init__(self) -> None:
        self.turn: asyncio.Lock | None = None  # made when first needed
        self.busy = False  # a task holds the turn: in the middle of a line
        self.until_yield = LINES_BETWEEN_YIELDS


class File(Generic[AnyStr]):
    """An open file, binary (``File[bytes]``) or text (``File[str]``).

    ``async with file:`` closes it when the block ends, also when the block raises, and
    ``async for line in file:`` reads it line by line. The methods declared here for type
    checkers are the ones both kinds have; a binary file adds the native positional and
    buffer methods (``read_at``, ``write_at``, ``readinto``).
    """

    __slots__ = ()

    if TYPE_CHECKING:
        name: object  # the path or descriptor the file was opened with

        def read(self, size: int = -1, /) -> Awaitable[AnyStr]: ...
        def readall(self) -> Awaitable[AnyStr]: ...
        @overload
        def write(self: File[bytes], data: Buffer, /) -> Awaitable[int]: ...
        @overload
        def write(self: File[str], data: str, /) -> Awaitable[int]: ...
        def write(self, data: Any, /) -> Awaitable[int]: ...
        def writelines(self, lines: Iterable[AnyStr], /) -> Awaitable[None]: ...
        def seek(self, offset: int, whence: int = 0, /) -> Awaitable[int]: ...
        def tell(self) -> Awaitable[int]: ...
        def truncate(self, size: int, /) -> Awaitable[None]: ...
        def flush(self) -> Awaitable[None]: ...
        def fsync(self) -> Awaitable[None]: ...
        def fdatasync(self) -> Awaitable[None]: ...
        def close(self) -> Awaitable[None]: ...
        def fileno(self) -> int: ...

        # Only a binary file has these; a text file has no attribute of these names.
        def read_at(self: File[bytes], offset: int, size: int = -1) -> asyncio.Future[bytes]: ...
        def write_at(self: File[bytes], offset: int, data: Buffer) -> asyncio.Future[int]: ...
        def readinto(self: File[bytes], buf: Buffer) -> asyncio.Future[int]: ...

    async def _line_in_turn(self, limit: int) -> AnyStr:
        """The next line, read on as far as it goes. Tasks reading lines of one file take
        turns here, so that each line goes whole to exactly one of them; a line found whole
        in what was read ahead, while nobody is in the middle of one, is taken at once by
        readline() without coming here."""
        reading = self._line_reading
        if reading.turn is None:
            reading.turn = asyncio.Lock()
        async with reading.turn:
            reading.busy = True
            try:
                return await self._gather_line(limit)
            finally:
                reading.busy = False

    if TYPE_CHECKING:
        _line_reading: LineReading

        def readline(self, size: int | None = -1, /) -> Awaitable[AnyStr]: ...

        async def _gather_line(self, limit: int) -> AnyStr:
            """The next line, reading on as far as it goes; run by one task at a time."""

    async def readlines(self, hint: int | None = -1, /) -> list[AnyStr]:
        """Reads lines until the end, or until they hold ``hint`` bytes or characters."""
        limit = -1 if hint is None else hint.__index__()
        lines: list[AnyStr] = []
        total = 0
        while line := await self.readline():
            lines.append(line)
            total += len(line)
            if 0 < limit <= total:
                break
        return lines

    def __aiter__(self) -> Self:
        return self

    async def __anext__(self) -> AnyStr:
        line = await self.readline()
        if not line:
            raise StopAsyncIteration
        # Lines found in what was read ahead cost no await: a loop over them lets the event
        # loop run its other tasks and timers now and then.
        reading = self._line_reading
        reading.until_yield -= 1
        if reading.until_yield <= 0:
            reading.until_yield = LINES_BETWEEN_YIELDS
            await asyncio.sleep(0)
        return line

    async def __aenter__(self) -> Self:
        return self

    async def __aexit__(
        self,
        exc_type: type[BaseException] | None,
        exc: BaseException | None,
        traceback: TracebackType | None,
    ) -> None:
        await self.close()


class BinaryFile(AsyncFile, File[bytes]):
    """A file open in a binary mode: the native AsyncFile, with line reading added.

    ``read``, ``read_at``, ``readinto``, ``write``, ``write_at``, ``seek``, ``tell``,
    ``truncate``, ``fsync`` and ``fdatasync`` are the native methods, called with no Python in
    between; each returns an asyncio future. ``readline``, ``readlines``, ``async for``, ``readall`` and
    ``writelines`` are added here, as is a ``flush`` that only checks the file is open:
    nothing is held back for writing, so there is nothing to push.

    Line reading reads ahead in pieces of the buffer size through ``read_at`` and leaves the
    position just after the lines handed out, so native reads and line reads mix freely.
    A line found whole in what was read ahead costs no await: the native position is read
    and moved at once, without a future. What was read ahead serves the next lines until
    this object writes or truncates, so that its own writes are always seen. Pipes, FIFOs
    and other streams have no offsets: there the data read ahead is kept for the next
    ``readline``, ``readlines`` or ``readall``, and a native ``read`` after a line read
    starts after it. Tasks reading lines of one file take turns: each line goes whole to
    exactly one of them.
    """

    __slots__ = (
        "name", "_ahead", "_ahead_at", "_ahead_offset", "_piece", "_keeps_ahead", "_is_stream",
        "_ahead_changes", "_line_reading", "_stream_parts",
    )  # fmt: skip


    def __init__(
        self, file: FilePath | int, mode: str = "rb", buffering: int = -1, *, owns_fd: bool = False
    ) -> None:
        parsed = parse_mode(mode)
        if parsed.text:
            raise ValueError(f"BinaryFile needs a binary mode, not {mode!r}")
        # The path or descriptor as given, as Python's files keep it.
        self.name: object = file
        if isinstance(file, int) and not isinstance(file, bool):
            super().__init__(file, parsed.native, owns_fd, _posix_errors=True)
        else:
            if isinstance(file, bool):
                raise TypeError("expected a path or a file descriptor, not bool")
            if owns_fd:
                raise ValueError("owns_fd applies to file descriptors only")
            super().__init__(path_text(file), parsed.native, _posix_errors=True)
        # What was read ahead: `_ahead` starts at file offset `_ahead_at`; on a stream,
        # `_ahead_offset` is where the next line starts in it.
        self._ahead = b""
        self._ahead_at = 0
        self._ahead_offset = 0
        self._piece = buffering if buffering > 1 else DEFAULT_BUFFER_SIZE
        self._keeps_ahead = not parsed.writable
        self._is_stream = False
        # A writable file's changes (_changes) when `_ahead` was read: it holds the file's data
        # while they stay put.
        self._ahead_changes = -1
        self._line_reading = LineReading()
        # On a stream, the start of a line whose end has not come yet.
        self._stream_parts: list[bytes] = []

    def close(self) -> asyncio.Future[None]:
        # What was read ahead goes with the file: a line read after it fails as reads do.
        self._ahead, self._ahead_at, self._ahead_offset = b"", 0, 0
        return AsyncFile.close(self)

    async def flush(self) -> None:  # type: ignore[override]
        """Nothing is held back for writing; a closed file is refused with ValueError."""
        await self.tell()

    async def readall(self) -> bytes:
        """Reads from the position to the end."""
        ahead = self._take_stream_ahead()
        rest = await self.read()
        return ahead + rest if ahead else rest

    async def writelines(self, lines: Iterable[Buffer], /) -> None:
        """Writes every buffer of ``lines``, one after the other, as one write."""
        from ._conveniences import write_all

        await write_all(self, b"".join(lines))

    async def readline(self, size: int | None = -1, /) -> bytes:
        """Reads one line, its b"\\n" included; at most ``size`` bytes when ``size`` >= 0.
        Returns b"" at the end."""
        limit = -1 if size is None else size.__index__()
        if limit == 0:
            return b""
        if (
            not self._line_reading.busy
            and not self._is_stream
            and (self._keeps_ahead or self._changes() == self._ahead_changes)
        ):
            # The native position is read and moved at once, without a future: most lines
            # lie whole in what was read ahead for the lines before them and cost no await.
            offset = self._position() - self._ahead_at
            if 0 <= offset <= len(self._ahead):
                end = self._ahead.find(b"\n", offset) + 1
                if end and (limit < 0 or end - offset <= limit):
                    self._set_position(self._ahead_at + end)
                    return self._ahead[offset:end]
        return await self._line_in_turn(limit)

    async def _gather_line(self, limit: int) -> bytes:
        if self._is_stream:
            return await self._stream_line(limit)
        position = self._position()
        offset = position - self._ahead_at
        changes = -1 if self._keeps_ahead else self._changes()
        if changes != self._ahead_changes or not 0 <= offset <= len(self._ahead):
            self._ahead, self._ahead_at, offset = b"", position, 0
        pieces: list[bytes] = []
        taken = 0
        while True:
            ahead = self._ahead
            stop, ended = line_end(ahead, offset, limit, taken)
            pieces.append(ahead[offset:stop])
            taken += stop - offset
            offset = stop
            if ended or taken == limit:
                break
            # A file its mode does not let read refuses at the call; a stream, in the future.
            # The position moves only once the line is whole, so a cancel here loses nothing.
            reading = self.read_at(self._ahead_at + len(ahead), self._piece)
            try:
                more = await reading
            except io.UnsupportedOperation:
                # A pipe or another stream: no offsets, so lines come from sequential reads.
                self._is_stream = True
                self._ahead, self._ahead_offset = b"", 0
                rest = await self._stream_line(-1 if limit < 0 else limit - taken)
                return b"".join(pieces) + rest
            if not more:
                break
            self._ahead, self._ahead_at, offset = more, self._ahead_at + len(ahead), 0
            self._ahead_changes = changes
        self._set_position(self._ahead_at + offset)
        return pieces[0] if len(pieces) == 1 else b"".join(pieces)

    async def _stream_line(self, limit: int) -> bytes:
        # What was taken of the line so far stays on the file until the line is whole, so
        # that a read cancelled meanwhile loses none of it.
        parts = self._stream_parts
        taken = sum(map(len, parts))
        while True:
            ahead, offset = self._ahead, self._ahead_offset
            stop, ended = line_end(ahead, offset, limit, taken)
            if stop > offset:
                parts.append(ahead[offset:stop])
                taken += stop - offset
            self._ahead_offset = stop
            if ended or taken == limit:
                break
            more = await self.read(self._piece)
            if not more:
                break
            self._ahead, self._ahead_offset = more, 0
        line = parts[0] if len(parts) == 1 else b"".join(parts)
        parts.clear()
        return line

    def _take_stream_ahead(self) -> bytes:
        """What a stream read ahead and no line took yet; it is handed out now."""
        if not self._is_stream:
            return b""
        ahead = b"".join(self._stream_parts) + self._ahead[self._ahead_offset :]
        self._stream_parts.clear()
        self._ahead, self._ahead_offset = b"", 0
        return ahead
