"""The file objects torvane.open gives: File, the face both kinds share; BinaryFile, the native
AsyncFile itself with line reading added; and the path handling both need."""

from __future__ import annotations

import asyncio
import errno
import io
import operator
import os
import warnings
import weakref
from collections.abc import Awaitable, Iterable
from types import TracebackType
from typing import TYPE_CHECKING, Any, AnyStr, Generic, Self, TypeAlias, overload

from _torvane import AsyncFile

from ._modes import DEFAULT_BUFFER_SIZE, parse_mode, shown_binary_mode

if TYPE_CHECKING:
    from typing_extensions import Buffer

FilePath: TypeAlias = str | bytes | os.PathLike[str] | os.PathLike[bytes]


def system_path(path: FilePath) -> str | bytes:
    """The path as the native constructor takes it: a str, when the system's bytes for it
    (os.fsencode's) are UTF-8; else those bytes, which only a descriptor opened by torvane.os
    can reach. Path objects go through os.fspath. A path with a NUL character is refused
    here: the native side would cut the path at it."""
    text = os.fspath(path)
    raw = text if isinstance(text, bytes) else os.fsencode(text)
    if b"\0" in raw:
        raise ValueError("embedded null character in path")
    try:
        return raw.decode("utf-8")
    except UnicodeDecodeError:
        return raw


def path_text(path: FilePath) -> str:
    """The path as the native constructor takes it; ValueError for one with no UTF-8 form
    (torvane.open opens those)."""
    text = system_path(path)
    if isinstance(text, bytes):
        raise ValueError(f"path has no UTF-8 form: {text!r}")
    return text


def size_argument(size: int | None) -> int:
    """A size that may be None as io takes it: -1 for None, else the integer; io's TypeError
    for anything else."""
    if size is None:
        return -1
    try:
        return operator.index(size)
    except TypeError:
        raise TypeError(f"argument should be integer or None, not '{type(size).__name__}'") from None


def _resolving_to(future: asyncio.Future[Any], value: int) -> asyncio.Future[int]:
    """A future of `future`'s loop that ends as `future` does, with `value` for its result."""
    result: asyncio.Future[int] = future.get_loop().create_future()

    def settle(done: asyncio.Future[Any]) -> None:
        if result.done():
            return
        if done.cancelled():
            result.cancel()
        elif (error := done.exception()) is not None:
            result.set_exception(error)
        else:
            result.set_result(value)

    def cancel_source(ended: asyncio.Future[int]) -> None:
        if ended.cancelled():
            future.cancel()

    future.add_done_callback(settle)
    result.add_done_callback(cancel_source)
    return result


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
        # The path as os.fspath gives it (str or bytes), or the descriptor it was opened with.
        name: str | bytes | int
        # The mode as Python's files show it: a binary file's as io.FileIO spells it ("rb+"
        # for "w+b"), a text file's as it was given.
        mode: str

        @property
        def closed(self) -> bool: ...
        def read(self, size: int | None = -1, /) -> Awaitable[AnyStr]: ...
        def readline(self, size: int | None = -1, /) -> Awaitable[AnyStr]: ...
        def readall(self) -> Awaitable[AnyStr]: ...
        @overload
        def write(self: File[bytes], data: Buffer, /) -> Awaitable[int]: ...
        @overload
        def write(self: File[str], data: str, /) -> Awaitable[int]: ...
        def write(self, data: Any, /) -> Awaitable[int]: ...
        def writelines(self, lines: Iterable[AnyStr], /) -> Awaitable[None]: ...
        def seek(self, offset: int, whence: int = 0, /) -> Awaitable[int]: ...
        def tell(self) -> Awaitable[int]: ...
        def truncate(self, size: int | None = None, /) -> Awaitable[int]: ...
        def flush(self) -> Awaitable[None]: ...
        def fsync(self) -> Awaitable[None]: ...
        def fdatasync(self) -> Awaitable[None]: ...
        def close(self) -> Awaitable[None]: ...
        def fileno(self) -> int: ...
        def readable(self) -> bool: ...
        def writable(self) -> bool: ...
        def seekable(self) -> bool: ...
        def isatty(self) -> bool: ...

        # Only a binary file has these; a text file has no attribute of these names.
        def read_at(self: File[bytes], offset: int, size: int = -1) -> asyncio.Future[bytes]: ...
        def write_at(self: File[bytes], offset: int, data: Buffer) -> asyncio.Future[int]: ...
        def readinto(self: File[bytes], buf: Buffer) -> asyncio.Future[int]: ...
        def peek(self: File[bytes], size: int = 0, /) -> Awaitable[bytes]: ...
        def read1(self: File[bytes], size: int = -1, /) -> Awaitable[bytes]: ...
        def readinto1(self: File[bytes], buffer: Buffer, /) -> Awaitable[int]: ...

        # Only a text file has these.
        @property
        def encoding(self: File[str]) -> str: ...
        @property
        def errors(self: File[str]) -> str: ...
        @property
        def newlines(self: File[str]) -> str | tuple[str, ...] | None: ...
        @property
        def line_buffering(self: File[str]) -> bool: ...
        @property
        def buffer(self: File[str]) -> BinaryFile: ...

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
        """Reads lines until the end, or until they hold more than ``hint`` bytes or characters."""
        limit = size_argument(hint)
        lines: list[AnyStr] = []
        total = 0
        while line := await self.readline():
            lines.append(line)
            total += len(line)
            if 0 < limit < total:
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

    def __del__(self) -> None:
        self._close_abandoned()

    def _close_abandoned(self) -> None:
        """For a file dropped while open, or still open when the interpreter exits: writes what
        it holds back and closes it at once, warning with ResourceWarning, as io's files do."""
        if self._close_now():
            warnings.warn(f"unclosed file {self!r}", ResourceWarning, stacklevel=2, source=self)

    def _close_now(self) -> bool:
        """Writes what is held back and closes the file without a future; False when it was
        closed already."""
        raise NotImplementedError


# The package's files still open: those the interpreter's exit finds open are closed by
# close_files_left_open, which the engine's exit hook calls before it stops the engine (and
# after daemon threads that call in from then on are parked, so none of them sees its file
# closed).
_open_files: weakref.WeakSet[File[Any]] = weakref.WeakSet()


def close_files_left_open() -> None:
    # A text file goes before the binary file under it, which takes its held-back data.
    files = sorted(_open_files, key=lambda file: isinstance(file, BinaryFile))
    for file in files:
        file._close_abandoned()


class _OwnedDescriptor:
    """The descriptor a file hands out from fileno(): made on the first call, the same on every
    later one, and closed with the file (or when the file is collected unclosed)."""

    __slots__ = ("fd",)

    def __init__(self, fd: int) -> None:
        self.fd = fd

    def close(self) -> None:
        fd, self.fd = self.fd, -1
        if fd >= 0:
            os.close(fd)

    def __del__(self) -> None:
        self.close()


class BinaryFile(AsyncFile, File[bytes]):
    """A file open in a binary mode: the native AsyncFile, with line reading added.

    ``file`` is a path or a descriptor, taken as open() takes them: a descriptor is read and
    written from its offset, which stays after what was moved, and is closed with the file
    unless ``closefd`` is false (``owns_fd`` is another name for ``closefd``). Reads of any
    size are gathered from transfers of at most 4 GiB - 1.

    ``read``, ``read_at``, ``readinto``, ``write``, ``write_at``, ``seek``, ``tell``,
    ``truncate``, ``fsync`` and ``fdatasync`` are the native methods, called with no Python in
    between; each returns an asyncio future. ``readline``, ``readlines``, ``async for``, ``readall`` and
    ``writelines`` are added here, as is a ``flush`` that only checks the file is open:
    nothing is held back for writing, so there is nothing to push. So are io's ``closed``,
    ``mode``, ``readable()``, ``writable()``, ``seekable()``, ``isatty()``, ``peek``,
    ``read1``, ``readinto1`` and a ``truncate`` that cuts at the position when given no size
    and returns the new size. ``fileno()`` returns one descriptor that the file owns, the same
    on every call, closed when the file closes.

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
        "name", "mode", "_ahead", "_ahead_at", "_ahead_offset", "_piece", "_keeps_ahead", "_is_stream",
        "_readable", "_writable", "_descriptor", "_closed_here", "_ahead_changes", "_line_reading", "_stream_parts",
        "__weakref__",
    )  # fmt: skip


    def __init__(
        self,
        file: FilePath | int,
        mode: str = "rb",
        buffering: int = -1,
        closefd: bool = True,
        *,
        owns_fd: bool | None = None,
        _truncate: bool = True,
    ) -> None:
        parsed = parse_mode(mode)
        if parsed.text:
            raise ValueError(f"BinaryFile needs a binary mode, not {mode!r}")
        if owns_fd is not None:
            closefd = owns_fd
        # The path as os.fspath gives it, or the descriptor, as Python's files keep it.
        self.name: str | bytes | int = file if isinstance(file, int) else os.fspath(file)
        self.mode = shown_binary_mode(parsed)
        if isinstance(file, int) and not isinstance(file, bool):
            # Adopted as open() adopts it: from its offset, which follows the file's position,
            # closed with the file when `closefd`.
            super().__init__(file, parsed.native, closefd, _posix_errors=True, _as_open=True)
        else:
            if isinstance(file, bool):
                raise TypeError("expected a path or a file descriptor, not bool")
            if not closefd:
                raise ValueError("Cannot use closefd=False with file name")
            # Without `_truncate`, a mode with w keeps the file's contents for the caller to cut.
            super().__init__(path_text(file), parsed.native, _posix_errors=True, _as_open=True, _truncate=_truncate)
        # What was read ahead: `_ahead` starts at file offset `_ahead_at`; on a stream,
        # `_ahead_offset` is where the next line starts in it.
        self._ahead = b""
        self._ahead_at = 0
        self._ahead_offset = 0
        self._piece = buffering if buffering > 1 else DEFAULT_BUFFER_SIZE
        self._keeps_ahead = not parsed.writable
        self._is_stream = False
        self._readable = parsed.readable
        self._writable = parsed.writable
        self._descriptor: _OwnedDescriptor | None = None
        # Set once close() or a finaliser closed the file: then nothing is asked of the native file.
        self._closed_here = False
        _open_files.add(self)
        # A writable file's changes (_changes) when `_ahead` was read: it holds the file's data
        # while they stay put.
        self._ahead_changes = -1
        self._line_reading = LineReading()
        # On a stream, the start of a line whose end has not come yet.
        self._stream_parts: list[bytes] = []

    def close(self) -> asyncio.Future[None]:
        """Cancels what is still in flight and closes the file, with the descriptor fileno()
        handed out. Every outstanding operation still settles: with its result, or with
        OSError ECANCELED when it was cancelled. Closing again does nothing."""
        # What was read ahead goes with the file: a line read after it fails as reads do.
        self._ahead, self._ahead_at, self._ahead_offset = b"", 0, 0
        self._close_descriptor()
        closing = AsyncFile.close(self)
        self._closed_here = True
        return closing

    def _close_descriptor(self) -> None:
        """Closes the descriptor fileno() handed out, if any."""
        descriptor, self._descriptor = self._descriptor, None
        if descriptor is not None:
            descriptor.close()

    def _close_now(self) -> bool:
        if getattr(self, "_closed_here", True):
            return False  # closed, or its opening failed before a native file was made
        self._closed_here = True
        self._close_descriptor()
        try:
            self._position()
        except ValueError:
            return False  # closed by cleanup() or _close_impl()
        # The native close lets the writes in flight land first.
        self._close_impl()
        return True

    @property
    def closed(self) -> bool:
        """Whether the file is closed."""
        try:
            self._position()
        except ValueError:
            return True
        return False

    def _check_open(self, message: str = "I/O operation on closed file") -> None:
        # io's words, which differ between its methods.
        if self.closed:
            raise ValueError(message)

    def fileno(self) -> int:
        """The file's descriptor, owned by the file: the same on every call, closed when the
        file closes (do not close it yourself). ValueError when the file is closed."""
        self._check_open()
        if self._descriptor is None:
            fd = AsyncFile.fileno(self)
            if fd < 0:
                raise OSError("no descriptor could be made for the file")
            self._descriptor = _OwnedDescriptor(fd)
        return self._descriptor.fd

    def readable(self) -> bool:
        """Whether the mode reads. ValueError when it does and the file is closed, as io's."""
        if not self._readable:
            return False
        self._check_open()
        return True

    def writable(self) -> bool:
        """Whether the mode writes. ValueError when it does and the file is closed, as io's."""
        if not self._writable:
            return False
        self._check_open()
        return True

    def seekable(self) -> bool:
        """Whether the file has positions (a regular file or a device; not a pipe or socket)."""
        try:
            os.lseek(self.fileno(), 0, os.SEEK_CUR)
        except OSError:
            return False
        return True

    def isatty(self) -> bool:
        """Whether the file is a terminal."""
        return os.isatty(self.fileno())

    def truncate(self, size: int | None = None, /) -> asyncio.Future[int]:  # type: ignore[override]
        """Cuts or extends the file to ``size`` bytes (at the position when None); the position
        stays. The returned future resolves to the new size. Issued at the call, as the other
        operations are: the file's size is the new one from then on."""
        self._check_open("truncate of closed file")
        if not self._writable:
            raise io.UnsupportedOperation("truncate")
        position = self._position()
        target = position if size is None else operator.index(size)
        if target < 0:
            # As ftruncate refuses it.
            raise OSError(errno.EINVAL, os.strerror(errno.EINVAL))
        cutting = AsyncFile.truncate(self, target)
        # The native truncate pulls a position past the new end back to it; io's stays.
        if position > target:
            self._set_position(position)
        return _resolving_to(cutting, target)

    async def peek(self, size: int = 0, /) -> bytes:
        """The bytes from the position on, a buffer's worth (more or fewer than ``size``; b""
        at the end), without moving the position. A stream (pipe, socket) cannot be peeked
        at: what was read could not be given back to a native read after it."""
        self._check_open("peek of closed file")
        return await self.read_at(self._position(), max(operator.index(size), self._piece))

    async def read1(self, size: int = -1, /) -> bytes:
        """At most ``size`` bytes (a buffer's worth when negative) with one read of the file."""
        self._check_open("read of closed file")
        limit = operator.index(size)
        if limit < 0:
            limit = self._piece
        ahead = self._take_stream_ahead()
        if ahead:
            # A stream's bytes that a line read read ahead come first.
            self._ahead, self._ahead_offset = ahead, limit
            return ahead[:limit]
        return await self.read(limit)

    async def readinto1(self, buffer: Buffer, /) -> int:
        """As readinto, with one read of the file."""
        self._check_open("readinto of closed file")
        target = memoryview(buffer).cast("B")
        ahead = self._take_stream_ahead()
        if ahead:
            taken = min(len(ahead), len(target))
            target[:taken] = ahead[:taken]
            self._ahead, self._ahead_offset = ahead, taken
            return taken
        return await self.readinto(target)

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
        limit = size_argument(size)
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
